/*
 * Trims, cuts, escapes, compares and decodes strings without keeping state between calls. The two
 * escaping functions, quote and oneLine, send their ASCII bytes through appendEscaped and differ
 * in which characters it escapes and in how they treat bytes from 0x80 up. quote and isUTF8 both
 * walk their input with utf8Length, which reports 0 for a bad sequence.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace core {

// n limits the kept text and not the result, which is 14 bytes longer once the suffix is added.
std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) {
    return std::string(s);
  }
  std::string out(s.substr(0, n));
  out += "...(truncated)";
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Keeps the loop below from reading past the end when the last sequence is cut short.
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by len: the smallest code point that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// How much of ASCII appendEscaped escapes.
enum class Escapes : uint8_t {
  kControls,  // control bytes only: "\n", "\r", "\t", the others as "\xHH"
  kQuoted,    // also '"' and '\\', and "\a", "\b", "\f", "\v" by their letters
};

// Appends the byte c (below 0x80) as it is or escaped.
void appendEscaped(std::string& out, unsigned char c, Escapes escapes) {
  const bool quoted = escapes == Escapes::kQuoted;
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '"':
      out += quoted ? "\\\"" : "\"";
      return;
    case '\\':
      out += quoted ? "\\\\" : "\\";
      return;
    case '\a':
    case '\b':
    case '\f':
    case '\v':
      if (quoted) {
        // '\v' is 11 and '\a' is 7, so index 4 gives 'v'. The t, n and r entries only hold their
        // places, since those bytes returned above.
        static constexpr char kLetter[] = "abtnvfr";  // indexed by c - '\a'
        out += '\\';
        out += kLetter[c - '\a'];
        return;
      }
      break;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8Length(s, i);
      // Escapes just the one bad byte and tries again at the next, so a valid sequence after it is
      // still copied whole.
      if (len == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    appendEscaped(out, c, Escapes::kQuoted);
    ++i;
  }
  out += '"';
  return out;
}

bool isUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8Length(s, i);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::string errnoText(int err) {
  char buf[256];
  // Uses the returned pointer, because this form of strerror_r may return a static string and
  // leave buf untouched.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string out(msg);
  if (!out.empty()) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, 'A'. A '%' without two digits after it is copied alone and the
    // scan goes on at the next character, so "%%41" becomes "%A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string oneLine(std::string_view message) {
  // Trimmed first, so that a line break ending the message is dropped and not shown as "\n".
  message = trimSpace(message);
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c, Escapes::kControls);
    }
  }
  return out;
}

}  // namespace core
