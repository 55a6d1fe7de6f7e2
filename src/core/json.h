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

// Parses a complete JSON text (nothing but white space may follow the value).
[[nodiscard]] Result<Json> parseJSON(std::string_view text);

// Reads the first JSON value of a request body; anything after it is ignored. An empty
// body gives the error "EOF".
[[nodiscard]] Result<Json> decodeFirstValue(std::string_view body);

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
