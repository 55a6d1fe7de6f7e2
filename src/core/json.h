// JSON values, the one writer every answer, payload and log goes through, and the reader
// for request bodies.
#pragma once

#include "core/error.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// Objects keep their insertion order: records are built in declared field order, and
// generic maps are built sorted (jsonMap, sortKeys).
using Json = nlohmann::ordered_json;

// Compact text: no blanks between tokens.
std::string toJSON(const Json& v);
// Two-space indentation and a final line break, as every HTTP answer is written.
std::string toJSONIndent(const Json& v);
// How both forms write text and numbers:
//  - strings: '<', '>' and '&' as \u003c, \u003e, \u0026; U+2028/2029 escaped; invalid
//    UTF-8 replaced by U+FFFD;
//  - doubles: the shortest text that reads back the same, without ".0" for whole numbers;
//    exponent form below 1e-6 and from 1e21 on; NaN and infinities, which JSON cannot
//    express, as the strings "NaN", "+Inf" and "-Inf".

// A generic object with its keys in byte order.
Json jsonMap(std::initializer_list<std::pair<std::string, Json>> entries);
// v with the keys of every object in it sorted in byte order.
Json sortKeys(const Json& v);

// Helpers for record fields.
inline Json timeJSON(Time t) { return formatTime(t); }
Json optTimeJSON(const std::optional<Time>& t);
template <class T>
Json optJSON(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// A list, written as null when absent.
template <class T>
Json listJSON(const std::optional<std::vector<T>>& v) {
  if (!v) {
    return nullptr;
  }
  Json out = Json::array();
  for (const auto& e : *v) {
    out.push_back(e);
  }
  return out;
}

// JSON text embedded as it is, e.g. a stored document as the database returns it. Both
// writers copy its numbers and literals unchanged (1e400, 1.50 and 30-digit integers keep
// their digits), escape its strings as above, keep its key order and lay it out like the
// rest of the value. Text that is not one valid JSON value is written as null. Held as a
// binary value of subtype kRawJSONSubtype.
inline constexpr uint64_t kRawJSONSubtype = 0x4a53;
Json rawJSON(std::string_view text);
// The text of a rawJSON value; nullopt for any other value.
std::optional<std::string_view> rawJSONText(const Json& v);

// Appends JSON text in the writers' form: compact when indent is 0, else indented by
// `indent` blanks per level as it appears nested `depth` levels deep (every line after the
// first shifted by indent * depth blanks). Numbers and literals are copied, strings
// re-escaped. Fails when text is not one valid JSON value, leaving out as it was.
[[nodiscard]] Status appendJSONText(std::string& out, std::string_view text, int indent, int depth);

// The member key of v as a string: nullopt when v is not an object, or the member is absent or
// not a string.
std::optional<std::string> stringField(const Json& v, const char* key);

// Parses a complete JSON text (nothing but white space may follow the value).
[[nodiscard]] Result<Json> parseJSON(std::string_view text);

// Parses stored JSON text to read its fields: a number a double cannot hold becomes an
// infinity (or 0 when too small) instead of failing the whole text, integers beyond 64 bits
// become doubles. Objects keep the text's key order; a repeated key keeps its first place
// and its last value.
[[nodiscard]] Result<Json> parseStoredJSON(std::string_view text);

// How deeply arrays and objects may nest in a request body. Bodies of this service are two
// levels deep; the limit bounds the memory one small body can make the decoder build.
inline constexpr int kMaxBodyDepth = 64;

// Reads the first JSON value of a request body; anything after it is ignored. An empty
// body gives the error "EOF"; nesting deeper than max_depth gives "json: nesting deeper
// than <max_depth> levels". Time and memory are linear in the body's size (objects with
// many keys included).
[[nodiscard]] Result<Json> decodeFirstValue(std::string_view body, int max_depth = kMaxBodyDepth);

// Reads fields of a decoded request body into a request record. Keys match field names
// without regard to letter case (an exact match wins); absent keys and null values leave the
// field as it is; a value of another type is an error naming the field.
class FieldReader {
 public:
  // `record` names the request record in error texts. A body value that is neither an
  // object nor null makes valid() false; status() then holds the error.
  FieldReader(const Json& body, std::string record);

  FieldReader& read(std::string_view key, std::string& out);
  FieldReader& read(std::string_view key, bool& out);
  FieldReader& read(std::string_view key, int64_t& out);
  FieldReader& read(std::string_view key, std::optional<int64_t>& out);
  FieldReader& read(std::string_view key, std::optional<std::vector<std::string>>& out);
  // Any JSON value, stored as it came (objects keep their key order).
  FieldReader& read(std::string_view key, Json& out);

  // The first error met, if any.
  [[nodiscard]] Status status() const;

 private:
  const Json* find(std::string_view key) const;
  void typeError(std::string_view key, const Json& got, std::string_view want);

  const Json& body_;
  std::string record_;
  std::optional<Error> err_;
};

}  // namespace core
