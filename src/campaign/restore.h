// Time to restore: when the service itself was back after a fault, judged step by step from
// short-window forms of the objectives' signals over a range query, apart from the long
// look-back windows that decide recovery.
#pragma once

#include "campaign/objectives.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "metricsquery/range_query.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace campaign {

// The look-back window of the short signals unless configured otherwise. It must cover at
// least two scrapes so that rates have two samples.
inline constexpr std::chrono::seconds kDefaultRestoreWindow{30};
// The step of the range queries unless configured otherwise: the lab's scrape interval. A
// step coarser than the scrape interval blurs when the service came back.
inline constexpr std::chrono::seconds kDefaultRestoreStep{5};

// One short-window signal: its name, its range-query expression and its objective. A value
// passes by the same comparison with the threshold as the SLO judge applies to its objective.
struct RestoreSignal {
  using Pass = Comparison;
  std::string name;
  std::string expr;
  double threshold = 0;
  Pass pass = Pass::kBelow;
};

// The three signals, in this order, each over window (written in whole seconds, "[30s]"):
//   "probe":  min_over_time of the load balancer's probe, passes at >= 1
//   "p95":    95th percentile latency of the routes orders and price, passes below 0.5 s
//   "errors": share of 5xx answers of the two routes, passes below 0.01
// These are the built-in objectives' restore forms.
std::vector<RestoreSignal> restoreSignals(std::chrono::seconds window);
// The restore forms of the objectives that have one, in their order.
std::vector<RestoreSignal> restoreSignals(const Objectives& objectives,
                                          std::chrono::seconds window);

// One signal with the samples its range query returned.
struct SignalSeries {
  RestoreSignal signal;
  std::vector<metricsquery::Sample> samples;
};

// What the series show. All three times are absent when no step was impaired.
struct Restore {
  std::optional<core::Time> impaired_from;  // the first impaired step
  // The moment of restoration: the start of the window of the first step of the run of
  // healthy steps that lasts to the end (that step minus the window), but never before
  // impaired_from. Absent when the last step is impaired or unknown (not restored within the
  // observation).
  //
  // A window holds only once the bad samples have left it, so the healthy step itself comes
  // a whole window after the service was back. Its window's start is exact to a step for
  // the probe (a minimum over the window). A ratio passes once the bad answers still in the
  // window are few enough, so it can put the moment early by up to window x allowed share
  // / share of bad answers during the fault: for the 5xx ratio window x 0.01 / share of 5xx
  // answers, for the 95th percentile window x 0.05 / share of slow answers (0.3 s and 1.5 s
  // at 30 s when every answer was bad).
  std::optional<core::Time> restored_at;
  std::optional<double> ttr_s;  // restored_at - start in seconds, when both are known
  int steps = 0;                // steps from start to end
  int unknown_steps = 0;        // steps on which no signal had a value
};

// Judges every step start, start + step, ... up to end (inclusive) from the series.
//
// A sample belongs to the step nearest its time (within half a step; others are ignored). A
// missing or NaN sample says nothing about its signal at that step: NaN is what the latency
// and error ratio give when no request completed, and the error ratio has no series at all
// before the first 5xx answer. So a step is
//   impaired  when any signal with a value fails its objective (an infinity is a value);
//   healthy   when at least one signal has a value and every value passes;
//   unknown   when no signal has a value.
// An unknown step is neither: it never starts an impairment, and it does not count as healthy
// for the restored time, which is the first healthy step after the last step that was not
// healthy, less the signals' look-back window (not before the first impaired step). A dip
// that clears and comes back therefore restores at the end of the later dip.
//
// Errors: kInvalidArgument when end is before start, step is not positive or window is
// negative; kNotFound when no signal has a single value between start and end (nothing to
// judge from).
[[nodiscard]] core::Result<Restore> computeRestore(std::span<const SignalSeries> series,
                                                   core::Time start, core::Time end,
                                                   std::chrono::seconds step,
                                                   std::chrono::seconds window);

// Runs the range query of each signal (whose look-back is window) from start to end at
// step, one after the other, and computes the restore from them. start is the reference of
// ttr_s (the moment the fault could first have been live). The first failed query ends it
// with its error, prefixed with the signal's name ("p95: ..."); computeRestore's errors pass
// through.
[[nodiscard]] core::Result<Restore> measureRestore(const core::Context& ctx,
                                                   metricsquery::RangeQuery& query,
                                                   std::span<const RestoreSignal> signals,
                                                   core::Time start, core::Time end,
                                                   std::chrono::seconds step,
                                                   std::chrono::seconds window);

}  // namespace campaign
