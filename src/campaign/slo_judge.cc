#include "campaign/slo_judge.h"

#include "core/time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace campaign {
namespace {

std::vector<ObjectiveQuery> makeQueries() {
  std::vector<ObjectiveQuery> out;
  for (const Objective& o : defaultObjectives().list) {
    out.push_back({o.name.c_str(), o.expr.c_str(), o.threshold});
  }
  return out;
}

}  // namespace

std::span<const ObjectiveQuery> objectiveQueries() {
  static const auto* queries = new std::vector<ObjectiveQuery>(makeQueries());
  return *queries;
}

SloJudge::SloJudge(const metricsquery::MetricsQuery& metrics) : metrics_(metrics) {}

SloJudge::SloJudge(http::HttpClient& client, std::string mimir_url,
                   std::chrono::milliseconds query_timeout)
    : own_(std::in_place, client, std::move(mimir_url), query_timeout), metrics_(*own_) {}

void SloJudge::setFiringSource(const FiringSource* source) { firing_.store(source); }

void SloJudge::setObjectives(Objectives objectives) { objectives_ = std::move(objectives); }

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
  return measureRestore(ctx, *range_, restoreSignals(objectives_, restore_window_), start, end,
                        step, restore_window_);
}

SLOState SloJudge::evaluateSLO(const core::Context& ctx, core::Time at) const {
  SLOState s;
  s.at = at;
  const std::vector<Objective>& list = objectives_.list;
  std::vector<std::optional<double>> values(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto v = metrics_.mimirScalar(ctx, list[i].expr);
    if (!v) {
      s.query_errors.push_back(list[i].name + ": " + v.error().message());
    } else if (std::isnan(*v)) {
      s.missing_data.push_back(list[i].name);
    } else {
      values[i] = *v;
    }
  }
  bool all_pass = true;
  if (objectives_.builtin()) {
    // The built-in set, in its order: probe, p95, p95_1m, errors.
    s.probe_min3m = values[0];
    s.p95 = values[1];
    s.p95_now = values[2];
    s.error_ratio = values[3];
    s.probe_ok = passes(list[0], values[0]);
    s.latency_ok = passes(list[1], values[1]);
    s.latency_now_ok = passes(list[2], values[2]);
    s.errors_ok = passes(list[3], values[3]);
    all_pass = s.probe_ok && s.latency_ok && s.latency_now_ok && s.errors_ok;
  } else {
    s.from_file = true;
    for (size_t i = 0; i < list.size(); ++i) {
      const bool pass = passes(list[i], values[i]);
      s.objectives.push_back({list[i].name, values[i], pass});
      all_pass = all_pass && pass;
    }
  }
  if (const FiringSource* firing = firing_.load()) {
    s.alerts_firing = firing->firing();
  }
  s.alerts_ok = s.alerts_firing.empty();
  s.recovered = all_pass && s.alerts_ok && s.query_errors.empty();
  return s;
}

}  // namespace campaign
