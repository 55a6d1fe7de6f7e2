// ActiveRun: the executing run as other subsystems see it, apart from the run manager that
// hands out its snapshots.
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/time.h"
#include "scenario/scenario.h"

#include <optional>
#include <string>

namespace campaign {

// The executing run as other subsystems see it. Field names are also its JSON keys.
struct ActiveRun {
  std::string run_id;
  std::string campaign;
  std::string model;  // possibly empty
  // Delay of automatic approval; zero when auto-approval is off for this run.
  core::Duration auto_approve_after{0};
  // The scenario being executed; empty/null/absent between scenarios. The scenario lives in
  // the manager's scenario map, which outlives every snapshot.
  std::string scenario_id;
  const scenario::Scenario* scenario = nullptr;
  std::optional<core::Time> t_inject;
};

// Keys "RunID", "Campaign", "Model", "AutoApproveAfter" (integer nanoseconds), "ScenarioID",
// "Scenario" (the scenario's JSON form, or null), "TInject" (the zero timestamp between
// scenarios), in that order.
core::Json toJSON(const ActiveRun& a);

}  // namespace campaign
