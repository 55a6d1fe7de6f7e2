#include "campaign/scenario_runner.h"

#include "campaign/verdict.h"
#include "core/json.h"
#include "core/log.h"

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

ScenarioRunner::ScenarioRunner(const RunnerSettings& settings, store::Store& store,
                               effectors::StepRunner& steps, const SloJudge& judge,
                               Announce announce, core::Context lifetime, const core::Clock& clock)
    : settings_(settings),
      store_(store),
      steps_(steps),
      judge_(judge),
      announce_(std::move(announce)),
      lifetime_(std::move(lifetime)),
      clock_(clock) {}

// One scenario going through its phases: what each phase leaves for the next.
struct ScenarioRunner::Pass {
  const core::Context& ctx;  // the run's
  const std::string& run_id;
  const scenario::Scenario& sc;
  const ScenarioTiming& timing;

  effectors::StepOutcome injected{};  // the inject step's result object and outcome
  int64_t injection = 0;              // its row in the store, 0 when it could not be queued
  core::Time t_inject_started{};      // when the inject step was called
  core::Time t_inject{};              // when it returned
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

void ScenarioRunner::event(const Pass& p, const std::string& kind, const std::string& actor,
                           const core::Json& payload) {
  store_.event(core::Context::background(), p.run_id, p.sc.id, kind, actor, payload);
}

core::Status ScenarioRunner::run(const core::Context& ctx, const std::string& run_id,
                                 const scenario::Scenario& sc, const ScenarioTiming& timing) {
  Pass p{.ctx = ctx, .run_id = run_id, .sc = sc, .timing = timing};
  if (!baseline(p)) {
    return std::unexpected(ctx.err());
  }
  // Alerts, proposals and actions that arrive from here on belong to this scenario.
  announce_(&sc, clock_.wallNow());
  AnnounceGuard clear_attribution(announce_);

  RETURN_IF_ERROR(inject(p));
  if (!p.cut) {
    observe(p);
  }
  revert(p);
  clear(p);
  restore(p);
  judge(p);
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
core::Status ScenarioRunner::inject(Pass& p) {
  // The row goes in before the step runs, so that a fault whose step is cut by the end of
  // the process is still found, and reverted, by the next start; the step's result and the
  // injection time complete it once the step has returned.
  const std::string& method = p.sc.inject.method;
  if (auto id = store_.insertInjection(core::Context::background(), p.run_id, p.sc.id, method,
                                       core::jsonMap({{"method", method}}))) {
    p.injection = *id;
  } else {
    core::logf("injection insert: {}", id.error().message());
  }
  p.t_inject_started = clock_.wallNow();
  {
    core::Context step_ctx = p.ctx.withTimeout(settings_.inject_timeout);
    p.injected = steps_.runStep(step_ctx, p.sc, p.sc.inject, p.run_id, std::nullopt);
    step_ctx.cancel();  // releases the deadline's timer
  }
  p.t_inject = clock_.wallNow();
  p.t_inject_steady = clock_.now();
  if (p.injection != 0) {
    if (auto st =
            store_.setInjectionParams(core::Context::background(), p.injection, p.injected.result);
        !st) {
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
    // failed): it is reverted and cleared as after an abort.
    if (!p.injected.nothing_sent) {
      revert(p);
      clear(p);
    }
    store::Verdict v;
    v.run_id = p.run_id;
    v.scenario_id = p.sc.id;
    v.notes = "injection failed: " + text;
    if (auto vst = store_.insertVerdict(core::Context::background(), v); !vst) {
      core::logf("verdict insert: {}", vst.error().message());
    }
    return std::unexpected(st.error());
  }
  if (!st) {
    p.cut = p.ctx.done() ? p.ctx.err() : core::Error::wrap("inject step wait", st.error());
  }

  announce_(&p.sc, p.t_inject);
  event(p, "note", "runner",
        core::jsonMap({{"phase", "inject"},
                       {"t_inject", core::formatTime(p.t_inject)},
                       {"started_at", core::formatTime(p.t_inject_started)},
                       {"returned_at", core::formatTime(p.t_inject)},
                       {"params", p.injected.result}}));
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
    SLOState now = judge_.evaluateSLO(p.ctx);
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

// Revert, also after an abort: the fault must not stay in the platform.
void ScenarioRunner::revert(Pass& p) {
  if (p.timing.skip_revert || p.sc.revert.method == "none") {
    return;
  }
  event(p, "note", "runner", revertNote(p.run_id, p.sc, p.injected.result));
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

// Clear: the injection row's clear time.
void ScenarioRunner::clear(Pass& p) {
  if (p.injection != 0) {
    if (auto st = store_.clearInjection(core::Context::background(), p.injection); !st) {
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
  auto r = judge_.restore(ctx, p.t_inject_started, *p.t_observed);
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
// " aborted;" when the scenario was cut short.
void ScenarioRunner::judge(Pass& p) {
  const core::Context bg = core::Context::background();
  store::Verdict v = buildVerdict(bg, store_, p.run_id, p.sc, p.t_inject, p.t_recover, p.last);
  if (p.cut) {
    v.notes += " aborted;";
  }
  if (p.restored) {
    v.ttr_s = p.restored->ttr_s;
    v.impaired_from = p.restored->impaired_from;
    v.restored_at = p.restored->restored_at;
  }
  if (auto st = store_.insertVerdict(bg, v); !st) {
    core::logf("verdict insert: {}", st.error().message());
  }
}

}  // namespace campaign
