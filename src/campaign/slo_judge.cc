/*
 * Turns metric queries into a decision on whether a system has recovered. An evaluation runs one
 * instant query per objective, checks each value, and combines the outcome with the firing alerts
 * into one state. The time to restore takes a separate path, through range queries over a given
 * span. Both paths read the settings without a lock, so objectives and range source must be in
 * place first; only the alert source is atomic.
 */
#include "campaign/slo_judge.h"

#include "core/time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace campaign {
namespace {

// The entries borrow the characters of the default objectives' strings, so they stay valid only
// while that list lives unchanged.
std::vector<ObjectiveQuery> makeQueries() {
  std::vector<ObjectiveQuery> out;
  for (const Objective& o : defaultObjectives().list) {
    out.push_back({o.name.c_str(), o.expr.c_str(), o.threshold});
  }
  return out;
}

}  // namespace

std::span<const ObjectiveQuery> objectiveQueries() {
  // Built once on first use and never freed, so the returned span stays valid through static
  // destruction.
  static const auto* queries = new std::vector<ObjectiveQuery>(makeQueries());
  return *queries;
}

SloJudge::SloJudge(const metricsquery::MetricsQuery& metrics) : metrics_(metrics) {}

// own_ is declared before metrics_, so the client exists when the reference binds to it.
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
                                                       core::Time end,
                                                       std::span<const std::string> needed) const {
  if (range_ == nullptr) {
    return std::nullopt;
  }
  std::vector<RestoreSignal> signals = restoreSignals(objectives_, restore_window_);
  std::erase_if(signals, [&](const RestoreSignal& s) { return !campaign::needed(needed, s.name); });
  if (signals.empty()) {
    return std::nullopt;
  }
  // Whole-second division: a 60 s window asks for a 10 s step, while a 3 s window gives 0 and is
  // raised to 1 s.
  const std::chrono::seconds step = metricsquery::fitRangeStep(
      start, end, std::max(restore_window_ / 6, std::chrono::seconds(1)));
  return measureRestore(ctx, *range_, signals, start, end, step, restore_window_);
}

SLOState SloJudge::evaluateSLO(const core::Context& ctx, core::Time at,
                               std::span<const std::string> needed) const {
  SLOState s;
  s.at = at;
  const std::vector<Objective>& list = objectives_.list;
  std::vector<std::optional<double>> values(list.size());
  bool failed_query = false;  // of an objective recovery needs
  for (size_t i = 0; i < list.size(); ++i) {
    auto v = metrics_.mimirScalar(ctx, list[i].expr);
    if (!v) {
      s.query_errors.push_back(list[i].name + ": " + v.error().message());
      // A failed query of an objective that recovery does not need is reported but does not block
      // recovery.
      failed_query = failed_query || campaign::needed(needed, list[i].name);
    } else if (std::isnan(*v)) {
      s.missing_data.push_back(list[i].name);
    } else {
      values[i] = *v;
    }
  }
  bool all_pass = true;
  for (size_t i = 0; i < list.size(); ++i) {
    const bool pass = passes(list[i], values[i]);
    // With needed = {"errors"}, a failing "p95" leaves all_pass true; a failing "errors" clears
    // it.
    all_pass = all_pass && (pass || !campaign::needed(needed, list[i].name));
    if (!objectives_.builtin()) {
      s.objectives.push_back({list[i].name, values[i], pass});
    }
  }
  s.from_file = !objectives_.builtin();
  // These fields are filled by position, so reordering the built-in list would put values under
  // the wrong names.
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
  }
  s.recovery_needs.assign(needed.begin(), needed.end());
  // Loaded once, so the null check and the call see the same source.
  if (const FiringSource* firing = firing_.load()) {
    s.alerts_firing = firing->firing();
  }
  s.alerts_ok = s.alerts_firing.empty();
  s.recovered = all_pass && s.alerts_ok && !failed_query;
  return s;
}

}  // namespace campaign
