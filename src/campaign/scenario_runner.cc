#include "campaign/scenario_runner.h"

#include "campaign/verdict.h"
#include "core/json.h"
#include "core/log.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace campaign {
namespace {

// Limit of the range queries that measure the time to restore, all together.
constexpr std::chrono::seconds kRestoreTimeout{30};

// Clears the run's scenario attribution on every way out of a scenario.
class AnnounceGuard {
 public:
  explicit AnnounceGuard(const ScenarioRunner::Announce& announce) : announce_(announce) {}
  ~AnnounceGuard() { announce_(nullptr, core::Time{}); }
  AnnounceGuard(const AnnounceGuard&) = delete;
  AnnounceGuard& operator=(const AnnounceGuard&) = delete;

 private:
  const ScenarioRunner::Announce& announce_;
};

}  // namespace

ScenarioRunner::ScenarioRunner(const RunnerSettings& settings, store::DurableStore& store,
                               effectors::StepRunner& steps, const SloJudge& judge,
                               Announce announce, core::Context lifetime, const core::Runtime& rt)
    : settings_(settings),
      store_(store),
      steps_(steps),
      judge_(judge),
      announce_(std::move(announce)),
      lifetime_(std::move(lifetime)),
      clock_(rt.clock()),
      root_(rt.background()) {}

// One scenario going through its phases: what each phase leaves for the next.
struct ScenarioRunner::Pass {
  const core::Context& ctx;  // the run's
  RunLease& lease;
  const std::string& run_id;
  const scenario::Scenario& sc;
  const ScenarioTiming& timing;

  core::Json planned{};               // what the revert needs, written ahead with the row
  effectors::StepOutcome injected{};  // the inject step's result object and outcome
  int64_t injection = 0;              // the write queue's handle of its row
  bool reverted = false;              // a revert succeeded (or there was none to make)
  // The run was taken over by another instance, or its hold could not be confirmed before
  // an act: nothing more is done for it here, and the injection stays for recovery.
  std::optional<core::Error> stopped{};
  core::Time t_inject_started{};  // when the inject step was called
  core::Time t_inject{};          // when it returned
  core::SteadyTime t_inject_steady{};
  SLOState last{};  // the last evaluation that the run's end did not cut
  std::optional<core::Time> t_recover{};
  // When the observation ended with its recovered or timeout event; absent when it was cut.
  std::optional<core::Time> t_observed{};
  std::optional<Restore> restored{};  // the time to restore, when it was measured
  // Why the scenario was cut short after the injection: the run's abort, or the inject
  // step's limit ending its wait.
  std::optional<core::Error> cut{};
};

bool ScenarioRunner::lost(const Pass& p) {
  return p.stopped && p.stopped->is(core::ErrorKind::kConflict);
}

void ScenarioRunner::event(const Pass& p, const std::string& kind, const std::string& actor,
                           const core::Json& payload) {
  store_.event(root_, p.run_id, p.sc.id, kind, actor, payload);
}

core::Status ScenarioRunner::run(const core::Context& ctx, RunLease& lease,
                                 const scenario::Scenario& sc, const ScenarioTiming& timing) {
  Pass p{.ctx = ctx, .lease = lease, .run_id = lease.runID(), .sc = sc, .timing = timing};
  if (!baseline(p)) {
    return std::unexpected(ctx.err());
  }
  RETURN_IF_ERROR(writeAhead(p));
  // Alerts, proposals and actions that arrive from here on belong to this scenario.
  announce_(&sc, clock_.wallNow());
  AnnounceGuard clear_attribution(announce_);

  RETURN_IF_ERROR(inject(p));
  if (!p.cut) {
    observe(p);
  }
  revert(p);
  clear(p);
  if (lost(p)) {
    return std::unexpected(*p.stopped);
  }
  restore(p);
  judge(p);
  if (p.stopped) {
    return std::unexpected(*p.stopped);
  }
  if (p.cut) {
    return std::unexpected(*p.cut);
  }
  return {};
}

// Baseline: a note, then the wait. False when the run was aborted during it.
bool ScenarioRunner::baseline(Pass& p) {
  event(p, "note", "runner",
        core::jsonMap({{"phase", "baseline"}, {"seconds", core::seconds(p.timing.baseline)}}));
  return core::sleepCtx(p.ctx, p.timing.baseline);
}

// Inject: the inject step within its limit, and its injection row. When the effector's call
// failed, a note with the error, the revert and clear of a call that may have taken effect,
// and the verdict "injection failed: ..." end the scenario with that error. When the call
// succeeded and only the step's wait was cut, the scenario is injected and cut.
// Write-ahead: the injection row, with what the revert needs, is in the database before the
// fault, so that a fault whose step is cut by the end of the process, or whose instance is
// gone, is still found and reverted; the step's result and the injection time complete it
// once the step has returned. While the database cannot take the row, the run waits here,
// before any fault; an abort, the write retry time or the loss of the run ends the scenario
// with nothing injected.
core::Status ScenarioRunner::writeAhead(Pass& p) {
  const std::string& method = p.sc.inject.method;
  p.planned = steps_.plan(p.ctx, p.sc, p.sc.inject, p.run_id);
  auto row = p.lease.writeInjection(p.ctx, p.sc.id, method, p.planned);
  if (!row) {
    if (!row.error().is(core::ErrorKind::kConflict)) {
      event(p, "note", "runner",
            core::jsonMap(
                {{"phase", "inject"}, {"error", "not injected: " + row.error().message()}}));
    }
    return std::unexpected(std::move(row).error());
  }
  p.injection = store_.adoptInjection(*row);
  return {};
}

core::Status ScenarioRunner::inject(Pass& p) {
  p.t_inject_started = clock_.wallNow();
  if (on_fault_) {
    on_fault_(p.sc, true);
  }
  {
    core::Context step_ctx = p.ctx.withTimeout(settings_.inject_timeout);
    p.injected = steps_.runStep(step_ctx, p.sc, p.sc.inject, p.run_id, std::nullopt);
    step_ctx.cancel();  // releases the deadline's timer
  }
  p.t_inject = clock_.wallNow();
  p.t_inject_steady = clock_.now();
  if (p.injection != 0) {
    if (auto st = store_.setInjectionParams(root_, p.injection, p.injected.result); !st) {
      core::logf("injection params: {}", st.error().message());
    }
  }

  const core::Status& st = p.injected.status;
  // The step runner marks a failed call with "error"; a cut wait leaves the object without.
  if (!st && p.injected.result.contains("error")) {
    const std::string& text = st.error().message();
    event(p, "note", "runner", core::jsonMap({{"phase", "inject"}, {"error", text}}));
    // Unless the call failed before anything left the service, the fault may be live (the
    // call was cut after its request went out, or the target accepted it and a later wait
    // failed): it is reverted and cleared as after an abort. Nothing was sent: nothing to
    // revert, and the row is cleared.
    if (p.injected.nothing_sent) {
      p.reverted = true;
    } else {
      revert(p);
    }
    clear(p);
    if (lost(p)) {
      return std::unexpected(*p.stopped);
    }
    store::Verdict v;
    v.run_id = p.run_id;
    v.scenario_id = p.sc.id;
    v.notes = "injection failed: " + text;
    if (auto vst = store_.insertVerdict(root_, v); !vst) {
      core::logf("verdict insert: {}", vst.error().message());
    }
    // A fault that could not be reverted stops the run; otherwise the next scenario goes on.
    return std::unexpected(p.stopped ? *p.stopped : st.error());
  }
  if (!st) {
    p.cut = p.ctx.done() ? p.ctx.err() : core::Error::wrap("inject step wait", st.error());
  }

  announce_(&p.sc, p.t_inject);
  core::Json note = core::jsonMap({{"phase", "inject"},
                                   {"t_inject", core::formatTime(p.t_inject)},
                                   {"started_at", core::formatTime(p.t_inject_started)},
                                   {"returned_at", core::formatTime(p.t_inject)},
                                   {"params", p.injected.result}});
  if (const auto& f = p.lease.fence()) {
    note["instance"] = f->owner;
    note["epoch"] = f->epoch;
  }
  event(p, "note", "runner", core::sortKeys(note));
  return {};
}

// Observe: an evaluation every judge_every until the objectives have recovered (after the
// minimum observation) or the window has passed, each ending with its event. Elapsed time
// is measured on the steady clock, so a wall-clock step cannot end or stretch the window;
// the recorded times stay UTC. The run's abort ends it without an event, also when it
// lands during an evaluation, whose result is then dropped.
void ScenarioRunner::observe(Pass& p) {
  JudgeState state{.t_inject = p.t_inject,
                   .observe_until = p.t_inject + p.timing.observe_max,
                   .recover_from = p.t_inject + p.timing.min_observe,
                   .last = std::nullopt};
  if (judged_) {
    judged_(state);
  }
  while (true) {
    if (!core::sleepCtx(p.ctx, settings_.judge_every)) {
      p.cut = p.ctx.err();
      return;
    }
    SLOState now = judge_.evaluateSLO(p.ctx, clock_.wallNow(), p.sc.recovery_objectives);
    if (p.ctx.done()) {
      p.cut = p.ctx.err();
      return;
    }
    p.last = std::move(now);
    if (judged_) {
      state.last = p.last;
      judged_(state);
    }
    const core::Duration elapsed = clock_.now() - p.t_inject_steady;
    if (p.last.recovered && elapsed >= p.timing.min_observe) {
      p.t_recover = clock_.wallNow();
      p.t_observed = p.t_recover;
      event(p, "recovered", "judge", toJSON(p.last));
      return;
    }
    if (elapsed > p.timing.observe_max) {
      p.t_observed = clock_.wallNow();
      event(p, "timeout", "judge", toJSON(p.last));
      return;
    }
  }
}

// Revert, also after an abort: the fault must not stay in the platform. Each attempt first
// confirms that the run is still this instance's; a failed attempt is recorded on the
// injection and tried again with backoff (doubling up to a minute) until one succeeds, the
// run is aborted or the write retry time has passed; what is left stays recorded, not
// cleared, and recovery tries again.
void ScenarioRunner::revert(Pass& p) {
  if (p.timing.skip_revert || p.sc.revert.method == "none") {
    p.reverted = true;
    return;
  }
  const core::SteadyTime give_up = clock_.now() + settings_.write_retry_for;
  core::Duration backoff = std::chrono::seconds(1);
  while (!revertOnce(p) && !p.stopped) {
    const core::SteadyTime now = clock_.now();
    if (now >= give_up || p.ctx.done()) {
      core::logf(
          "run {}: the fault of scenario {} could not be reverted; it stays recorded "
          "and is tried again by recovery",
          p.run_id, p.sc.id);
      if (!p.ctx.done()) {
        p.stopped = core::Error(core::ErrorKind::kUnavailable,
                                "the fault of scenario " + p.sc.id + " could not be reverted");
      }
      return;
    }
    if (!core::sleepCtx(p.ctx, std::min<core::Duration>(backoff, give_up - now))) {
      // Aborted while waiting: recovery tries again once the run has ended.
      core::logf(
          "run {}: the fault of scenario {} could not be reverted; it stays recorded "
          "and is tried again by recovery",
          p.run_id, p.sc.id);
      return;
    }
    backoff = std::min<core::Duration>(backoff * 2, std::chrono::minutes(1));
  }
}

bool ScenarioRunner::revertOnce(Pass& p) {
  // Not on the run's context: an abort must not stop the revert, only the loss of the run
  // or the write retry time.
  core::Context confirm_ctx = lifetime_.withTimeout(settings_.write_retry_for);
  const bool held = p.lease.confirm(confirm_ctx);
  confirm_ctx.cancel();
  if (!held) {
    p.stopped =
        p.lease.lost()
            ? core::Error(core::ErrorKind::kConflict, "the run was taken over by another instance")
            : core::Error(core::ErrorKind::kUnavailable,
                          "the run's hold could not be confirmed before its revert");
    core::logf("run {}: scenario {} not reverted here: {}", p.run_id, p.sc.id,
               p.stopped->message());
    return false;
  }
  core::Json note = revertNote(p.run_id, p.sc, p.injected.result);
  if (const auto& f = p.lease.fence()) {
    note["instance"] = f->owner;
    note["epoch"] = f->epoch;
  }
  const bool ok = !note.contains("error");
  if (!ok && p.injection != 0) {
    (void)store_.markRevertFailed(root_, p.injection, note["error"].get<std::string>());
  }
  event(p, "note", "runner", core::sortKeys(note));
  p.reverted = ok;
  return ok;
}

// The step runs on the lifetime, which an abort does not end, within the revert limit.
core::Json ScenarioRunner::revertNote(const std::string& run_id, const scenario::Scenario& sc,
                                      const core::Json& params) {
  core::Context revert_ctx = lifetime_.withTimeout(settings_.revert_timeout);
  effectors::StepOutcome revert = steps_.runStep(revert_ctx, sc, sc.revert, run_id, params);
  revert_ctx.cancel();
  if (revert.status) {
    return core::jsonMap({{"phase", "revert"}, {"result", revert.result}});
  }
  return core::jsonMap(
      {{"phase", "revert"}, {"error", revert.status.error().message()}, {"result", revert.result}});
}

// Clear: the injection row's clear time, once its fault is known reverted.
void ScenarioRunner::clear(Pass& p) {
  if (!p.reverted) {
    return;
  }
  if (on_fault_) {
    on_fault_(p.sc, false);
  }
  if (p.injection != 0) {
    if (auto st = store_.clearInjection(root_, p.injection); !st) {
      core::logf("injection clear: {}", st.error().message());
    }
  }
}

// Restore: once the observation ended, the short signals from the start of the inject step
// (the earliest moment the fault could have been live) to the end of the observation. A
// failed measurement, and an impairment that lasted to the end, leave a note.
void ScenarioRunner::restore(Pass& p) {
  if (!p.t_observed) {
    return;
  }
  core::Context ctx = lifetime_.withTimeout(kRestoreTimeout);
  auto r = judge_.restore(ctx, p.t_inject_started, *p.t_observed, p.sc.recovery_objectives);
  ctx.cancel();  // releases the deadline's timer
  if (!r) {
    return;
  }
  if (!*r) {
    event(p, "note", "runner",
          core::jsonMap({{"phase", "restore"}, {"error", r->error().message()}}));
    return;
  }
  p.restored = **r;
  if (p.restored->impaired_from && !p.restored->restored_at) {
    event(p, "note", "runner",
          core::jsonMap({{"phase", "restore"},
                         {"impaired_from", core::formatTime(*p.restored->impaired_from)},
                         {"result", "not restored by the end of the observation"}}));
  }
}

// Verdict: computed from the scenario's events once they are in the store, marked
// " aborted;" when the scenario was cut short. Events that cannot be read, also once the
// time the run's writes are retried for has passed, give no verdict but a note that says
// why: a verdict of a log that could not be read would be false.
void ScenarioRunner::judge(Pass& p) {
  auto built = buildVerdict(lifetime_, store_, p.run_id, p.sc,
                            {.started = p.t_inject_started, .returned = p.t_inject}, p.t_recover,
                            p.last, settings_.write_retry_for, p.timing.shadow);
  if (!built) {
    core::logf("run {}: no verdict for {}: events could not be read: {}", p.run_id, p.sc.id,
               built.error().message());
    event(p, "note", "runner",
          core::jsonMap({{"phase", "verdict"},
                         {"error", built.error().message()},
                         {"result", "no verdict: the scenario's events could not be read"}}));
    return;
  }
  store::Verdict& v = *built;
  if (p.cut) {
    v.notes += " aborted;";
  }
  if (p.restored) {
    v.ttr_s = p.restored->ttr_s;
    v.impaired_from = p.restored->impaired_from;
    v.restored_at = p.restored->restored_at;
  }
  // A verdict is this instance's to store only while the run is.
  core::Context confirm_ctx = lifetime_.withTimeout(settings_.write_retry_for);
  const bool held = p.lease.confirm(confirm_ctx);
  confirm_ctx.cancel();
  if (!held) {
    p.stopped =
        core::Error(p.lease.lost() ? core::ErrorKind::kConflict : core::ErrorKind::kUnavailable,
                    p.lease.lost() ? "the run was taken over by another instance"
                                   : "the run's hold could not be confirmed before "
                                     "its verdict");
    return;
  }
  if (auto st = store_.insertVerdict(root_, v); !st) {
    core::logf("verdict insert: {}", st.error().message());
  }
}

}  // namespace campaign
