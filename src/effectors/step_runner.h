// StepRunner: carries out one inject or revert step of a scenario and returns the result
// object that records what was done.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "effectors/cluster_ops.h"
#include "effectors/command_runner.h"
#include "effectors/compute_ops.h"
#include "effectors/output_limit.h"
#include "effectors/psql_exec.h"
#include "effectors/step_settings.h"
#include "scenario/scenario.h"

#include <optional>
#include <string>

namespace effectors {

// A step's result object (always present, keys in byte order) and how the step ended. When
// the step itself failed the object carries the error text under "error"; a wait cut by the
// end of the context leaves the object without it.
//
// nothing_sent is true only for a failure raised before any request left the service (an
// unknown method, and whatever the effector reports as failed before sending: an op, manifest
// or name that does not validate, a missing setting, credentials that cannot be read, an
// instance reference that does not resolve): such a step cannot have changed anything. Every
// other failure, a call cut by the end of its context included, may have taken effect.
struct StepOutcome {
  core::Json result;
  core::Status status;
  bool nothing_sent = false;
};

// Stateless between calls; thread-safe as far as the backends are.
class StepRunner {
 public:
  // rt must outlive the runner.
  StepRunner(const core::Runtime& rt, StepSettings settings, CommandRunner& ssh,
             ClusterOps& cluster, ComputeOps& compute);

  // Dispatches st on its method ("none", "ssh", "psql", "chaos", "chaos_delete", "gcloud",
  // "kubectl_scale"), then waits st.WaitS seconds unless the step failed. ctx bounds the
  // step and its wait. prev is the inject step's result object when running a revert step.
  StepOutcome runStep(const core::Context& ctx, const scenario::Scenario& sc,
                      const scenario::Step& st, const std::string& run_id,
                      const std::optional<core::Json>& prev);

  // What a revert of the step needs that is known before it runs, written with its injection
  // row ahead of the fault: {"method"} and, for a chaos step, the reference of the object it
  // will create (a manifest that does not read adds nothing here; the step fails on it later
  // before sending anything).
  core::Json plan(const core::Context& ctx, const scenario::Scenario& sc, const scenario::Step& st,
                  const std::string& run_id) const;

  // psqlExec with this runner's settings and instance resolution.
  QueryOutput psqlExec(const core::Context& ctx, const std::string& host,
                       const std::string& database, const std::string& sql);

 private:
  const core::Runtime& rt_;
  StepSettings settings_;
  CommandRunner& ssh_;
  ClusterOps& cluster_;
  ComputeOps& compute_;
};

// The name of the fault object a chaos step creates: the scenario id in lower case, "-", and
// the last six characters of the run id.
std::string chaosObjectName(const std::string& scenario_id, const std::string& run_id);

}  // namespace effectors
