/*
 * Converts yaml-cpp nodes into strings, integers and JSON, with errors that name the line and
 * field. resolvedTag decides a node's type, and the integer readers and toJson act on that tag
 * before parsing the text. Mappings go through convertMapping, where mappingToJson and toJson call
 * each other down the tree and share a Walk, which holds the first error and ends the descent.
 * refuseAliases stands apart: it works on parser events from the raw text, without building nodes.
 */
#include "scenario/yaml_fields.h"

#include "core/text.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

namespace scenario::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Other YAML 1.1 spellings such as yes, no, on and off stay strings.
bool isBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool boolValue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }

bool isDigit(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 16:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    default:
      return c >= '0' && c <= '9';
  }
}

struct IntText {
  bool negative = false;
  int base = 10;
  // The digits without sign or base prefix; a view into the text given to splitInt, which must
  // outlive it.
  std::string_view digits;
};

// Splits an integer in the YAML core schema forms ([-+]digits, 0x.., 0o.., 0b..).
std::optional<IntText> splitInt(std::string_view s) {
  IntText out;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // More than two characters are needed, so "0x" alone is no prefix and then fails on the x.
  // "0o17" gives base 8 and digits 17, which is 15; "017" has no prefix and stays decimal 17.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    out.base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  for (char c : s) {
    if (!isDigit(c, out.base)) {
      return std::nullopt;
    }
  }
  out.digits = s;
  return out;
}

// The value of an integer text; nullopt when it is not one or does not fit in int64.
std::optional<int64_t> intValue(std::string_view s) {
  auto parts = splitInt(s);
  if (!parts) {
    return std::nullopt;
  }
  // Parsed unsigned, because the magnitude of the lowest int64, 2^63, does not fit in int64
  // itself.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(
      parts->digits.data(), parts->digits.data() + parts->digits.size(), magnitude, parts->base);
  if (ec != std::errc() || end != parts->digits.data() + parts->digits.size()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (parts->negative) {
    if (magnitude > kMax + 1) {
      return std::nullopt;
    }
    // Only a magnitude of 2^63 takes the first branch, since it has no positive int64 counterpart
    // to negate.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) {
    return std::nullopt;
  }
  return static_cast<int64_t>(magnitude);
}

// Accepts an optional sign, digits with at most one dot, and an optional exponent: "1.", ".5" and
// "1e3" pass, "." and "1e" do not. The not-a-number forms take no sign.
bool isFloatText(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return true;
  }
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < s.size() && isDigit(s[i], 10)) {
    ++i;
    ++mantissa_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i], 10)) {
      ++i;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    size_t exp_digits = 0;
    while (i < s.size() && isDigit(s[i], 10)) {
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) {
      return false;
    }
  }
  return i == s.size();
}

double floatValue(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // strtod does not know the YAML spellings with a leading dot, so they are handled before it.
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

std::string locate(const YAML::Node& n, std::string_view field) {
  if (field.empty()) {
    return fmt::format("yaml: line {}: ", lineOf(n));
  }
  return fmt::format("yaml: line {}: field {}: ", lineOf(n), field);
}

// The state of one conversion: its outcome so far and the context that may end it.
struct Walk {
  const core::Context* ctx = nullptr;  // null: runs to the end
  // The first failure; once set, step and the loops stop, and the partly built JSON must be
  // discarded.
  core::Status st{};
  size_t nodes = 0;

  // Counts a node; false once the walk failed or its context ended (checked every few
  // hundred nodes, which keeps the check off the common path).
  bool step() {
    if (!st) {
      return false;
    }
    // Without a context nothing is counted. With one, the check falls on nodes 256, 512 and so on,
    // so a short document can finish without it.
    if (ctx != nullptr && ++nodes % 256 == 0 && ctx->done()) {
      st = std::unexpected(ctx->err());
      return false;
    }
    return true;
  }
};

core::Json toJson(const YAML::Node& n, std::string_view field, Walk& w);

core::Json mappingToJson(const YAML::Node& n, std::string_view field, Walk& w) {
  core::Json out = core::Json::object();
  if (auto unique = checkUniqueKeys(n); !unique) {
    w.st = unique;
    return out;
  }
  for (auto it = n.begin(); it != n.end() && w.st; ++it) {
    std::string key;
    // A null key becomes the empty string, as in checkUniqueKeys, so the two agree on what counts
    // as a duplicate.
    if (!it->first.IsNull()) {
      if (!it->first.IsScalar()) {
        w.st = std::unexpected(typeError(it->first, field, "string"));
        break;
      }
      key = it->first.Scalar();
    }
    // The field name is passed down unchanged: an error deep in the tree gives its own line but
    // the name of the outermost field.
    out[key] = toJson(it->second, field, w);
  }
  return out;
}

// Converts one node and its children. A null result can mean a YAML null or a stopped walk, so
// callers look at w.st to tell them apart.
core::Json toJson(const YAML::Node& n, std::string_view field, Walk& w) {
  if (!w.step()) {
    return nullptr;
  }
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return mappingToJson(n, field, w);
    case YAML::NodeType::Sequence: {
      core::Json out = core::Json::array();
      for (auto it = n.begin(); it != n.end() && w.st; ++it) {
        out.push_back(toJson(*it, field, w));
      }
      return out;
    }
    case YAML::NodeType::Scalar: {
      std::string tag = resolvedTag(n);
      const std::string& text = n.Scalar();
      if (tag == "!!bool" && isBoolText(text)) {
        return boolValue(text);
      }
      if (tag == "!!int") {
        if (auto v = intValue(text)) {
          return *v;
        }
        // Beyond int64: keep the magnitude as a number rather than failing a free-form note.
        auto parts = splitInt(text);
        // 9223372036854775808 is one past int64 but fits in uint64, so it stays exact.
        if (parts && !parts->negative && parts->base == 10) {
          uint64_t u = 0;
          auto [end, ec] =
              std::from_chars(parts->digits.data(), parts->digits.data() + parts->digits.size(), u);
          if (ec == std::errc() && end == parts->digits.data() + parts->digits.size()) {
            return u;
          }
        }
        // Larger or very negative decimals lose precision as doubles: 18446744073709551616 becomes
        // about 1.8447e19.
        if (parts && parts->base == 10) {
          return floatValue(text);
        }
        // Hex, octal and binary beyond int64 keep their text, as does a value tagged !!int that is
        // no integer.
        return text;
      }
      if (tag == "!!float" && isFloatText(text)) {
        return floatValue(text);
      }
      if (tag == "!!null") {
        return nullptr;
      }
      return text;
    }
    default:
      return nullptr;
  }
}

}  // namespace

int lineOf(const YAML::Node& n) {
  int line = n.Mark().line;
  return line < 0 ? 1 : line + 1;
}

// Gives the short tag that the readers compare against. An explicit tag wins over the look of the
// text; only plain scalars are classified by their characters.
std::string resolvedTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  if (tag == "!") {
    return "!!str";  // quoted or block scalar
  }
  if (tag.starts_with(kCoreTagPrefix)) {
    return "!!" + tag.substr(kCoreTagPrefix.size());
  }
  if (tag != "?" && !tag.empty()) {
    return tag;
  }
  // The order matters: isFloatText also accepts "12", so integers have to be tried first.
  const std::string& s = n.Scalar();
  if (isBoolText(s)) {
    return "!!bool";
  }
  if (splitInt(s)) {
    return "!!int";
  }
  if (isFloatText(s)) {
    return "!!float";
  }
  return "!!str";
}

core::Error typeError(const YAML::Node& n, std::string_view field, std::string_view want) {
  std::string value;
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    // Over 10 bytes the text is cut to 7 and dots, so "abcdefghijk" shows as "abcdefg...".
    value = s.size() > 10 ? " `" + s.substr(0, 7) + "...`" : " `" + s + "`";
  }
  return core::Error(core::ErrorKind::kInvalidArgument,
                     fmt::format("{}cannot unmarshal {}{} into {}", locate(n, field),
                                 resolvedTag(n), value, want));
}

// Null leaves out as it was. The tag is not consulted, so an unquoted 42 is read as the text "42".
core::Status readString(const YAML::Node& n, std::string_view field, std::string& out) {
  if (n.IsNull()) {
    return {};
  }
  if (!n.IsScalar()) {
    return std::unexpected(typeError(n, field, "string"));
  }
  out = n.Scalar();
  return {};
}

core::Status readInt64(const YAML::Node& n, std::string_view field, int64_t& out) {
  if (n.IsNull()) {
    return {};
  }
  // The tag test refuses quoted numbers: "5" in quotes is !!str. An integer too large for int64
  // falls through to the same type error.
  if (n.IsScalar() && resolvedTag(n) == "!!int") {
    if (auto v = intValue(n.Scalar())) {
      out = *v;
      return {};
    }
  }
  return std::unexpected(typeError(n, field, "int64"));
}

core::Status readInt32(const YAML::Node& n, std::string_view field, int32_t& out) {
  if (n.IsNull()) {
    return {};
  }
  if (n.IsScalar() && resolvedTag(n) == "!!int") {
    auto v = intValue(n.Scalar());
    // The range is tested on the int64 value, before the cast could change it: 2147483648 is
    // refused.
    if (v && *v >= std::numeric_limits<int32_t>::min() &&
        *v <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(*v);
      return {};
    }
  }
  return std::unexpected(typeError(n, field, "int32"));
}

namespace {

core::Status convertMapping(const core::Context* ctx, const YAML::Node& n, std::string_view field,
                            core::Json& out) {
  // Unlike in the scalar readers, null overwrites out, with an empty object.
  if (n.IsNull()) {
    out = core::Json::object();
    return {};
  }
  if (!n.IsMap()) {
    return std::unexpected(typeError(n, field, "mapping"));
  }
  Walk w{.ctx = ctx};
  core::Json value = mappingToJson(n, field, w);
  // out is written only after the whole tree has converted, so a failure or an ended context
  // leaves it untouched.
  if (!w.st) {
    return w.st;
  }
  out = core::sortKeys(value);
  return {};
}

// Notes the first anchor or alias among the parser's events.
class AliasFinder : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { note(mark, anchor); }
  // An alias counts whatever its number, so a fixed non-zero value is passed to get past the
  // NullAnchor test in note.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { note(mark, 1); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    note(mark, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    note(mark, anchor);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    note(mark, anchor);
  }
  void OnMapEnd() override {}

 private:
  void note(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor && !found) {
      found = mark;
    }
  }
};

}  // namespace

core::Status readMapping(const YAML::Node& n, std::string_view field, core::Json& out) {
  return convertMapping(nullptr, n, field, out);
}

core::Status readMapping(const core::Context& ctx, const YAML::Node& n, std::string_view field,
                         core::Json& out) {
  return convertMapping(&ctx, n, field, out);
}

// Reads events instead of loading nodes, so aliases are found before they could be expanded into a
// large JSON tree. Malformed text makes the parser throw a YAML exception, which passes on to the
// caller.
core::Status refuseAliases(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  AliasFinder finder;
  parser.HandleNextDocument(finder);  // only the first document is ever loaded
  if (finder.found) {
    int line = finder.found->line < 0 ? 1 : finder.found->line + 1;
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("yaml: line {}: anchors and aliases are not allowed", line));
  }
  return {};
}

// Looks at this mapping alone; nested ones are checked when they are converted in turn. Keys are
// compared by text, so 1 and "1" clash.
core::Status checkUniqueKeys(const YAML::Node& map) {
  std::map<std::string, int> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar() && !it->first.IsNull()) {
      continue;
    }
    std::string key = it->first.IsNull() ? std::string() : it->first.Scalar();
    auto [pos, inserted] = seen.emplace(key, lineOf(it->first));
    if (!inserted) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("yaml: line {}: mapping key {} already defined at line {}",
                                    lineOf(it->first), core::quote(key), pos->second));
    }
  }
  return {};
}

}  // namespace scenario::yaml
