/*
 * Turns Json trees into text and text into Json trees, and picks typed fields out of a decoded
 * request body. write recurses over a tree and hands embedded raw text to appendJSONText, where a
 * TextWalker reports tokens to a TextLayout that writes them out again. The same walker feeds
 * parseStoredJSON, while parseJSON and decodeFirstValue use the nlohmann SAX parser; both routes
 * fill a TreeBuilder, which keeps the stack of open containers. A FieldReader is made on a body,
 * its read calls are chained and status is asked last, since the first error stops later reads.
 */
#include "core/json.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace core {
namespace {

// Bytes that go out as they are: printable ASCII except the quote, the backslash and the
// HTML-sensitive <, > and &.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // Entries from 0x80 up stay false, so the bytes of multi-byte characters leave the fast path and
  // reach the UTF-8 check in writeString.
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

bool plainByte(unsigned char c) { return kPlainByte[c]; }

// A first scan finds the leading plain run. If it covers all of s the string goes out in one
// append; otherwise the loop alternates between plain runs and single escapes or multi-byte
// sequences.
void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;
  while (run < n && plainByte(static_cast<unsigned char>(p[run]))) {
    ++run;
  }
  if (run == n) {
    // The usual case: nothing to escape.
    out += '"';
    out.append(p, n);
    out += '"';
    return;
  }
  out += '"';
  out.append(p, run);
  // Everything before i is already in out. Each pass copies a run or consumes at least one byte,
  // so the loop ends.
  for (size_t i = run; i < n;) {
    // Copy a run of bytes that need no escape in one go.
    run = i;
    while (run < n && plainByte(static_cast<unsigned char>(p[run]))) {
      ++run;
    }
    if (run > i) {
      out.append(p + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          // Other control bytes and <, >, &.
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copy when valid, replace with U+FFFD otherwise.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A len of 0 marks a byte that cannot start a sequence. The bounds check comes before the loop
    // reads s[i + k], so a sequence cut off by the end of s is invalid and not read past.
    bool valid = len != 0 && i + len <= s.size();
    // The lead byte gives its low 5, 4 or 3 bits and each following byte adds 6: E2 82 AC gives 2,
    // then 0x82, then 0x20AC.
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len. A lower value is an overlong
    // form, such as C0 80 for 0, and is invalid, as are surrogates.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  out.push_back('"');
}

template <class Int>
void appendInt(std::string& out, Int n) {
  // The longest 64-bit integers take 20 characters, as -9223372036854775808 does, so to_chars
  // cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void writeDouble(std::string& out, double f) {
  // NaN and infinities are caught before to_chars, which would write them as bare words that are
  // not JSON.
  if (std::isnan(f)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must read 0. Keeping values from 1e21 on out of
  // the fixed form also bounds the text to 21 digits before the point, well within buf.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp_form) {
    // "1e-07" -> "1e-7", as the shortest form reads.
    auto e = text.find('e');
    // e + 2 is the first exponent digit after the sign, so only a padding zero goes; 1e-10 and
    // 1e+21 stay as they are.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

// depth is the level v itself sits at: its members are indented by depth + 1 levels and its
// closing bracket by depth. The caller has already placed the start of v's first line.
void write(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent > 0) {
      out.push_back('\n');
      out.append(static_cast<size_t>(indent * d), ' ');
    }
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      // get_ptr reads the stored value in place. The type asked for must fit the case, because a
      // mismatch yields null and the result is dereferenced directly.
      out += *v.get_ptr<const Json::boolean_t*>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      appendInt(out, *v.get_ptr<const Json::number_integer_t*>());
      break;
    case Json::value_t::number_unsigned:
      appendInt(out, *v.get_ptr<const Json::number_unsigned_t*>());
      break;
    case Json::value_t::number_float:
      writeDouble(out, *v.get_ptr<const Json::number_float_t*>());
      break;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      // appendJSONText puts out back as it was when the text is malformed, so null lands right
      // after the earlier output. Binary values of another subtype also become null.
      if (auto text = rawJSONText(v); !text || !appendJSONText(out, *text, indent, depth)) {
        out += "null";
      }
      break;
    case Json::value_t::array: {
      const auto& arr = v.get_ref<const Json::array_t&>();
      // Handled apart so that an empty array stays [] when indenting, with no line break between
      // the brackets.
      if (arr.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      // The object's own storage: items() would build a proxy (and a string) per member.
      const auto& obj = v.get_ref<const Json::object_t&>();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : obj) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        newline(depth + 1);
        writeString(out, key);
        if (indent > 0) {
          out += ": ";
        } else {
          out += ':';
        }
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

// ---- reading JSON text ------------------------------------------------------------------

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
  // Only a view is kept, so the text must outlive the walker. walk advances i_ and does not reset
  // it, so one walker serves one walk.
  explicit TextWalker(std::string_view s) : s_(s) {}

  // The outer loop reads one value; a non-empty container is pushed and the loop goes round for
  // its first member. The inner loop handles what follows a finished value, closing containers
  // until a comma calls for another value. For [[1],2] it reads 1, closes the inner array, meets
  // the comma and breaks out to read 2. The visitor is called as tokens are met, so it may have
  // seen the start of a text that proves malformed.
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
        // An empty container never enters the stack, but the visitor still gets both open and
        // close, which TreeBuilder needs to keep its own stack even.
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
        // str_ is overwritten by the next string or key, so a visitor must copy what it wants to
        // keep.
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
          // i_ is at most the text size here, as substr requires. At the end of the text substr
          // gives an empty view, which matches no word.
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
          // A comma commits to another member: in [1,] the next value would start at the bracket,
          // which no branch accepts, so the text is malformed.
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
  // The '\0' given at the end of the text matches no token, so callers need no bounds check of
  // their own.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Leaves i_ on the first byte of the member's value, where walk goes on.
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

  static int hexDigit(char c) {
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

  // Moves i_ only on success; readString relies on its own saved position when the second half of
  // a pair fails.
  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) {
      return false;
    }
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hexDigit(s_[i_ + k]);
      if (d < 0) {
        return false;
      }
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    i_ += 4;
    return true;
  }

  // Splits the code point into 6-bit groups: 0xE9 becomes C3 A9. readString replaces lone
  // surrogates beforehand, so none is encoded here.
  static void appendUTF8(std::string& out, uint32_t cp) {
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

  // Reads the string token at i_ into str_, its escapes decoded (a lone surrogate as
  // U+FFFD).
  bool readString() {
    ++i_;  // the opening quote
    str_.clear();
    for (;;) {
      size_t run = i_;
      // The cast keeps bytes from 0x80 up from comparing as negative and so as control characters.
      // They are copied as they are; writeString checks the UTF-8 on output.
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
      // If the text ends after the backslash, e is '\0' and the default case fails before i_, by
      // then past the end, is used again.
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

  // The number token at i_ (JSON's grammar), or empty when there is none.
  std::string_view readNumber() {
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
    // A leading 0 ends the integer part. Of 01 only the 0 is taken, and the 1 left behind makes
    // walk fail.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      // Empty can serve as the failure signal because a valid token has at least one digit.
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

  std::string_view s_;
  size_t i_ = 0;
  std::string str_;
};

// Writes walked text in the writers' form.
class TextLayout {
 public:
  // depth is the level of the outermost value. With indent 2 and depth 1, [7] puts 7 after four
  // blanks and the closing bracket after two.
  TextLayout(std::string& out, int indent, int depth) : out_(out), indent_(indent), depth_(depth) {}

  bool open(char bracket, bool empty) {
    // Both brackets are written at once, so close has nothing to do for an empty container.
    if (empty) {
      out_ += bracket == '{' ? "{}" : "[]";
    } else {
      out_ += bracket;
      ++depth_;
    }
    return true;
  }
  void member(size_t index) {
    if (index > 0) {
      out_ += ',';
    }
    newline();
  }
  void key(std::string_view k) {
    writeString(out_, k);
    out_ += indent_ > 0 ? ": " : ":";
  }
  void close(char bracket, bool empty) {
    if (!empty) {
      // The level drops before the line break, so the closing bracket lines up with the line that
      // opened the container.
      --depth_;
      newline();
      out_ += bracket;
    }
  }
  void string(std::string_view s) { writeString(out_, s); }
  void number(std::string_view tok) { out_ += tok; }
  void literal(std::string_view word) { out_ += word; }

 private:
  void newline() {
    if (indent_ > 0) {
      out_ += '\n';
      out_.append(static_cast<size_t>(indent_ * depth_), ' ');
    }
  }

  std::string& out_;
  int indent_;
  int depth_;
};

// Builds a Json tree from parser events in time linear in the input: an object's members
// are appended to its storage directly, repeated keys found through a hash index once the
// object is no longer small (the order-keeping object's own insert scans every key).
class TreeBuilder {
 public:
  // Inside an object, key must come before each value or open, because it sets the slot that place
  // fills. Each successful open needs one close.
  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  void value(Json&& v) { place(std::move(v)); }
  // Starts a container; false when it would nest deeper than allowed.
  bool open(Json&& v) {
    // Checked before anything is placed: with a limit of 2 the third nested bracket is refused.
    // The flag lets buildTree tell this from a syntax error.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    Json* node = place(std::move(v));
    stack_.push_back(Frame{node, nullptr});
    return true;
  }
  void close() { stack_.pop_back(); }
  // Points slot_ at the member named k, adding it as null when new. A repeated key gets the
  // existing slot, so its later value replaces the earlier one in the first position.
  void key(std::string_view k) {
    Frame& f = stack_.back();
    // The object's storage as the vector it is (the object's own operator[] takes keys).
    auto& members = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    constexpr size_t kIndexFrom = 16;
    // Below 16 members a scan is short enough. When a key arrives with 16 present, their names are
    // entered once and later lookups use the map.
    if (!f.index && members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t n = 0; n < members.size(); ++n) {
        f.index->emplace(members[n].first, n);
      }
    }
    if (f.index) {
      // The position stored for a new key is the current size, which is where emplace_back below
      // puts it. Index and storage must grow together.
      auto [it, inserted] = f.index->try_emplace(std::string(k), members.size());
      if (!inserted) {
        slot_ = &members[it->second].second;
        return;
      }
    } else {
      for (auto& m : members) {
        if (m.first == k) {
          slot_ = &m.second;
          return;
        }
      }
    }
    members.emplace_back(std::string(k), nullptr);
    // A later emplace_back may move the members, so slot_ holds only until the next key.
    slot_ = &members.back().second;
  }

  bool tooDeep() const { return too_deep_; }
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    // Points at root_ or into the parent's storage. It stays valid because a parent gains no
    // members until this container is closed and its frame popped.
    Json* node;
    // Holds positions, not addresses, since the storage may move as it grows. Null for arrays and
    // small objects.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Stores v as the root, at the end of the innermost array or in the slot key chose, and returns
  // its final address for open to keep.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      auto& arr = parent->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  int max_depth_;
  bool too_deep_ = false;
  Json root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;  // the member the next value of the innermost object goes to
};

// The library's parser (its error texts are the ones clients see) feeding a TreeBuilder.
class BuilderSax {
 public:
  // Returning true lets the parser go on; false, from a refused container or from parse_error,
  // ends the parse.
  explicit BuilderSax(int max_depth) : tree_(max_depth) {}

  // The parser calls these by their names.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(size_t /*n*/) { return tree_.open(Json::object()); }
  bool key(std::string& k) {
    tree_.key(k);
    return true;
  }
  bool end_object() {
    tree_.close();
    return true;
  }
  bool start_array(size_t /*n*/) { return tree_.open(Json::array()); }
  bool end_array() {
    tree_.close();
    return true;
  }
  bool parse_error(size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    // Copied, because e belongs to the parser; buildTree reads it after the parse.
    error_ = e.what();
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  TreeBuilder& tree() { return tree_; }
  const std::string& error() const { return error_; }

 private:
  template <class T>
  bool put(T&& v) {
    tree_.value(Json(std::forward<T>(v)));
    return true;
  }

  TreeBuilder tree_;
  std::string error_;
};

// Walked stored text into a TreeBuilder; numbers never fail.
class StoredTextBuilder {
 public:
  StoredTextBuilder() : tree_(INT_MAX) {}

  bool open(char bracket, bool /*empty*/) {
    return tree_.open(bracket == '{' ? Json::object() : Json::array());
  }
  void member(size_t /*index*/) {}
  void key(std::string_view k) { tree_.key(k); }
  void close(char /*bracket*/, bool /*empty*/) { tree_.close(); }
  void string(std::string_view s) { tree_.value(Json(std::string(s))); }
  void literal(std::string_view word) {
    // The walker passes only true, false or null, so a word that is neither null nor true is
    // false.
    tree_.value(word == "null" ? Json(nullptr) : Json(word == "true"));
  }
  void number(std::string_view tok) {
    const char* first = tok.data();
    const char* last = tok.data() + tok.size();
    // Signed is tried first, then unsigned, then double: 9223372036854775808 is one too large for
    // int64_t and stays exact as uint64_t, while 18446744073709551616 fits neither. 1.0 goes
    // straight to double.
    if (tok.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        tree_.value(Json(i));
        return;
      }
      uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        tree_.value(Json(u));
        return;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars leaves d unchanged in this case. strtod needs a zero-terminated string, hence the
    // copy; 1e400 becomes infinity.
    if (r.ec == std::errc::result_out_of_range) {
      // strtod gives the infinity or 0 the text rounds to.
      d = std::strtod(std::string(tok).c_str(), nullptr);
    }
    tree_.value(Json(d));
  }

  Json take() { return tree_.take(); }

 private:
  TreeBuilder tree_;
};

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Null ends here, and so do binary and discarded values.
    default:
      return "null";
  }
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the part
// worth showing to a client.
std::string cleanParseMessage(const std::string& what) {
  auto pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

}  // namespace

std::string toJSON(const Json& v) {
  std::string out;
  out.reserve(128);
  write(out, v, 0, 0);
  return out;
}

std::string toJSONIndent(const Json& v) {
  std::string out;
  write(out, v, 2, 0);
  out.push_back('\n');
  return out;
}

Json jsonMap(std::initializer_list<std::pair<std::string, Json>> entries) {
  // Copied because the elements of an initializer_list are const and can be neither sorted nor
  // moved from.
  std::vector<std::pair<std::string, Json>> sorted(entries);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : sorted) {
    // An ordered_json appends a new key at its end, so inserting in sorted order leaves the object
    // sorted.
    out[k] = std::move(v);
  }
  return out;
}

// Rebuilds v recursively; arrays keep their element order. A rawJSON value is binary and is
// returned as it is, so keys inside its text are not sorted.
Json sortKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      out.push_back(sortKeys(e));
    }
    return out;
  }
  if (!v.is_object()) {
    return v;
  }
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.items()) {
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) {
    out[k] = sortKeys(v.at(k));
  }
  return out;
}

Json optTimeJSON(const std::optional<Time>& t) { return t ? Json(formatTime(*t)) : Json(nullptr); }

Json rawJSON(std::string_view text) {
  // The bytes are copied but not parsed here; whether they are valid JSON shows only when the
  // value is written.
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawJSONSubtype);
}

std::optional<std::string_view> rawJSONText(const Json& v) {
  if (!v.is_binary()) {
    return std::nullopt;
  }
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawJSONSubtype) {
    return std::nullopt;
  }
  // The view points into v's own bytes, so it holds only while v lives unchanged.
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

Status appendJSONText(std::string& out, std::string_view text, int indent, int depth) {
  // Tokens are written before the whole text is known to be valid, so out is cut back to this size
  // on failure. text must not point into out, which may reallocate as it grows.
  const size_t mark = out.size();
  TextLayout layout(out, indent, depth);
  if (!TextWalker(text).walk(layout)) {
    out.resize(mark);
    return fail(ErrorKind::kInvalidArgument, "invalid JSON text");
  }
  return {};
}

namespace {

// The parser over [text) with a TreeBuilder: the whole text (strict) or its first value.
Result<Json> buildTree(std::string_view text, bool strict, int max_depth) {
  BuilderSax sax(max_depth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            strict);
  if (!ok) {
    // Asked first, because a refused container ends the parse without a parse_error call and
    // leaves error() empty.
    if (sax.tree().tooDeep()) {
      return fail(ErrorKind::kInvalidArgument,
                  fmt::format("json: nesting deeper than {} levels", max_depth));
    }
    return fail(ErrorKind::kInvalidArgument, cleanParseMessage(sax.error()));
  }
  return sax.tree().take();
}

}  // namespace

Result<Json> parseJSON(std::string_view text) { return buildTree(text, true, INT_MAX); }

Result<Json> parseStoredJSON(std::string_view text) {
  StoredTextBuilder builder;
  if (!TextWalker(text).walk(builder)) {
    return fail(ErrorKind::kInvalidArgument, "invalid JSON text");
  }
  return builder.take();
}

Result<Json> decodeFirstValue(std::string_view body, int max_depth) {
  // Tested here so that a blank body gives EOF instead of the parser's message. The untrimmed body
  // is parsed, so positions in error texts count from its real start.
  if (trimSpace(body).empty()) {
    return fail(ErrorKind::kInvalidArgument, "EOF");
  }
  return buildTree(body, false, max_depth);
}

// body is kept by reference and must outlive the reader. A null body is no error: find then
// returns nothing and the fields keep their values.
FieldReader::FieldReader(const Json& body, std::string record)
    : body_(body), record_(std::move(record)) {
  if (!body_.is_object() && !body_.is_null()) {
    err_ = Error(
        ErrorKind::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into value of type {}", typeName(body_), record_));
  }
}

// Returns a pointer into body_. Absent key, null value and earlier error all give nullptr, so each
// read has one test to make.
const Json* FieldReader::find(std::string_view key) const {
  if (err_ || !body_.is_object()) {
    return nullptr;
  }
  auto exact = body_.find(std::string(key));
  // An exact match ends the search even when it is null: for key name, {"Name":"x","name":null}
  // leaves the field as it is. Without one, the first member in body order that matches regardless
  // of case is taken.
  if (exact != body_.end()) {
    return exact->is_null() ? nullptr : &*exact;
  }
  for (auto it = body_.begin(); it != body_.end(); ++it) {
    if (equalFold(it.key(), key)) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

void FieldReader::typeError(std::string_view key, const Json& got, std::string_view want) {
  if (!err_) {
    err_ = Error(ErrorKind::kInvalidArgument,
                 fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", typeName(got),
                             record_, key, want));
  }
}

FieldReader& FieldReader::read(std::string_view key, std::string& out) {
  if (const Json* v = find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      typeError(key, *v, "string");
    }
  }
  return *this;
}

FieldReader& FieldReader::read(std::string_view key, bool& out) {
  if (const Json* v = find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      typeError(key, *v, "bool");
    }
  }
  return *this;
}

FieldReader& FieldReader::read(std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  // Through the optional overload v stays empty, and out untouched, when the member is absent,
  // null or of a wrong type.
  read(key, v);
  if (v) {
    out = *v;
  }
  return *this;
}

FieldReader& FieldReader::read(std::string_view key, std::optional<int64_t>& out) {
  if (const Json* v = find(key)) {
    // is_number_integer is also true for unsigned values, and the parser stores non-negative
    // integers as unsigned. They get their own branch, which accepts up to 9223372036854775807.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number()) {
      // Larger integers and doubles end here, with the number itself in the message. 1.0 is
      // refused too, being stored as a double.
      if (!err_) {
        err_ = Error(ErrorKind::kInvalidArgument,
                     fmt::format("json: cannot unmarshal number {} into field {}.{} of type int64",
                                 v->dump(), record_, key));
      }
    } else {
      typeError(key, *v, "int64");
    }
  }
  return *this;
}

FieldReader& FieldReader::read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (const Json* v = find(key)) {
    if (!v->is_array()) {
      typeError(key, *v, "[]string");
      return *this;
    }
    // Filled aside and moved at the end, so out keeps its value when an element is not a string.
    // An empty array gives an empty list, not nullopt, and a null element is an error.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) {
        typeError(key, e, "string");
        return *this;
      }
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  return *this;
}

FieldReader& FieldReader::read(std::string_view key, Json& out) {
  if (const Json* v = find(key)) {
    out = *v;
  }
  return *this;
}

Status FieldReader::status() const {
  // Fields read before the first error are already stored, so a failed status can go with a partly
  // filled record.
  if (err_) {
    return std::unexpected(*err_);
  }
  return {};
}

}  // namespace core
