/*
 * Checks the conversion of points in time to text and back, and of a count of seconds to a
 * duration. Times to be formatted are built from calendar fields by at(), while parsed ones are
 * formatted again and compared as UTC text, so the parse cases rely on formatTime() too. The round
 * trip then ties both directions together on the current time.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace core {
namespace {

using namespace std::chrono;

// The sum counts from 1970-01-01, so earlier times are negative: 1969-12-31 23:59:59 plus
// 500000000 ns is half a second below zero.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) +
         std::chrono::seconds(s) + nanoseconds(ns);
}

TEST(Time, FormatDropsTrailingZeros) {
  struct Case {
    Time t;
    const char* want;
  };
  // A fraction of 123400000 ns prints as .1234, and a whole second prints no point at all. The
  // 1969 row needs rounding down to the second: cutting -0.5 s towards zero would give 00:00:00 of
  // the next day.
  const Case cases[] = {
      {at(2026, 12, 17, 9, 32, 8), "2026-12-17T09:32:08Z"},
      {at(2026, 12, 17, 9, 32, 8, 123400000), "2026-12-17T09:32:08.1234Z"},
      {at(2026, 12, 17, 9, 32, 8, 1), "2026-12-17T09:32:08.000000001Z"},
      {at(2026, 12, 17, 9, 32, 8, 999999999), "2026-12-17T09:32:08.999999999Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatTime(c.t), c.want);
  }
  EXPECT_EQ(formatTimeOrZero(std::nullopt), kZeroTimeText);
  EXPECT_EQ(formatTimeOrZero(at(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05Z");
}

TEST(Time, ParsePostgresAndRfc3339) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC: 15:02:08.5 at +05:30 is 09:32:08.5, and 00:30 at +01
  // falls on the day before. A tenth fraction digit is cut off. The years 1678 and 2261 are the
  // outermost whole ones that 64-bit nanoseconds can hold.
  const Case cases[] = {
      {"2026-12-17 09:32:08.1234+00", "2026-12-17T09:32:08.1234Z"},
      {"2026-12-17 09:32:08+00", "2026-12-17T09:32:08Z"},
      {"2026-12-17 15:02:08.5+05:30", "2026-12-17T09:32:08.5Z"},
      {"2026-12-17 05:32:08-04", "2026-12-17T09:32:08Z"},
      {"2026-12-17 00:30:00+01", "2026-12-16T23:30:00Z"},
      {"2026-12-17T09:32:08.123456789Z", "2026-12-17T09:32:08.123456789Z"},
      {"2026-12-17T09:32:08.1234567891Z", "2026-12-17T09:32:08.123456789Z"},
      {"2026-12-17T11:32:08+02:00", "2026-12-17T09:32:08Z"},
      // lower-case letters are RFC 3339 too, and come out upper case
      {"2026-12-17t09:32:08.5z", "2026-12-17T09:32:08.5Z"},
      {"2026-12-17t11:32:08+02:00", "2026-12-17T09:32:08Z"},
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
      {"2261-12-31T23:59:59.999999999Z", "2261-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTime(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(formatTime(*got), c.utc);
  }
}

TEST(Time, ParseRejectsMalformedText) {
  for (const char* text :
       {"", "2026-12-17", "2026-12-17 09:32:08", "2026-13-01 00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-12-17T09:32:08Zjunk", "2026/12/17 09:32:08Z", "2026-12-17 09:32:08+x",
        // beyond what 64-bit nanoseconds can hold
        "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    auto got = parseTime(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string("cannot parse time ") + text);
  }
}

TEST(Time, RoundTrip) {
  Time now = nowUTC();
  auto back = parseTime(formatTime(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

TEST(SecondsDuration, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(secondsDuration(0), std::chrono::nanoseconds::zero());
  EXPECT_EQ(secondsDuration(-5), std::chrono::seconds(-5));
  EXPECT_EQ(secondsDuration(1800), std::chrono::minutes(30));
  // 64 bits of nanoseconds reach about 292 years, so 290 is just inside the limit. A wrapped
  // multiplication would give -1 s for INT64_MAX and 0 for INT64_MIN, and fail both checks.
  EXPECT_GT(secondsDuration(INT64_MAX), std::chrono::hours(24 * 365 * 290));
  EXPECT_LT(secondsDuration(INT64_MIN), -std::chrono::hours(24 * 365 * 290));
}

}  // namespace
}  // namespace core
