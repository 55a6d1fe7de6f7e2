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
     &SLOState::ProbeMin3m},
    {"p95",
     R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[5m]))))",
     &SLOState::P95},
    {"p95_1m",
     R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[1m]))))",
     &SLOState::P95Now},
    {"errors",
     R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[5m])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[5m])))",
     &SLOState::ErrorRatio},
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
  const std::chrono::seconds step = std::max(restore_window_ / 6, std::chrono::seconds(1));
  return measureRestore(ctx, *range_, restoreSignals(restore_window_), start, end, step);
}

SLOState SloJudge::evaluateSLO(const core::Context& ctx) const {
  SLOState s;
  s.At = core::nowUTC();
  for (const Objective& o : kObjectives) {
    auto v = metrics_.mimirScalar(ctx, o.expr);
    if (!v) {
      s.QueryErrors.push_back(std::string(o.name) + ": " + v.error().message());
    } else if (std::isnan(*v)) {
      s.MissingData.push_back(o.name);
    } else {
      s.*(o.value) = *v;
    }
  }
  s.ProbeOK = s.ProbeMin3m.has_value() && *s.ProbeMin3m >= kProbeMin;
  s.LatencyOK = !s.P95.has_value() || *s.P95 < kLatencyMaxS;
  s.LatencyNowOK = !s.P95Now.has_value() || *s.P95Now < kLatencyMaxS;
  s.ErrorsOK = !s.ErrorRatio.has_value() || *s.ErrorRatio < kErrorRatioMax;
  if (const FiringSource* firing = firing_.load()) {
    s.AlertsFiring = firing->Firing();
  }
  s.AlertsOK = s.AlertsFiring.empty();
  s.Recovered = s.ProbeOK && s.LatencyOK && s.LatencyNowOK && s.ErrorsOK && s.AlertsOK &&
                s.QueryErrors.empty();
  return s;
}

}  // namespace campaign
