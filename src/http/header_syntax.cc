/*
 * Tests a string byte by byte; reading them as unsigned makes bytes from 0x80 up fail too.
 */
#include "http/header_syntax.h"

namespace http {

bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace http
