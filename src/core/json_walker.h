// The raw-text walker the JSON writer and the stored-text reader share; not for use
// outside src/core/json_*.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Walks one JSON value of a text token by token, without recursion, and reports it to a
// visitor:
//   open(char bracket, bool empty) -> bool   '{' or '['; false stops the walk
//   member(size_t index)                      before each element or key of a container
//   key(std::string_view decoded)
//   close(char bracket, bool empty)
//   string(std::string_view decoded), number(std::string_view token), literal(std::string_view)
// Returns false on malformed text (or when the visitor stops it). Anything but white space
// after the value is an error.
class TextWalker {
 public:
  explicit TextWalker(std::string_view s) : s_(s) {}

  template <class V>
  bool walk(V& v) {
    std::vector<char> stack;     // the open brackets
    std::vector<size_t> counts;  // members seen in each
    skipSpace();
    for (;;) {
      // A value.
      char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        const bool empty = peek() == close;
        if (!v.open(c, empty)) {
          return false;
        }
        if (empty) {
          ++i_;
          v.close(close, true);
        } else {
          stack.push_back(c);
          counts.push_back(0);
          v.member(0);
          if (c == '{' && !keyAndColon(v)) {
            return false;
          }
          continue;
        }
      } else if (c == '"') {
        if (!readString()) {
          return false;
        }
        v.string(str_);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view tok = readNumber();
        if (tok.empty()) {
          return false;
        }
        v.number(tok);
      } else {
        std::string_view lit;
        for (std::string_view word : {"true", "false", "null"}) {
          if (s_.substr(i_, word.size()) == word) {
            lit = word;
          }
        }
        if (lit.empty()) {
          return false;
        }
        i_ += lit.size();
        v.literal(lit);
      }
      // After a value: separators and closing brackets.
      for (;;) {
        skipSpace();
        if (stack.empty()) {
          return i_ == s_.size();
        }
        const char open = stack.back();
        const char close = open == '{' ? '}' : ']';
        if (peek() == ',') {
          ++i_;
          skipSpace();
          v.member(++counts.back());
          if (open == '{' && !keyAndColon(v)) {
            return false;
          }
          break;
        }
        if (peek() != close) {
          return false;
        }
        ++i_;
        counts.pop_back();
        stack.pop_back();
        v.close(close, false);
      }
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skipSpace();

  template <class V>
  bool keyAndColon(V& v) {
    skipSpace();
    if (peek() != '"' || !readString()) {
      return false;
    }
    v.key(str_);
    skipSpace();
    if (peek() != ':') {
      return false;
    }
    ++i_;
    skipSpace();
    return true;
  }

  bool hex4(uint32_t& cp);
  // Reads the string token at i_ into str_, its escapes decoded (a lone surrogate as
  // U+FFFD).
  bool readString();
  // The number token at i_ (JSON's grammar), or empty when there is none.
  std::string_view readNumber();

  std::string_view s_;
  size_t i_ = 0;
  std::string str_;
};

}  // namespace core
