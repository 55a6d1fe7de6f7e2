// The field reader: request records read from decoded bodies, with the error texts clients
// see for a value of the wrong type; and the string members of stored payloads.
#include "core/json.h"
#include "core/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace core {
namespace {

// The three number types share one name, so error texts don't tell integers from floats. Binary
// and discarded values fall to the default and read as null.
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
    default:
      return "null";
  }
}

}  // namespace

FieldReader::FieldReader(const Json& body, std::string record)
    : body_(body), record_(std::move(record)) {
  // A null body passes like an empty object: find() then yields nothing, so each target keeps the
  // value it had.
  if (!body_.is_object() && !body_.is_null()) {
    err_ = Error(
        ErrorKind::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into value of type {}", typeName(body_), record_));
  }
}

// Gives null for an absent key, for an explicit null and once an error is set. Callers therefore
// leave their target as it was in all three cases, and the first error stops later reads.
const Json* FieldReader::find(std::string_view key) const {
  if (err_ || !body_.is_object()) {
    return nullptr;
  }
  // The exact spelling wins over a case-insensitive match. An exact key holding null also ends the
  // search, so a differently cased twin is not consulted.
  auto exact = body_.find(std::string(key));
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
  // Goes through the optional overload for its range checks; v stays empty on absence or error,
  // and out then keeps its value.
  std::optional<int64_t> v;
  read(key, v);
  if (v) {
    out = *v;
  }
  return *this;
}

FieldReader& FieldReader::read(std::string_view key, std::optional<int64_t>& out) {
  if (const Json* v = find(key)) {
    // is_number_integer() is also true for unsigned values, so those are excluded here and
    // range-checked below; a plain get would wrap large ones.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number()) {
      if (!err_) {
        // Reached by fractions and by integers beyond int64: 1.5 and 9223372036854775808 both end
        // here, with the number itself quoted in the text.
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
    // Collected aside so that a bad element, null included, leaves out untouched. An empty array
    // still sets out, to an empty list, which differs from an absent key.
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
  if (err_) {
    return std::unexpected(*err_);
  }
  return {};
}

// Unlike FieldReader, matches the key's exact spelling only and treats a wrong type as absence,
// not as an error.
std::optional<std::string> stringField(const Json& v, const char* key) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace core
