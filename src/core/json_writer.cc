// The writer: every JSON text this service sends, stores or logs is laid out here.
#include "core/json.h"
#include "core/json_walker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace core {
namespace {

// Bytes that go out as they are: printable ASCII except the quote, the backslash and the
// HTML-sensitive <, > and &.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in writeString.
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

bool plainByte(unsigned char c) { return kPlainByte[c]; }

// Appends s as a quoted JSON string. Whatever bytes come in, the output is valid UTF-8, because
// malformed sequences are replaced and not passed on.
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
  // The first scan already found this prefix plain, so the loop starts at the byte that stopped
  // it.
  out.append(p, run);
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
    bool valid = len != 0 && i + len <= s.size();
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      // Skips one byte only, so the bytes after a bad lead are judged afresh. A sequence cut
      // short, E2 80 at the end of the string, gives two replacements.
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
  // Enough for any 64-bit integer, whose longest text is 20 characters with the sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// JSON has no NaN or infinity, so these go out as quoted strings and read back as strings, not
// numbers.
void writeDouble(std::string& out, double f) {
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
  // Plain digits from 1e-6 up to just below 1e21, an exponent outside that range. Zero is excluded
  // because it would pass the lower test. to_chars without a precision gives the shortest digits
  // that read back to the same double, so 1.0 is written as 1.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp_form) {
    // "1e-07" -> "1e-7", as the shortest form reads.
    auto e = text.find('e');
    // e + 1 is the sign and e + 2 the first exponent digit. to_chars writes at least two digits,
    // so at most one zero needs to go; 1e-10 is left alone.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

// Recurses once per nesting level, so stack use grows with the depth of v. Members go out in
// stored order, and depth is the level of v itself, whose children are indented one deeper.
void write(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent > 0) {
      out.push_back('\n');
      out.append(static_cast<size_t>(indent) * static_cast<size_t>(d), ' ');
    }
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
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
      // Embedded raw text is laid out again at the current depth. appendJSONText removes its
      // partial output on failure, so the null stands alone; binary values that are not raw JSON
      // become null too.
      if (auto text = rawJSONText(v); !text || !appendJSONText(out, *text, indent, depth)) {
        out += "null";
      }
      break;
    case Json::value_t::array: {
      const auto& arr = v.get_ref<const Json::array_t&>();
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

// Writes walked text in the writers' form.
class TextLayout {
 public:
  // depth is the level at which the walked value sits, so text embedded in a larger document lines
  // up with its surroundings.
  TextLayout(std::string& out, int indent, int depth) : out_(out), indent_(indent), depth_(depth) {}

  // An empty container is written whole here, and close() then adds nothing, so depth_ changes
  // only for containers with members.
  bool open(char bracket, bool empty) {
    if (empty) {
      out_ += bracket == '{' ? "{}" : "[]";
    } else {
      out_ += bracket;
      ++depth_;
    }
    return true;
  }
  // Runs before the key or element, so the comma and line break come first and none trails the
  // last member.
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
      --depth_;
      newline();
      out_ += bracket;
    }
  }
  void string(std::string_view s) { writeString(out_, s); }
  // The token is copied as it stands, so numbers too large or too precise for a double keep all
  // their digits.
  void number(std::string_view tok) { out_ += tok; }
  void literal(std::string_view word) { out_ += word; }

 private:
  void newline() {
    if (indent_ > 0) {
      out_ += '\n';
      out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth_), ' ');
    }
  }

  std::string& out_;
  int indent_;
  int depth_;
};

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

// Sorts before inserting because Json objects keep insertion order; the result has its keys in
// byte order.
Json jsonMap(std::initializer_list<std::pair<std::string, Json>> entries) {
  std::vector<std::pair<std::string, Json>> sorted(entries);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : sorted) {
    out[k] = std::move(v);
  }
  return out;
}

// Returns a copy with the keys of objects sorted at every level; array order is kept. Raw JSON
// values are binary to this function and come back as they are, their inner keys unsorted.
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

// Wraps the text without parsing it. Malformed text shows only when the value is written, where it
// turns into null.
Json rawJSON(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawJSONSubtype);
}

// The view points into v's own bytes, so v must outlive it and stay unchanged.
std::optional<std::string_view> rawJSONText(const Json& v) {
  if (!v.is_binary()) {
    return std::nullopt;
  }
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawJSONSubtype) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

Status appendJSONText(std::string& out, std::string_view text, int indent, int depth) {
  // Output is appended while the text is still being checked, so a late error has to cut out back
  // to this length; the caller's earlier content survives.
  const size_t mark = out.size();
  TextLayout layout(out, indent, depth);
  if (!TextWalker(text).walk(layout)) {
    out.resize(mark);
    return fail(ErrorKind::kInvalidArgument, "invalid JSON text");
  }
  return {};
}

}  // namespace core
