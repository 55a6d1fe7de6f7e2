// RangeQuery: a series of values over a span of time from the metrics store (the charts of
// the report pages); and its client for the Prometheus query API (query_range).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "http/client.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace metricsquery {

// One sample: seconds since the epoch and the value (NaN and infinities as the store sent
// them).
struct Sample {
  double t = 0;
  double v = 0;
};

// The most points a range query may ask for: the query API refuses a longer one.
inline constexpr int64_t kMaxRangePoints = 11000;

// step, widened to the fewest whole seconds that keep a range query from start to end within
// kMaxRangePoints points (start, start + step, ... up to end).
std::chrono::seconds fitRangeStep(core::Time start, core::Time end, std::chrono::seconds step);

class RangeQuery {
 public:
  virtual ~RangeQuery() = default;
  // The first series of the range query expr from start to end, one sample per step; an
  // empty list when the store has no data for it.
  [[nodiscard]] virtual core::Result<std::vector<Sample>> range(const core::Context& ctx,
                                                                const std::string& expr,
                                                                core::Time start, core::Time end,
                                                                std::chrono::seconds step) = 0;
};

// GET <base>/api/v1/query_range?query=..&start=..&end=..&step=.. with a time limit per query.
// Errors: the client's transport errors; "query_range <status text>: <body, cut at 300 bytes>"
// for a status other than 200; "query_range: ..." for an answer of another shape.
class PromRangeQuery : public RangeQuery {
 public:
  PromRangeQuery(http::HttpClient& client, std::string base_url,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
  core::Result<std::vector<Sample>> range(const core::Context& ctx, const std::string& expr,
                                          core::Time start, core::Time end,
                                          std::chrono::seconds step) override;

 private:
  http::HttpClient& client_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace metricsquery
