/*
 * Escapes text in one pass, byte by byte, onto the end of a caller's string; the returning form
 * wraps the appending one.
 */
#include "report/html.h"

namespace report {

void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // such as 0xC3 0xA9 would be dropped.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          break;
        }
        if (c == 0x7f) {
          break;
        }
        out += c;
    }
  }
}

std::string escape(std::string_view s) {
  std::string out;
  // Only a starting size: "<" grows to four bytes, so out may still reallocate.
  out.reserve(s.size());
  appendEscaped(out, s);
  return out;
}

}  // namespace report
