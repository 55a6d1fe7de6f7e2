// ScenarioRunner: carries one scenario of a run through baseline, inject, observation,
// revert, clearing and verdict, writing the runner's events and the scenario's verdict.
#pragma once

#include "campaign/active_run.h"
#include "campaign/run_lease.h"
#include "campaign/runner_settings.h"
#include "campaign/slo_judge.h"
#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/time.h"
#include "effectors/step_runner.h"
#include "scenario/scenario.h"
#include "store/durable_store.h"
#include "store/store.h"

#include <functional>
#include <string>

namespace campaign {

// A run's timing values, already turned into durations.
struct ScenarioTiming {
  core::Duration baseline{0};
  core::Duration observe_max{0};
  core::Duration min_observe{0};
  bool skip_revert = false;
  bool shadow = false;  // a shadow run: judged as one whose proposals were never carried out
};

class ScenarioRunner {
 public:
  // Names the scenario being executed (with its injection time) for the other subsystems,
  // or clears that attribution when called with null.
  using Announce = std::function<void(const scenario::Scenario*, core::Time)>;
  // Told where the observation stands: when it starts and after each of the judge's checks.
  using Judged = std::function<void(const JudgeState&)>;

  // `lifetime` bounds the work that an abort must not cut (the revert step): in the service
  // it never ends; its owner ends it only when going away. Elapsed and recorded times are
  // read from the clock of `rt`, the runtime of the run's contexts, and the writes that an
  // abort must not cut run on its root. The run's own writes go through `store`'s queue.
  ScenarioRunner(const RunnerSettings& settings, store::DurableStore& store,
                 effectors::StepRunner& steps, const SloJudge& judge, Announce announce,
                 core::Context lifetime, const core::Runtime& rt);

  // Runs one scenario on the run's context ctx, phase by phase: baseline, write-ahead of the
  // injection row, inject, observe, revert, clear, restore, verdict. Returns nothing when the
  // scenario completed (also after a timeout); the inject step's error when the injection
  // failed; the cancellation error when the run was aborted in the baseline, while the
  // injection row waited for the database, during the inject step's wait or in the
  // observation; the inject limit's error when that limit cut the inject step's wait;
  // kConflict when the run was taken over by another instance (nothing more is done for it
  // here); and kUnavailable when the injection row could not be written, or a revert could
  // not succeed, within the write retry time (the fault stays recorded for recovery).
  //
  // No fault is injected before its row, with what its revert needs, is in the database.
  // Once the effector's call of the inject step succeeded, the scenario counts as injected
  // whatever follows: it is reverted, cleared and judged, the verdict marked " aborted;" when
  // the observation was cut. A failed inject call that may have taken effect (anything but a
  // failure before its request left) is reverted too before the scenario ends with its
  // error. The injection is cleared only by a revert that succeeded; a failed revert is
  // marked and tried again. Every revert and the verdict first confirm that the run is still
  // this instance's (lease). Every database write uses a context of its own, so an abort
  // never cuts it.
  [[nodiscard]] core::Status run(const core::Context& ctx, RunLease& lease,
                                 const scenario::Scenario& sc, const ScenarioTiming& timing);

  // Sets the listener of the observation's progress; call before the first run.
  void onJudged(Judged judged) { judged_ = std::move(judged); }

  // Runs sc's revert step with params (the inject step's result object) on the lifetime
  // within the revert limit, and returns the payload of its "revert" note: "phase", "result"
  // and, when it failed, "error".
  core::Json revertNote(const std::string& run_id, const scenario::Scenario& sc,
                        const core::Json& params);

  // Told when a fault goes live (the inject step starts) and when it is reverted.
  using FaultListener = std::function<void(const scenario::Scenario&, bool live)>;
  void onFault(FaultListener f) { on_fault_ = std::move(f); }

 private:
  struct Pass;

  // Each phase works on the scenario's pass; see the .cc for what each writes.
  [[nodiscard]] bool baseline(Pass& p);
  [[nodiscard]] core::Status writeAhead(Pass& p);
  [[nodiscard]] core::Status inject(Pass& p);
  void observe(Pass& p);
  void revert(Pass& p);
  // One revert attempt after confirming the lease: true when it succeeded.
  bool revertOnce(Pass& p);
  void clear(Pass& p);
  void restore(Pass& p);
  void judge(Pass& p);

  // The run was taken over: nothing more is done or recorded for it here.
  static bool lost(const Pass& p);
  void event(const Pass& p, const std::string& kind, const std::string& actor,
             const core::Json& payload);

  const RunnerSettings& settings_;
  store::DurableStore& store_;
  effectors::StepRunner& steps_;
  const SloJudge& judge_;
  Announce announce_;
  Judged judged_;
  core::Context lifetime_;
  const core::Clock& clock_;
  const core::Context root_;  // the runtime's: the context of the run's own writes
  FaultListener on_fault_;    // set before the first run
};

}  // namespace campaign
