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

// The verdict of a scenario from its events (in time-stamp order, ties by id). t_recover is
// absent when the objectives did not recover in the window or the run was aborted; last is
// the last evaluation (the default record when none happened).
store::Verdict verdictFromEvents(const std::vector<store::EventRow>& events,
                                 const std::string& run_id, const scenario::Scenario& sc,
                                 core::Time t_inject, const std::optional<core::Time>& t_recover,
                                 const SLOState& last);

// verdictFromEvents over the scenario's events read from the store. Never fails: a failed
// query gives the verdict of an empty log.
store::Verdict buildVerdict(const core::Context& ctx, store::Store& st, const std::string& run_id,
                            const scenario::Scenario& sc, core::Time t_inject,
                            const std::optional<core::Time>& t_recover, const SLOState& last);

}  // namespace campaign
