#include "campaign/slo_judge.h"

#include "core/time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace campaign {
namespace {

struct Objective {
  const char* name;
  const char* expr;
  std::optional<double> SLOState::* value;
};

constexpr Objective kObjectives[] = {
    {"probe", R"(min_over_time(probe_success{job="blackbox",target="alb"}[3m]))",
     &SLOState::probe_min3m},
    {"p95",
     R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[5m]))))",
     &SLOState::p95},
    {"p95_1m",
     R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[1m]))))",
     &SLOState::p95_now},
    {"errors",
     R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[5m])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[5m])))",
     &SLOState::error_ratio},
};

constexpr ObjectiveQuery kQueries[] = {
    {kObjectives[0].name, kObjectives[0].expr, kProbeMin},
    {kObjectives[1].name, kObjectives[1].expr, kLatencyMaxS},
    {kObjectives[2].name, kObjectives[2].expr, kLatencyMaxS},
    {kObjectives[3].name, kObjectives[3].expr, kErrorRatioMax},
};

}  // namespace

std::span<const ObjectiveQuery> objectiveQueries() { return kQueries; }

SloJudge::SloJudge(const metricsquery::MetricsQuery& metrics) : metrics_(metrics) {}

SloJudge::SloJudge(http::HttpClient& client, std::string mimir_url,
                   std::chrono::milliseconds query_timeout)
    : own_(std::in_place, client, std::move(mimir_url), query_timeout), metrics_(*own_) {}

void SloJudge::setFiringSource(const FiringSource* source) { firing_.store(source); }

void SloJudge::setRangeSource(metricsquery::RangeQuery* source, std::chrono::seconds window) {
  range_ = source;
  restore_window_ = window;
}

std::optional<core::Result<Restore>> SloJudge::restore(const core::Context& ctx, core::Time start,
                                                       core::Time end) const {
  if (range_ == nullptr) {
    return std::nullopt;
  }
  const std::chrono::seconds step = metricsquery::fitRangeStep(
      start, end, std::max(restore_window_ / 6, std::chrono::seconds(1)));
  return measureRestore(ctx, *range_, restoreSignals(restore_window_), start, end, step,
                        restore_window_);
}

SLOState SloJudge::evaluateSLO(const core::Context& ctx) const {
  SLOState s;
  s.at = core::nowUTC();
  for (const Objective& o : kObjectives) {
    auto v = metrics_.mimirScalar(ctx, o.expr);
    if (!v) {
      s.query_errors.push_back(std::string(o.name) + ": " + v.error().message());
    } else if (std::isnan(*v)) {
      s.missing_data.push_back(o.name);
    } else {
      s.*(o.value) = *v;
    }
  }
  s.probe_ok = s.probe_min3m.has_value() && *s.probe_min3m >= kProbeMin;
  s.latency_ok = !s.p95.has_value() || *s.p95 < kLatencyMaxS;
  s.latency_now_ok = !s.p95_now.has_value() || *s.p95_now < kLatencyMaxS;
  s.errors_ok = !s.error_ratio.has_value() || *s.error_ratio < kErrorRatioMax;
  if (const FiringSource* firing = firing_.load()) {
    s.alerts_firing = firing->firing();
  }
  s.alerts_ok = s.alerts_firing.empty();
  s.recovered = s.probe_ok && s.latency_ok && s.latency_now_ok && s.errors_ok && s.alerts_ok &&
                s.query_errors.empty();
  return s;
}

}  // namespace campaign
