/*
 * Scans the tokens of a JSON text for TextWalker::walk, which decides from the next byte which
 * reader to call. All readers share the cursor i_ and move it past what they accept. Strings are
 * decoded into str_, which the next string or key overwrites, while numbers are returned as views
 * of the text itself. After a failure the cursor may stand inside a token, so the walk has to end
 * there.
 */
#include "core/json_walker.h"

#include "core/text.h"

namespace core {
namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; readString sees to both. U+00E9 takes
// the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void TextWalker::skipSpace() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
    ++i_;
  }
}

// Moves the cursor only when all four digits are good.
bool TextWalker::hex4(uint32_t& cp) {
  if (i_ + 4 > s_.size()) {
    return false;
  }
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hexValue(s_[i_ + k]);
    if (d < 0) {
      return false;
    }
    cp = cp << 4 | static_cast<uint32_t>(d);
  }
  i_ += 4;
  return true;
}

// Must be called with i_ on the opening quote. Bytes from 0x80 up are copied without a UTF-8
// check.
bool TextWalker::readString() {
  ++i_;  // the opening quote
  str_.clear();
  for (;;) {
    size_t run = i_;
    while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
           static_cast<unsigned char>(s_[run]) >= 0x20) {
      ++run;
    }
    str_.append(s_.data() + i_, run - i_);
    i_ = run;
    if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) {
      return false;
    }
    if (s_[i_] == '"') {
      ++i_;
      return true;
    }
    ++i_;  // the backslash
    // At the end of the text peek() gives a zero byte, which no case accepts, so a trailing
    // backslash fails.
    char e = peek();
    ++i_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        str_ += e;
        break;
      case 'b':
        str_ += '\b';
        break;
      case 'f':
        str_ += '\f';
        break;
      case 'n':
        str_ += '\n';
        break;
      case 'r':
        str_ += '\r';
        break;
      case 't':
        str_ += '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) {
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
          size_t save = i_;
          i_ += 2;
          uint32_t lo = 0;
          if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i_ = save;
          }
        }
        appendUTF8(str_, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
        break;
      }
      default:
        return false;
    }
  }
}

std::string_view TextWalker::readNumber() {
  const size_t start = i_;
  auto digits = [&] {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    return i_ > from;
  };
  if (peek() == '-') {
    ++i_;
  }
  // A leading zero ends the integer part. For 01 the token is 0, and walk() then fails on the 1,
  // where it expects a separator or the end.
  if (peek() == '0') {
    ++i_;
  } else if (!digits()) {
    return {};
  }
  if (peek() == '.') {
    ++i_;
    if (!digits()) {
      return {};
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') {
      ++i_;
    }
    if (!digits()) {
      return {};
    }
  }
  return s_.substr(start, i_ - start);
}

}  // namespace core
