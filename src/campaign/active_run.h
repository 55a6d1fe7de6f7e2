// ActiveRun: the executing run as other subsystems see it, apart from the run manager that
// hands out its snapshots.
#pragma once

#include "campaign/slo_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/time.h"
#include "scenario/scenario.h"

#include <optional>
#include <string>
#include <vector>

namespace campaign {

// Where the observation of the scenario being executed stands: its bounds from the
// injection, and the judge's latest check (absent before the first one).
struct JudgeState {
  core::Time t_inject{};       // when the inject step returned: the observation's T+0
  core::Time observe_until{};  // the observation ends at the first check past it
  core::Time recover_from{};   // recovery is not declared before then
  std::optional<SLOState> last;
};

// The executing run as other subsystems see it. Field names are also its JSON keys.
struct ActiveRun {
  std::string run_id;
  std::string campaign;
  std::string model;  // possibly empty
  // Delay of automatic approval; zero when auto-approval is off for this run.
  core::Duration auto_approve_after{0};
  // A shadow run: nothing proposed during it, nor any runbook action, is carried out.
  bool shadow = false;
  // The scenario being executed; empty/null/absent between scenarios. The scenario lives in
  // the manager's scenario map, which outlives every snapshot.
  std::string scenario_id;
  const scenario::Scenario* scenario = nullptr;
  std::optional<core::Time> t_inject;
  // The run's scenarios in order, as requested.
  std::vector<std::string> scenario_ids;
  // Where the latest observation stands; replaced when the next one starts.
  std::optional<JudgeState> judge;
};

// Keys "RunID", "Campaign", "Model", "AutoApproveAfter" (integer nanoseconds), "Shadow",
// "ScenarioID", "Scenario" (the scenario's JSON form, or null), "TInject" (the zero timestamp
// between scenarios), "ScenarioIDs", and "Judge" (null, or an object with "Last": the judge's
// latest check in its event form or null, "ObserveUntil", "RecoverFrom" and "TInject"), in
// that order.
core::Json toJSON(const ActiveRun& a);

}  // namespace campaign
