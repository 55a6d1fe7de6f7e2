/*
 * Reads values out of libpq results and frees those results. Row asks libpq by row and column
 * number, and its decode specialisations pass the text to the free decoders, which report a bad
 * value as an error. QueryResult is the single owner of a PGresult and clears it exactly once. A
 * Row and the views it returns point into that PGresult without owning it, so they must not be
 * used after it is cleared.
 */
#include "pg/result.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

namespace pg {

namespace {

std::unexpected<core::Error> cannotParse(std::string_view what, std::string_view text) {
  return core::fail(core::ErrorKind::kInternal,
                    "cannot parse " + std::string(text) + " as " + std::string(what));
}

}  // namespace

// The whole text must be one integer that fits 64 bits: "", "12abc" and "1.0" are errors, not
// partial values.
core::Result<int64_t> decodeInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return cannotParse("integer", text);
  }
  return v;
}

core::Result<double> decodeDouble(std::string_view text) {
  // float8 output uses "Infinity"/"-Infinity"/"NaN"; from_chars reads those too.
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return cannotParse("double", text);
  }
  return v;
}

// A boolean column arrives as "t" or "f"; a boolean cast to text in the query arrives as "true" or
// "false".
core::Result<bool> decodeBool(std::string_view text) {
  if (text == "t" || text == "true") {
    return true;
  }
  if (text == "f" || text == "false") {
    return false;
  }
  return cannotParse("boolean", text);
}

core::Result<core::Time> decodeTime(std::string_view text) { return core::parseTime(text); }

core::Result<core::Json> decodeJson(std::string_view text) { return core::parseJSON(text); }

int Row::columns() const { return PQnfields(res_); }
std::string_view Row::columnName(int col) const { return PQfname(res_, col); }
Oid Row::columnType(int col) const { return PQftype(res_, col); }
bool Row::isNull(int col) const { return PQgetisnull(res_, row_, col) != 0; }
// The view copies nothing. NULL and an empty string look the same here, so callers that care must
// ask isNull first, as get does.
std::string_view Row::text(int col) const {
  return {PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col))};
}

std::unexpected<core::Error> Row::nullError(int col) const {
  // libpq gives a null name for a column number outside the result, hence the "?".
  const char* name = PQfname(res_, col);
  return core::fail(core::ErrorKind::kInternal,
                    "column " + std::string(name ? name : "?") + " is NULL");
}

template <>
core::Result<std::string> Row::decode<std::string>(std::string_view text) {
  return std::string(text);
}
template <>
core::Result<int64_t> Row::decode<int64_t>(std::string_view text) {
  return decodeInt(text);
}
template <>
core::Result<int32_t> Row::decode<int32_t>(std::string_view text) {
  // Parsed at 64 bits and then range-checked, so 3000000000 is refused rather than wrapped to a
  // negative number.
  auto v = decodeInt(text);
  if (!v) {
    return std::unexpected(std::move(v).error());
  }
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return cannotParse("int32", text);
  }
  return static_cast<int32_t>(*v);
}
template <>
core::Result<double> Row::decode<double>(std::string_view text) {
  return decodeDouble(text);
}
template <>
core::Result<bool> Row::decode<bool>(std::string_view text) {
  return decodeBool(text);
}
template <>
core::Result<core::Time> Row::decode<core::Time>(std::string_view text) {
  return decodeTime(text);
}
template <>
core::Result<core::Json> Row::decode<core::Json>(std::string_view text) {
  return decodeJson(text);
}

// Leaves the source with null, so its destructor frees nothing and its counts read as 0.
QueryResult::QueryResult(QueryResult&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}

QueryResult& QueryResult::operator=(QueryResult&& other) noexcept {
  // Without this check, a self-assignment would clear the result and then keep the pointer to it.
  if (this != &other) {
    if (res_ != nullptr) {
      PQclear(res_);
    }
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

QueryResult::~QueryResult() {
  if (res_ != nullptr) {
    PQclear(res_);
  }
}

int QueryResult::rows() const { return res_ ? PQntuples(res_) : 0; }
int QueryResult::columns() const { return res_ ? PQnfields(res_) : 0; }

int64_t QueryResult::affected() const {
  if (res_ == nullptr) {
    return 0;
  }
  // libpq gives the count as text, and an empty string for a command that has none, such as CREATE
  // TABLE.
  const char* n = PQcmdTuples(res_);
  if (n == nullptr || *n == '\0') {
    return 0;
  }
  return std::strtoll(n, nullptr, 10);
}

// The view points into the result and ends with it; without a result it is empty.
std::string_view QueryResult::commandTag() const {
  const char* s = res_ ? PQcmdStatus(res_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace pg
