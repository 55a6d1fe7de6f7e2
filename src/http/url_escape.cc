/*
 * Escapes text for URLs byte by byte; both public functions run the same loop and differ only in
 * whether a blank becomes "%20" or "+".
 */
#include "http/url_escape.h"

namespace http {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Unsigned, so that a byte from 0x80 up gives table indexes of 0 to 15: 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string percentEscape(std::string_view s) { return escape(s, false); }

std::string formEscape(std::string_view s) { return escape(s, true); }

}  // namespace http
