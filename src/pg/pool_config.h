// Pool settings carried in the query of a connection URL (pool_max_conns, pool_min_conns,
// pool_max_conn_lifetime, pool_max_conn_idle_time, pool_pipeline_conns,
// pool_pipeline_threshold, pool_answer_timeout, pool_acquire_timeout), split off before libpq
// sees the URL.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <string>
#include <string_view>

namespace pg {

struct PoolConfig {
  int max_conns = 4;  // default: max(4, number of cores)
  int min_conns = 0;
  // Connections that Pool::execPipelined spreads its statements over at most (never more
  // than max_conns - 1, or 1). Default: three quarters of the cores, at least 2.
  int pipeline_conns = 2;
  // Statements share those connections only while more than this many callers are at it;
  // fewer each run on a connection of their own. Default: the number of cores.
  int pipeline_threshold = 4;
  core::Duration max_conn_lifetime = std::chrono::hours(1);
  core::Duration max_conn_idle_time = std::chrono::minutes(30);
  // How often idle connections are checked against the two limits above, and the pool
  // topped up to min_conns.
  core::Duration health_check_period = std::chrono::minutes(1);
  // Every wait for the server on a pooled connection ends after this long without an answer
  // (pool_answer_timeout; see Connection::setAnswerTimeout), and a caller waits at most this
  // long for a free connection (pool_acquire_timeout), whatever its own context allows: a
  // database that stopped answering costs a statement its limit, never the service.
  core::Duration answer_timeout = std::chrono::seconds(15);
  core::Duration acquire_timeout = std::chrono::seconds(15);
};

// The URL without the pool settings, and the settings (defaults for those not given).
struct SplitURL {
  std::string conninfo;
  PoolConfig config;
};

// Errors: "cannot parse pool_max_conns: ..." and the like for a malformed or out-of-range
// value (kind kInvalidArgument). A text without "?" (also a "key=value" string) comes back
// unchanged with the defaults.
[[nodiscard]] core::Result<SplitURL> splitPoolSettings(std::string_view url);

// Durations written as decimal numbers with units, e.g. "1h", "30m", "5s", "1h30m",
// "1.5s", "250ms", "10us", "0".
[[nodiscard]] core::Result<core::Duration> parseDuration(std::string_view text);

}  // namespace pg
