// Verdicts: a scenario's outcome computed from its entries in the event log, and the scoring
// of a diagnosis label against the ground truth.
#pragma once

#include "campaign/slo_state.h"
#include "core/context.h"
#include "core/time.h"
#include "scenario/scenario.h"
#include "store/store.h"

#include <optional>
#include <string>
#include <vector>

namespace campaign {

// Whether any of subs occurs in s (case-sensitive substring), tested in list order.
bool contains(std::string_view s, const std::vector<std::string_view>& subs);

// The class of a root-cause label: "network", "compute", "db", "config", or "" when none of
// the keywords occurs. The first class (in that order) with a matching keyword wins.
std::string category(std::string_view label);

// 0, 0.5 or 1: an empty or "unknown" label scores 0, the exact label 1, a different label of
// the same (non-empty) category 0.5, anything else 0.
double scoreDiagnosis(std::string_view got, std::string_view want);

// When the inject step ran. Its return is the reference of MTTD and MTTR; its start, the
// earliest moment the fault could have been live, bounds which alert instances can be the
// fault's effect (a step may wait for minutes before it returns).
struct InjectTimes {
  core::Time started;
  core::Time returned;
};

// The verdict of a scenario from its events (in time-stamp order, ties by id). t_recover is
// absent when the objectives did not recover in the window or the run was aborted; last is
// the last evaluation (the default record when none happened). In a shadow run nothing the
// AI proposed was carried out, so its diagnoses do not make the recovery layer 2: the layer
// is 3 when people acted, else 1. Actions recorded as not executed count in no run.
store::Verdict verdictFromEvents(const std::vector<store::EventRow>& events,
                                 const std::string& run_id, const scenario::Scenario& sc,
                                 const InjectTimes& inject,
                                 const std::optional<core::Time>& t_recover, const SLOState& last,
                                 bool shadow = false);

// verdictFromEvents over the scenario's events read from the store. A read that fails for
// want of the database (store::retryable) is tried again, with the write queue's backoff,
// until retry_for has passed since the first attempt; ctx must then have a clock that can
// time (a runtime's root), and its end stops the retrying. Fails with the last read's error
// when the events could not be read: a verdict of a partial or empty log would be false.
[[nodiscard]] core::Result<store::Verdict> buildVerdict(
    const core::Context& ctx, store::Store& st, const std::string& run_id,
    const scenario::Scenario& sc, const InjectTimes& inject,
    const std::optional<core::Time>& t_recover, const SLOState& last,
    core::Duration retry_for = core::Duration::zero(), bool shadow = false);

}  // namespace campaign
