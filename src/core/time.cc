/*
 * Converts between timestamps and text, writing UTC whatever offset was read. parseTime works
 * through a shrinking view: readInt and expect each drop what they matched from its front, so the
 * calls have to follow the order of the text. The fraction and the offset are gathered separately
 * and joined with the date and clock time only after the whole text has been consumed.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace core {

std::string formatTime(Time t) {
  using namespace std::chrono;
  // Rounds down and not toward zero, so a time before 1970 still has a time of day from 0 up: one
  // nanosecond before the epoch is 23:59:59.999999999 on December 31, 1969.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // The padding keeps the leading zeros: 5000000 ns becomes "005000000" and then "005".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') {
      digits.pop_back();
    }
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::chrono::nanoseconds secondsDuration(int64_t n) {
  // 9223372036, the most whole seconds whose nanoseconds fit in 64 bits; larger counts are clamped
  // before the conversion multiplies them.
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000;
  return std::chrono::seconds(std::clamp(n, -kMax, kMax));
}

std::string formatTimeOrZero(const std::optional<Time>& t) {
  return t ? formatTime(*t) : std::string(kZeroTimeText);
}

namespace {

bool readInt(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) {
    return false;
  }
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is given
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
  // The number has to fill all n characters; on failure s stays as it was.
  if (ec != std::errc() || end != s.data() + n) {
    return false;
  }
  s.remove_prefix(n);
  return true;
}

bool expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) {
    return false;
  }
  s.remove_prefix(1);
  return true;
}

}  // namespace

Result<Time> parseTime(std::string_view text) {
  using namespace std::chrono;
  std::string_view s = text;
  int y, mo, d, h, mi, sec;
  auto bad = [&] {
    return fail(ErrorKind::kInvalidArgument, "cannot parse time " + std::string(text));
  };
  if (!readInt(s, 4, y) || !expect(s, '-') || !readInt(s, 2, mo) || !expect(s, '-') ||
      !readInt(s, 2, d)) {
    return bad();
  }
  // RFC 3339 allows the letters in lower case as well; the text written is always upper case.
  if (s.empty() || (s.front() != ' ' && s.front() != 'T' && s.front() != 't')) {
    return bad();
  }
  s.remove_prefix(1);
  if (!readInt(s, 2, h) || !expect(s, ':') || !readInt(s, 2, mi) || !expect(s, ':') ||
      !readInt(s, 2, sec)) {
    return bad();
  }
  int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    int digits = 0;
    // Digits after the ninth are consumed but dropped, so the fraction is cut and not rounded.
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s.front() - '0');
        ++digits;
      }
      s.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  int offset_minutes = 0;
  if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
    s.remove_prefix(1);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!readInt(s, 2, oh)) {
      return bad();
    }
    if (!s.empty() && s.front() == ':') {
      s.remove_prefix(1);
    }
    if (!s.empty() && !readInt(s, 2, om)) {
      return bad();
    }
    if (!s.empty() && s.front() == ':') {
      s.remove_prefix(1);
      if (!readInt(s, 2, os)) {
        return bad();
      }
    }
    // "+05:30" gives 330. Local time is ahead of UTC by a positive offset, so the offset is
    // subtracted below: 09:32 becomes 04:02. Its seconds do not fit in a count of minutes and go
    // into nanos instead.
    offset_minutes = sign * (oh * 60 + om);
    nanos -= int64_t(sign) * os * 1000000000LL;
  } else {
    return bad();
  }
  if (!s.empty()) {
    return bad();
  }
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Time counts nanoseconds in 64 bits, which reaches from 1677 to 2262; outside that the
  // arithmetic below would overflow.
  if (!ymd.ok() || y < 1678 || y > 2261) {
    return bad();
  }
  Time t = sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(sec) + nanoseconds(nanos) -
           minutes(offset_minutes);
  return t;
}

}  // namespace core
