// SloJudge: whether the demo application meets its service-level objectives, judged from four
// instant queries to the metrics store's Prometheus query API and the set of firing alerts.
// Also the query protocol itself (mimirScalar, mimirTopInstance) for other callers.
#pragma once

#include "campaign/slo_state.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace campaign {

// The names of the currently firing alerts, distinct and in ascending byte order.
// Implemented by the alert router; must be safe to call from any thread.
class FiringSource {
 public:
  virtual ~FiringSource() = default;
  virtual std::vector<std::string> Firing() const = 0;
};

// The objectives' thresholds: latencies and the error ratio must stay strictly below theirs,
// the probe must reach its value.
inline constexpr double kProbeMin = 1.0;
inline constexpr double kLatencyMaxS = 0.5;
inline constexpr double kErrorRatioMax = 0.01;

// One objective's query as the judge sends it, under its short name, with its threshold.
struct ObjectiveQuery {
  const char* name;
  const char* expr;
  double threshold;
};
// The four objectives in evaluation order: "probe", "p95", "p95_1m", "errors".
std::span<const ObjectiveQuery> objectiveQueries();

// Keeps no state besides its settings; thread-safe.
class SloJudge {
 public:
  // mimir_url is the base of the query API (".../prometheus"); query_timeout bounds every
  // query (connection, headers and body), on top of the caller's context.
  SloJudge(http::HttpClient& client, std::string mimir_url,
           std::chrono::milliseconds query_timeout = std::chrono::seconds(15));

  // The source of firing alerts; null (the default) means nothing is firing. May be set
  // once the alert router exists, also while evaluations run.
  void setFiringSource(const FiringSource* source);

  // The value of the first sample of an instant query. NaN without an error when the store
  // answered but had no usable sample (status other than "success", no series, a short
  // sample, or the sample "NaN"). Errors: transport, time-out and cancellation errors as the
  // client gives them; "mimir <status text>: <body, cut at 300 bytes>" for a status other
  // than 200; a decoding error for an answer of another shape; a parse error for a sample
  // that is not a number.
  [[nodiscard]] core::Result<double> mimirScalar(const core::Context& ctx,
                                                 const std::string& expr) const;

  // The "instance" label of the first series of an instant query; "no instance sample for
  // <expr>" when there is no series or the label is absent or empty.
  [[nodiscard]] core::Result<std::string> mimirTopInstance(const core::Context& ctx,
                                                           const std::string& expr) const;

  // Evaluates the four objectives one query after another. Never fails: query problems are
  // recorded in the state and keep Recovered false (query errors) or leave a value absent
  // (missing data).
  SLOState evaluateSLO(const core::Context& ctx) const;

 private:
  [[nodiscard]] core::Result<std::string> query(const core::Context& ctx,
                                                const std::string& expr) const;

  http::HttpClient& client_;
  std::string mimir_url_;
  std::chrono::milliseconds query_timeout_;
  std::atomic<const FiringSource*> firing_{nullptr};
};

// expr escaped as a form-encoded query component: ASCII letters, digits and "-_.~" kept, a
// blank as "+", every other byte as "%XX" in upper-case hexadecimal.
std::string formEscape(std::string_view expr);

}  // namespace campaign
