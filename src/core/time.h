// Timestamps: the service's UTC time type and its RFC 3339 text form.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// "2026-12-17T09:32:08.1234Z".
std::string formatTime(Time t);

// The text of the zero timestamp (midnight, January 1 of year 1, UTC).
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// formatTime, or the zero timestamp's text when t is absent.
std::string formatTimeOrZero(const std::optional<Time>& t);

// Parses PostgreSQL's text form of timestamptz ("2026-12-17 09:32:08.123456+00", also with
// "+05:30" offsets) and RFC 3339 text, whose "T" and "Z" may also be written in lower case.
// formatTime of the result is the canonical text of any of these forms.
[[nodiscard]] Result<Time> parseTime(std::string_view text);

// n seconds as a duration, saturating where nanoseconds cannot count that far (about 290
// years either way).
std::chrono::nanoseconds secondsDuration(int64_t n);

// Seconds as a double with nanosecond resolution.
inline double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Whole seconds since the Unix epoch, rounded down.
inline int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace core
