// SloJudge: whether the demo application meets its service-level objectives, judged from instant
// queries to the metrics store's Prometheus query API and the set of firing alerts.
// The query protocol itself lives in metricsquery.
#pragma once

#include "campaign/objectives.h"
#include "campaign/restore.h"
#include "campaign/slo_state.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"
#include "metricsquery/metrics_query.h"
#include "metricsquery/prometheus_client.h"
#include "metricsquery/range_query.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace campaign {

// The names of the currently firing alerts, distinct and in ascending byte order.
// Implemented by the alert router; must be safe to call from any thread.
class FiringSource {
 public:
  virtual ~FiringSource() = default;
  virtual std::vector<std::string> firing() const = 0;
};

// The objectives' thresholds: latencies and the error ratio must stay strictly below theirs,
// the probe must reach its value.
inline constexpr double kProbeMin = 1.0;
inline constexpr double kLatencyMaxS = 0.5;
inline constexpr double kErrorRatioMax = 0.01;

// One built-in objective's query, under its short name, with its threshold.
struct ObjectiveQuery {
  const char* name;
  const char* expr;
  double threshold;
};
// The four built-in objectives in evaluation order: "probe", "p95", "p95_1m", "errors".
std::span<const ObjectiveQuery> objectiveQueries();

// Keeps no state besides its settings; thread-safe.
class SloJudge {
 public:
  // Queries through metrics, which must outlive the judge.
  explicit SloJudge(const metricsquery::MetricsQuery& metrics);
  // Queries through a Prometheus client of its own: mimir_url is the base of the query API
  // (".../prometheus"); query_timeout bounds every query on top of the caller's context.
  SloJudge(http::HttpClient& client, std::string mimir_url,
           std::chrono::milliseconds query_timeout = std::chrono::seconds(15));
  ~SloJudge() = default;
  SloJudge(const SloJudge&) = delete;
  SloJudge& operator=(const SloJudge&) = delete;

  // The source of firing alerts; null (the default) means nothing is firing. May be set
  // once the alert router exists, also while evaluations run.
  void setFiringSource(const FiringSource* source);

  // The objectives to judge: the built-in set unless replaced. Set once before runs start.
  void setObjectives(Objectives objectives);
  const Objectives& objectives() const { return objectives_; }

  // Evaluates the objectives one query after another; the state is stamped `at` (the
  // caller's wall time when it starts). Never fails: query problems are recorded in the
  // state and keep Recovered false (query errors) or leave a value absent (missing data).
  // Recovery needs the objectives named in needed (a scenario's recovery_objectives), every
  // one when it is empty; all are evaluated and reported.
  SLOState evaluateSLO(const core::Context& ctx, core::Time at,
                       std::span<const std::string> needed = {}) const;

  // The source of the range queries that measure the time to restore, and the look-back
  // window of the short signals; the queries' step is window / 6 (at least a second), wider
  // when the span would need more points than a range query may return. Null
  // (the default) means nothing is measured. Set once before runs start; the source must
  // outlive the judge and be safe to call from any thread.
  void setRangeSource(metricsquery::RangeQuery* source,
                      std::chrono::seconds window = kDefaultRestoreWindow);

  // The restore of the short signals of the needed objectives (every one when needed is
  // empty) from start to end (see measureRestore); nothing when no range source is set or
  // none of them has a short signal.
  std::optional<core::Result<Restore>> restore(const core::Context& ctx, core::Time start,
                                               core::Time end,
                                               std::span<const std::string> needed = {}) const;

 private:
  std::optional<metricsquery::PrometheusClient> own_;  // set by the second constructor
  const metricsquery::MetricsQuery& metrics_;
  std::atomic<const FiringSource*> firing_{nullptr};
  metricsquery::RangeQuery* range_ = nullptr;
  std::chrono::seconds restore_window_ = kDefaultRestoreWindow;
  Objectives objectives_ = defaultObjectives();
};

}  // namespace campaign
