// Statement results: a move-only owner of a libpq result, and typed reading of its values
// from PostgreSQL's text format.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct pg_result;

namespace pg {

using Oid = unsigned int;

// Type OIDs of the built-in types the readers below understand.
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kJsonOid = 114;
inline constexpr Oid kFloat4Oid = 700;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kTimestampOid = 1114;
inline constexpr Oid kTimestamptzOid = 1184;
inline constexpr Oid kJsonbOid = 3802;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Decoders of one non-NULL value in text format. Errors name the value that did not parse.
[[nodiscard]] core::Result<int64_t> decodeInt(std::string_view text);
[[nodiscard]] core::Result<double> decodeDouble(std::string_view text);
[[nodiscard]] core::Result<bool> decodeBool(std::string_view text);
// timestamptz text ("2026-12-17 09:32:08.123456+00"); sessions of the pool run in UTC.
[[nodiscard]] core::Result<core::Time> decodeTime(std::string_view text);
// json/jsonb text, objects keeping the order of the text.
[[nodiscard]] core::Result<core::Json> decodeJson(std::string_view text);

// One row of a result. Valid while the QueryResult it came from lives.
class Row {
 public:
  Row(const pg_result* res, int row) : res_(res), row_(row) {}

  int columns() const;
  std::string_view columnName(int col) const;
  Oid columnType(int col) const;
  bool isNull(int col) const;
  // The value's text form; empty for NULL.
  std::string_view text(int col) const;

  // Reads column col as T: std::string, int32_t, int64_t, double, bool, core::Time,
  // core::Json, or std::optional of one of them (NULL gives nullopt). NULL read into a
  // non-optional T is an error, as is a value that does not parse as T.
  template <class T>
  [[nodiscard]] core::Result<T> get(int col) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (isNull(col)) {
        return T{};
      }
      auto v = get<typename T::value_type>(col);
      if (!v) {
        return std::unexpected(std::move(v).error());
      }
      return T{std::move(*v)};
    } else {
      if (isNull(col)) {
        return nullError(col);
      }
      return decode<T>(text(col));
    }
  }

 private:
  template <class T>
  static core::Result<T> decode(std::string_view text);
  std::unexpected<core::Error> nullError(int col) const;

  const pg_result* res_;
  int row_;
};

template <>
core::Result<std::string> Row::decode<std::string>(std::string_view text);
template <>
core::Result<int64_t> Row::decode<int64_t>(std::string_view text);
template <>
core::Result<int32_t> Row::decode<int32_t>(std::string_view text);
template <>
core::Result<double> Row::decode<double>(std::string_view text);
template <>
core::Result<bool> Row::decode<bool>(std::string_view text);
template <>
core::Result<core::Time> Row::decode<core::Time>(std::string_view text);
template <>
core::Result<core::Json> Row::decode<core::Json>(std::string_view text);

// Owns one libpq result (PGresult); move-only, released in the destructor.
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg_result* res) : res_(res) {}
  QueryResult(QueryResult&& other) noexcept;
  QueryResult& operator=(QueryResult&& other) noexcept;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
  ~QueryResult();

  int rows() const;
  int columns() const;
  Row row(int i) const { return Row(res_, i); }
  // Rows changed by an INSERT/UPDATE/DELETE (libpq's command tuples); 0 for other commands.
  int64_t affected() const;
  // The command tag, e.g. "UPDATE 1".
  std::string_view commandTag() const;

  pg_result* get() const { return res_; }

 private:
  pg_result* res_ = nullptr;
};

}  // namespace pg
