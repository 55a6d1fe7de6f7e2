/*
 * Separates the pool's own settings from a connection URL and leaves the rest for libpq.
 * splitPoolSettings starts from defaults sized to the machine, then walks the query one parameter
 * at a time, either parsing it into a config field or keeping its raw text for the rebuilt URL.
 * Counts go through parseCount and durations through parseDuration. The first value that fails
 * ends the split with an error naming its key.
 */
#include "pg/pool_config.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <vector>

namespace pg {

namespace {

std::unexpected<core::Error> bad(std::string_view key, std::string_view why) {
  return core::fail(core::ErrorKind::kInvalidArgument,
                    "cannot parse " + std::string(key) + ": " + std::string(why));
}

// from_chars stops at the first character that is not part of the number, so the end check is what
// makes "10x" an error instead of 10. Empty text and numbers too large for an int fail as well.
core::Result<int> parseCount(std::string_view key, const std::string& v, int min) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return bad(key, "invalid integer " + v);
  }
  if (n < min) {
    return bad(key, "must be at least " + std::to_string(min));
  }
  return n;
}

}  // namespace

// Adds up number and unit pairs from left to right in nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 =
// 5400e9. A sign is refused, since each pair must start with a digit or a dot.
core::Result<core::Duration> parseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  std::string_view s = text;
  auto invalid = [&] {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "invalid duration \"" + std::string(text) + "\"");
  };
  if (s == "0") {
    return core::Duration::zero();
  }
  if (s.empty()) {
    return invalid();
  }
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
      ++i;
    }
    if (i == 0) {
      return invalid();
    }
    double value = 0;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is given
    auto [end, ec] = std::from_chars(s.data(), s.data() + i, value);
    // The scan above accepts several dots, so "1.2.3s" gets this far; from_chars stops at the
    // second dot and the end check refuses it.
    if (ec != std::errc() || end != s.data() + i) {
      return invalid();
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) {
      ++j;
    }
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return invalid();
    }
    total += static_cast<long double>(value) * scale;
  }
  // Stays just under int64's maximum of about 9.22e18, so that the rounding and the cast below are
  // defined.
  if (total > 9.2e18L) {
    return invalid();
  }
  return nanoseconds(static_cast<int64_t>(std::llround(total)));
}

core::Result<SplitURL> splitPoolSettings(std::string_view url) {
  SplitURL out;
  // hardware_concurrency may return 0 when the count is unknown; the defaults are then 4, 2 and 1.
  // With 8 cores they are 8, 6 and 8.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  out.config.max_conns = std::max(4, cores);
  out.config.pipeline_conns = std::max(2, cores * 3 / 4);
  out.config.pipeline_threshold = std::max(1, cores);
  size_t q = url.find('?');
  if (q == std::string_view::npos) {
    out.conninfo = std::string(url);
    return out;
  }
  std::string_view query = url.substr(q + 1);
  std::vector<std::string_view> kept;
  bool max_given = false;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    // Decoding serves only the matching and parsing here; kept holds the undecoded part, so libpq
    // sees its escapes unchanged. A key without "=" gets an empty value, which both parsers
    // refuse.
    std::string key = core::percentDecode(part.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? "" : core::percentDecode(part.substr(eq + 1));
    if (key == "pool_max_conns") {
      ASSIGN_OR_RETURN(out.config.max_conns, parseCount(key, value, 1));
      max_given = true;
    } else if (key == "pool_min_conns") {
      ASSIGN_OR_RETURN(out.config.min_conns, parseCount(key, value, 0));
    } else if (key == "pool_pipeline_conns") {
      ASSIGN_OR_RETURN(out.config.pipeline_conns, parseCount(key, value, 1));
    } else if (key == "pool_pipeline_threshold") {
      ASSIGN_OR_RETURN(out.config.pipeline_threshold, parseCount(key, value, 0));
    } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time" ||
               key == "pool_answer_timeout" || key == "pool_acquire_timeout") {
      auto d = parseDuration(value);
      if (!d) {
        return bad(key, d.error().message());
      }
      if (key == "pool_max_conn_lifetime") {
        out.config.max_conn_lifetime = *d;
      } else if (key == "pool_max_conn_idle_time") {
        // Zero is accepted for the lifetime and the idle time, but not for the two timeouts
        // handled below.
        out.config.max_conn_idle_time = *d;
      } else if (*d <= core::Duration::zero()) {
        return bad(key, "must be positive");
      } else {
        (key == "pool_answer_timeout" ? out.config.answer_timeout : out.config.acquire_timeout) =
            *d;
      }
    } else if (!part.empty()) {
      kept.push_back(part);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  // Checked after the loop because the two keys may come in either order. A minimum of 20 given
  // alone on 8 cores raises the maximum to 20.
  if (out.config.min_conns > out.config.max_conns) {
    if (max_given) {
      return bad("pool_min_conns", "larger than pool_max_conns");
    }
    out.config.max_conns = out.config.min_conns;
  }
  out.conninfo = std::string(url.substr(0, q));
  // "?a=1&pool_min_conns=2&b=3" becomes "?a=1&b=3"; with nothing kept, the "?" goes too.
  for (size_t i = 0; i < kept.size(); ++i) {
    out.conninfo += i == 0 ? '?' : '&';
    out.conninfo += kept[i];
  }
  return out;
}

}  // namespace pg
