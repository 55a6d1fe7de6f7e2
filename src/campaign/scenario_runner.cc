#include "campaign/scenario_runner.h"

#include "campaign/verdict.h"
#include "core/json.h"
#include "core/log.h"

#include <optional>
#include <utility>

namespace campaign {
namespace {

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

void ScenarioRunner::event(const std::string& run_id, const scenario::Scenario& sc,
                           const std::string& kind, const std::string& actor,
                           const core::Json& payload) {
  store_.Event(core::Context::background(), run_id, sc.ID, kind, actor, payload);
}

core::Status ScenarioRunner::run(const core::Context& ctx, const std::string& run_id,
                                 const scenario::Scenario& sc, const ScenarioTiming& timing) {
  const core::Context bg = core::Context::background();

  // Baseline.
  event(run_id, sc, "note", "runner",
        core::jsonMap({{"phase", "baseline"}, {"seconds", core::seconds(timing.baseline)}}));
  if (!core::sleepCtx(ctx, timing.baseline)) {
    return std::unexpected(ctx.err());
  }

  // Announce: alerts, proposals and actions that arrive during the inject step belong to
  // this scenario.
  announce_(&sc, clock_.wallNow());
  AnnounceGuard clear_attribution(announce_);

  // Inject.
  effectors::StepOutcome inject;
  {
    core::Context step_ctx = ctx.withTimeout(settings_.inject_timeout);
    inject = steps_.runStep(step_ctx, sc, sc.Inject, run_id, std::nullopt);
    step_ctx.cancel();  // releases the deadline's timer
  }
  const core::Time t_inject = clock_.wallNow();
  const core::SteadyTime t_inject_steady = clock_.now();

  int64_t inj_id = 0;
  if (auto id = store_.InsertInjection(bg, run_id, sc.ID, sc.Inject.Method, inject.result)) {
    inj_id = *id;
  } else {
    core::logf("injection insert: {}", id.error().message());
  }

  if (!inject.status) {
    const std::string& text = inject.status.error().message();
    event(run_id, sc, "note", "runner", core::jsonMap({{"phase", "inject"}, {"error", text}}));
    store::Verdict v;
    v.RunID = run_id;
    v.ScenarioID = sc.ID;
    v.Notes = "injection failed: " + text;
    (void)store_.InsertVerdict(bg, v);
    return std::unexpected(inject.status.error());
  }

  announce_(&sc, t_inject);
  event(run_id, sc, "note", "runner",
        core::jsonMap({{"phase", "inject"},
                       {"t_inject", core::formatTime(t_inject)},
                       {"params", inject.result}}));

  // Observe. Elapsed time is measured on the steady clock, so a wall-clock step cannot end
  // or stretch the window; the recorded times stay UTC.
  SLOState last;
  std::optional<core::Time> t_recover;
  while (true) {
    if (!core::sleepCtx(ctx, settings_.judge_every)) {
      break;
    }
    last = judge_.evaluateSLO(ctx);
    const core::Duration elapsed = clock_.now() - t_inject_steady;
    if (last.Recovered && elapsed >= timing.min_observe) {
      t_recover = clock_.wallNow();
      event(run_id, sc, "recovered", "judge", toJSON(last));
      break;
    }
    if (elapsed > timing.observe_max) {
      event(run_id, sc, "timeout", "judge", toJSON(last));
      break;
    }
  }
  const bool aborted = ctx.done() && ctx.err().is(core::ErrorKind::kCancelled);

  // Revert, also after an abort: the fault must not stay in the platform.
  if (!timing.skip_revert && sc.Revert.Method != "none") {
    core::Context revert_ctx = lifetime_.withTimeout(settings_.revert_timeout);
    effectors::StepOutcome revert =
        steps_.runStep(revert_ctx, sc, sc.Revert, run_id, inject.result);
    revert_ctx.cancel();
    if (revert.status) {
      event(run_id, sc, "note", "runner",
            core::jsonMap({{"phase", "revert"}, {"result", revert.result}}));
    } else {
      event(run_id, sc, "note", "runner",
            core::jsonMap({{"phase", "revert"},
                           {"error", revert.status.error().message()},
                           {"result", revert.result}}));
    }
  }

  // Clear.
  if (inj_id != 0) {
    (void)store_.ClearInjection(bg, inj_id);
  }

  // Verdict.
  store::Verdict v = buildVerdict(bg, store_, run_id, sc, t_inject, t_recover, last);
  if (aborted) {
    v.Notes += " aborted;";
  }
  if (auto st = store_.InsertVerdict(bg, v); !st) {
    core::logf("verdict insert: {}", st.error().message());
  }
  if (aborted) {
    return std::unexpected(ctx.err());
  }
  return {};
}

}  // namespace campaign
