/*
 * Reduces the samples of several signals to one state per time step and derives from those states
 * when the service was impaired and when it came back. measureRestore queries each signal in turn
 * and passes the results to computeRestore, which does no I/O: it merges the samples into a state
 * vector, then scans that once. restoreSignals builds the signals from the objectives. The window
 * given there must equal the one given to the measurement, because it is subtracted from a step's
 * time.
 */
#include "campaign/restore.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace campaign {
namespace {

// In the merge a step only leaves kUnknown and never leaves kImpaired, so the order of signals and
// samples does not matter.
enum class StepState : uint8_t { kUnknown, kHealthy, kImpaired };

bool passes(const RestoreSignal& s, double v) { return campaign::passes(s.pass, s.threshold, v); }

double epochSeconds(core::Time t) { return core::seconds(t.time_since_epoch()); }

}  // namespace

std::vector<RestoreSignal> restoreSignals(std::chrono::seconds window) {
  return restoreSignals(defaultObjectives(), window);
}

std::vector<RestoreSignal> restoreSignals(const Objectives& objectives,
                                          std::chrono::seconds window) {
  std::vector<RestoreSignal> out;
  for (const Objective& o : objectives.list) {
    if (!o.restore_expr.empty()) {
      out.push_back({o.name, restoreExpr(o, window), o.threshold, o.pass});
    }
  }
  return out;
}

core::Result<Restore> computeRestore(std::span<const SignalSeries> series, core::Time start,
                                     core::Time end, std::chrono::seconds step,
                                     std::chrono::seconds window) {
  if (step.count() <= 0) {
    return core::fail(core::ErrorKind::kInvalidArgument, "restore: step must be positive");
  }
  if (window.count() < 0) {
    return core::fail(core::ErrorKind::kInvalidArgument, "restore: window is negative");
  }
  if (end < start) {
    return core::fail(core::ErrorKind::kInvalidArgument, "restore: end is before start");
  }
  // The division drops a partial step at the end: 62 s at a 5 s step gives last = 12, so 13 steps,
  // the final one at 60 s.
  const int64_t last = (end - start) / step;  // index of the last step
  const auto steps = static_cast<size_t>(last + 1);
  const double t0 = epochSeconds(start);
  const auto step_s = static_cast<double>(step.count());

  std::vector<StepState> state(steps, StepState::kUnknown);
  bool any_value = false;
  for (const SignalSeries& s : series) {
    for (const metricsquery::Sample& sample : s.samples) {
      // Skipped before any_value is set, so series holding nothing but NaN still end in kNotFound.
      if (std::isnan(sample.v)) {
        continue;
      }
      // The store may align the steps to its own grid: take the nearest step of ours.
      const double k = std::round((sample.t - t0) / step_s);
      // With start at 0 and a 5 s step, a sample at 12 s goes to k = 2, while one at 12.5 s is
      // exactly half a step off and is dropped. The range is checked on the double, before k
      // becomes an index.
      if (k < 0 || k > static_cast<double>(last) ||
          std::fabs(sample.t - (t0 + k * step_s)) >= step_s / 2) {
        continue;
      }
      any_value = true;
      StepState& st = state[static_cast<size_t>(k)];
      if (!passes(s.signal, sample.v)) {
        st = StepState::kImpaired;
      } else if (st == StepState::kUnknown) {
        st = StepState::kHealthy;
      }
    }
  }
  if (!any_value) {
    return core::fail(core::ErrorKind::kNotFound,
                      "restore: no signal has a value between the injection and the end");
  }

  Restore r;
  r.steps = static_cast<int>(steps);
  std::optional<size_t> first_impaired;
  std::optional<size_t> last_not_healthy;
  for (size_t i = 0; i < steps; ++i) {
    if (state[i] == StepState::kUnknown) {
      ++r.unknown_steps;
    }
    if (state[i] == StepState::kImpaired && !first_impaired) {
      first_impaired = i;
    }
    if (state[i] != StepState::kHealthy) {
      last_not_healthy = i;
    }
  }
  if (!first_impaired) {
    return r;
  }
  auto step_time = [&](size_t i) { return start + step * static_cast<int64_t>(i); };
  r.impaired_from = step_time(*first_impaired);
  // The last step that was not healthy is at or after the first impaired one. The healthy
  // step after it is the first whose window no longer holds the impairment: the service was
  // back at the start of that window.
  if (*last_not_healthy + 1 < steps) {
    // With start at 0, a 5 s step and a 30 s window, impairment from 20 s to 50 s makes 55 s the
    // healthy step and 25 s the restored time. Impairment at 20 s alone would give 25 - 30 = -5 s,
    // so it is raised to 20 s.
    r.restored_at = std::max(step_time(*last_not_healthy + 1) - window, *r.impaired_from);
    r.ttr_s = core::seconds(*r.restored_at - start);
  }
  return r;
}

core::Result<Restore> measureRestore(const core::Context& ctx, metricsquery::RangeQuery& query,
                                     std::span<const RestoreSignal> signals, core::Time start,
                                     core::Time end, std::chrono::seconds step,
                                     std::chrono::seconds window) {
  std::vector<SignalSeries> series;
  series.reserve(signals.size());
  for (const RestoreSignal& s : signals) {
    auto samples = query.range(ctx, s.expr, start, end, step);
    if (!samples) {
      return std::unexpected(core::Error::wrap(s.name, std::move(samples).error()));
    }
    series.push_back({s, std::move(*samples)});
  }
  return computeRestore(series, start, end, step, window);
}

}  // namespace campaign
