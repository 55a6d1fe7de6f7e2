#include "campaign/run_manager.h"

#include "clients/sigv4.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace campaign {

namespace {

// Limit of recording a new run; the client's own context does not bound it.
constexpr core::Duration kRecordTimeout = std::chrono::seconds(30);

// Waits between the attempts to take a lost lock again while the database cannot be
// reached: doubled after each, up to the second.
constexpr core::Duration kLockRetryFirst = std::chrono::milliseconds(100);
constexpr core::Duration kLockRetryMax = std::chrono::seconds(5);

core::Duration dur(const std::optional<int64_t>& s, core::Duration def) {
  return s ? core::secondsDuration(*s) : def;
}

// What a run ended by a later start of the service says about it.
constexpr const char* kRestartNote = "the service restarted during the run";

// A scenario as loaded, in a form that changes whenever its file changes what it does.
std::string scenarioHash(const scenario::Scenario& sc) {
  return clients::sha256Hex(core::toJSON(scenario::scenarioJSON(sc)));
}

}  // namespace

core::Json toJSON(const ActiveRun& a) {
  core::Json j = core::Json::object();
  j["RunID"] = a.run_id;
  j["Campaign"] = a.campaign;
  j["Model"] = a.model;
  j["AutoApproveAfter"] = static_cast<int64_t>(a.auto_approve_after.count());
  j["ScenarioID"] = a.scenario_id;
  j["Scenario"] = a.scenario != nullptr ? scenario::scenarioJSON(*a.scenario) : core::Json(nullptr);
  j["TInject"] = core::formatTimeOrZero(a.t_inject);
  j["ScenarioIDs"] = a.scenario_ids;
  j["Judge"] =
      a.judge
          ? core::jsonMap({{"Last", a.judge->last ? toJSON(*a.judge->last) : core::Json(nullptr)},
                           {"ObserveUntil", core::formatTime(a.judge->observe_until)},
                           {"RecoverFrom", core::formatTime(a.judge->recover_from)},
                           {"TInject", core::formatTime(a.judge->t_inject)}})
          : core::Json(nullptr);
  return j;
}

std::string newID(std::string_view prefix) { return newID(prefix, core::nowUTC()); }

std::string newID(std::string_view prefix, core::Time t) {
  // Computed from the calendar rather than with fmt's chrono support, which formats a
  // system-clock time in the local zone.
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  return fmt::format("{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", prefix, int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), core::randomHex(4));
}

RunManager::RunManager(const core::Runtime& rt, RunnerSettings settings, store::Store& store,
                       const scenario::ScenarioMap& scenarios, effectors::StepRunner& steps,
                       const SloJudge& judge, metrics::Gauge& runs_active, store::RunLocks* locks)
    : settings_(std::move(settings)),
      clock_(rt.clock()),
      store_(store),
      scenarios_(scenarios),
      runs_active_(runs_active),
      locks_(locks),
      lifetime_(rt.background().withCancel()),
      durable_(store, rt, store::DurableOptions{.give_up_after = settings_.write_retry_for}),
      runner_(
          settings_, durable_, steps, judge,
          [this](const scenario::Scenario* sc, core::Time t) { setScenario(sc, t); }, lifetime_,
          rt.clock()),
      tasks_(rt.pool(), rt.background()) {
  runner_.onJudged([this](const JudgeState& j) {
    std::lock_guard lock(mu_);
    if (active_) {
      active_->judge = j;
    }
  });
}

RunManager::~RunManager() {
  lifetime_.cancel();
  durable_.close();  // a run's task waiting for its writes ends now
  tasks_.stop();
}

std::optional<ActiveRun> RunManager::current() const {
  std::lock_guard lock(mu_);
  return active_;
}

void RunManager::setScenario(const scenario::Scenario* sc, core::Time t_inject) {
  std::string run_id;
  std::string ended_scenario;
  {
    std::lock_guard lock(mu_);
    if (!active_) {
      return;
    }
    if (sc != nullptr) {
      active_->scenario_id = sc->id;
      active_->scenario = sc;
      active_->t_inject = t_inject;
      return;
    }
    run_id = active_->run_id;
    ended_scenario = std::exchange(active_->scenario_id, std::string());
    active_->scenario = nullptr;
    active_->t_inject.reset();
  }
  if (!ended_scenario.empty()) {
    ended(run_id, ended_scenario, "scenario ended");
  }
}

void RunManager::ended(const std::string& run_id, const std::string& scenario_id,
                       const std::string& why) {
  if (on_end_) {
    on_end_(run_id, scenario_id, why);
  }
}

std::expected<std::string, StartError> RunManager::start(const core::Context& /*ctx*/,
                                                         const RunRequest& req) {
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      return std::unexpected(
          StartError{core::Error(core::ErrorKind::kUnavailable, "shutting down"), ""});
    }
  }
  if (auto st = validateRunRequest(req, scenarios_); !st) {
    return std::unexpected(StartError{st.error(), ""});
  }
  std::string id;
  core::Context run_ctx = core::Context::background();
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      return std::unexpected(
          StartError{core::Error(core::ErrorKind::kUnavailable, "shutting down"), ""});
    }
    if (active_) {
      return std::unexpected(
          StartError{core::Error(core::ErrorKind::kConflict, "a run is active"), active_->run_id});
    }
    id = newID("run-");
    run_ctx = lifetime_.withCancel();
    ActiveRun a;
    a.run_id = id;
    a.campaign = req.campaign;
    a.model = req.model;
    a.scenario_ids = *req.scenario_ids;
    if (req.auto_approve_after_s && *req.auto_approve_after_s > 0) {
      a.auto_approve_after = core::secondsDuration(*req.auto_approve_after_s);
    }
    active_ = std::move(a);
    run_ctx_ = run_ctx;
  }

  auto unwind = [&] {
    {
      std::lock_guard lock(mu_);
      active_.reset();
      run_ctx_.reset();
    }
    idle_cv_.notify_all();
    run_ctx.cancel();
  };

  core::Context record_ctx = lifetime_.withTimeout(kRecordTimeout);
  // The run's locks before its row: a row that says "running" always has its lock held
  // while this instance executes it.
  if (locks_ != nullptr) {
    auto locked = locks_->acquire(record_ctx, id);
    if (!locked || !*locked) {
      std::string elsewhere;
      if (locked) {
        auto other = locks_->runningElsewhere(record_ctx);
        elsewhere = other ? *other : std::string();
      }
      record_ctx.cancel();
      unwind();
      if (!locked) {
        return std::unexpected(StartError{locked.error(), ""});
      }
      return std::unexpected(
          StartError{core::Error(core::ErrorKind::kConflict, "a run is active"), elsewhere});
    }
  }
  auto created = store_.createRun(record_ctx, id, req.campaign, req.drift_before, req.git_sha,
                                  req.notes, req.model, req.auto_approve_after_s);
  if (created) {
    core::Json hashes = core::Json::object();
    for (const std::string& sid : *req.scenario_ids) {
      hashes[sid] = scenarioHash(scenarios_.at(sid));
    }
    if (auto st = store_.setRunRecovery(record_ctx, id, hashes, req.skip_revert); !st) {
      core::logf("run {}: what a restart would need to revert it is not recorded: {}", id,
                 st.error().message());
    }
  }
  record_ctx.cancel();  // releases the deadline's timer
  if (!created) {
    if (locks_ != nullptr) {
      locks_->release(id);
    }
    unwind();
    return std::unexpected(StartError{created.error(), ""});
  }

  runs_active_.set(1);
  tasks_.spawn([this, run_ctx, id, req](const core::Context&) { execute(run_ctx, id, req); });
  return id;
}

void RunManager::shutdown() {
  std::string run_id;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (run_ctx_) {
      run_ctx_->cancel();
      run_id = active_->run_id;
    }
  }
  if (!run_id.empty()) {
    ended(run_id, "", "service shutting down");
  }
}

bool RunManager::waitIdle(core::Duration limit) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, limit, [this] { return !active_.has_value(); });
}

bool RunManager::abort(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!active_ || active_->run_id != id) {
      return false;
    }
    run_ctx_->cancel();
  }
  ended(id, "", "run aborted");
  return true;
}

core::Status RunManager::finish(const core::Context& ctx, const std::string& id,
                                std::optional<int64_t> drift_after) {
  RETURN_IF_ERROR(store_.finishRun(ctx, id, "finished", drift_after));
  ended(id, "", "run marked finished");
  return {};
}

void RunManager::execute(const core::Context& ctx, const std::string& run_id,
                         const RunRequest& req) {
  std::string status = "finished";
  ScenarioTiming timing;
  timing.baseline = dur(req.baseline_s, std::chrono::seconds(300));
  const core::Duration cooldown = dur(req.cooldown_s, std::chrono::seconds(300));
  timing.observe_max = dur(req.observe_timeout_s, settings_.observe_max);
  timing.min_observe = dur(req.min_observe_s, std::chrono::seconds(180));
  timing.skip_revert = req.skip_revert;

  core::Context watch = lifetime_.withCancel();
  if (locks_ != nullptr) {
    tasks_.spawn(
        [this, watch, ctx, run_id](const core::Context&) { watchLock(watch, ctx, run_id); });
  }

  const std::vector<std::string>& ids = *req.scenario_ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto sc = scenarios_.find(ids[i]);
    if (sc == scenarios_.end()) {
      // Checked when the run was accepted; the map never changes afterwards.
      continue;
    }
    core::Status st;
    try {
      st = runner_.run(ctx, run_id, sc->second, timing);
    } catch (const std::exception& e) {
      // The task's root: whatever escaped a scenario fails that scenario only, and the run
      // still ends below, so that it never stays active for good.
      st = core::fail(core::ErrorKind::kInternal, e.what());
    }
    if (!st) {
      if (st.error().is(core::ErrorKind::kCancelled)) {
        status = "aborted";
        break;
      }
      core::logf("run {} scenario {}: {}", run_id, ids[i], st.error().message());
    }
    if (i + 1 < ids.size() && !core::sleepCtx(ctx, cooldown)) {
      status = "aborted";
      break;
    }
  }

  // Before the end is recorded, so that what the listener writes lands before it.
  ended(run_id, "", "run " + status);
  // The run stays active until its end is recorded (or given up), so that whoever sees it
  // gone finds its whole record. Its locks go after its end is recorded, so that no other
  // instance takes a run that ended normally for abandoned.
  watch.cancel();
  recordEnd(run_id, status);
  if (locks_ != nullptr) {
    locks_->release(run_id);
  }
  {
    std::lock_guard lock(mu_);
    active_.reset();
    run_ctx_.reset();
    // Under the lock, so that a run accepted right after this one ends cannot have its 1
    // overwritten by this 0.
    runs_active_.set(0);
  }
  idle_cv_.notify_all();
}

void RunManager::recordEnd(const std::string& run_id, const std::string& status) {
  // Lands after every write the run made before (or is given up after them).
  if (auto st = durable_.finishRun(core::Context::background(), run_id, status, std::nullopt);
      !st) {
    core::logf("run {} {} but could not be recorded as ended: {}", run_id, status,
               core::quote(st.error().message()));
    return;
  }
  core::logf("run {} {}", run_id, status);
}

void RunManager::watchLock(const core::Context& watch, const core::Context& run_ctx,
                           const std::string& run_id) {
  // While the database cannot be reached, nobody can take the lock, and the run's own writes
  // are held for write_retry_for: the locks are tried again with backoff for as long.
  // Whether, and since when, the database could not be reached.
  bool unreachable = false;
  core::SteadyTime unreachable_since{};
  core::Duration backoff = kLockRetryFirst;
  core::Duration wait = settings_.lock_check_every;
  while (core::sleepCtx(watch, wait)) {
    // Not on watch: a check cut by the run's end would close a sound session.
    core::Context check = lifetime_.withTimeout(kRecordTimeout);
    const store::RunLocks::Hold hold = locks_->keep(check, run_id);
    check.cancel();
    if (watch.done()) {
      return;
    }
    wait = settings_.lock_check_every;
    if (hold == store::RunLocks::Hold::kHeld) {
      unreachable = false;
    } else if (hold == store::RunLocks::Hold::kRetaken) {
      core::logf("run {}: the session holding its lock was lost; the lock is held again", run_id);
      unreachable = false;
    } else if (hold == store::RunLocks::Hold::kLost) {
      // Another instance may take the run for abandoned and revert its fault, or start a
      // run of its own: this one stops and reverts.
      core::logf(
          "run {}: the session holding its lock was lost and another session holds the lock: "
          "aborting the run",
          run_id);
      run_ctx.cancel();
      return;
    } else {
      const core::SteadyTime now = clock_.now();
      if (!unreachable) {
        core::logf(
            "run {}: the session holding its lock was lost and the measurement database cannot "
            "be reached; trying again for up to {}s",
            run_id, core::seconds(settings_.write_retry_for));
        unreachable = true;
        unreachable_since = now;
        backoff = kLockRetryFirst;
      }
      const core::Duration waited = now - unreachable_since;
      if (waited >= settings_.write_retry_for) {
        core::logf("run {}: its lock could not be taken again within {}s: aborting the run", run_id,
                   core::seconds(settings_.write_retry_for));
        run_ctx.cancel();
        return;
      }
      wait = std::min<core::Duration>(backoff, settings_.write_retry_for - waited);
      backoff = std::min<core::Duration>(backoff * 2, kLockRetryMax);
    }
  }
}

void RunManager::recoverPeriodically() {
  tasks_.spawn([this](const core::Context&) {
    while (core::sleepCtx(lifetime_, settings_.recover_every)) {
      if (auto n = recoverAbandoned(); !n) {
        core::logf("looking for abandoned runs: {}", n.error().message());
      }
    }
  });
}

core::Result<int> RunManager::recoverAbandoned() {
  if (locks_ == nullptr) {
    return 0;
  }
  std::lock_guard pass(recover_mu_);
  core::Context ctx = lifetime_.withTimeout(kRecordTimeout);
  store::List<store::OpenRunRow> open = store_.runningRuns(ctx);
  ctx.cancel();
  if (!open.ok()) {
    return std::unexpected(std::move(*open.err));
  }
  int ended = 0;
  for (const store::OpenRunRow& run : open.rows) {
    {
      std::lock_guard lock(mu_);
      if (active_ && active_->run_id == run.run_id) {
        continue;  // this instance's own
      }
    }
    core::Context claim_ctx = lifetime_.withTimeout(kRecordTimeout);
    auto free = locks_->claimRun(claim_ctx, run.run_id);
    // Its instance may have recorded its end and let go of the lock since the list was read.
    store::List<store::RunRow> now;
    if (free && *free) {
      now = store_.runs(claim_ctx, run.run_id);
    }
    claim_ctx.cancel();
    if (!free) {
      core::logf("run {}: cannot tell whether its instance is gone: {}", run.run_id,
                 free.error().message());
      continue;
    }
    if (!*free) {
      continue;  // a live instance executes it
    }
    if (now.ok() && now.rows.size() == 1 && now.rows[0].status == "running" && recoverRun(run)) {
      ++ended;
    }
    locks_->releaseRun(run.run_id);
  }
  return ended;
}

bool RunManager::recoverRun(const store::OpenRunRow& run) {
  const core::Context bg = core::Context::background();
  core::Json hashes;
  if (run.scenario_hashes) {
    hashes = core::parseStoredJSON(*run.scenario_hashes).value_or(core::Json());
  }
  store::List<store::InjectionRow> injections = store_.injections(bg, run.run_id);
  if (!injections.ok()) {
    core::logf(
        "run {}: left running by an instance that is gone; its injections cannot be "
        "read: {}",
        run.run_id, injections.err->message());
    return false;  // tried again at the next pass
  }
  core::logf("run {}: left running by an instance that is gone: {}", run.run_id,
             run.skip_revert ? "clearing what it left (the run skips reverts)"
                             : "reverting and clearing what it left");
  for (const store::InjectionRow& inj : injections.rows) {
    if (inj.t_clear) {
      continue;
    }
    auto sc = scenarios_.find(inj.scenario_id);
    if (sc == scenarios_.end()) {
      const std::string text = "scenario " + core::quote(inj.scenario_id) +
                               " is no longer loaded: the fault cannot be reverted";
      core::logf("run {}: injection {}: {}", run.run_id, inj.id, text);
      store_.event(bg, run.run_id, inj.scenario_id, "note", "runner",
                   core::jsonMap({{"phase", "revert"}, {"error", text}, {"note", kRestartNote}}));
    } else if (!run.skip_revert && sc->second.revert.method != "none") {
      std::string note = kRestartNote;
      const core::Json* recorded = hashes.is_object() && hashes.contains(inj.scenario_id)
                                       ? &hashes[inj.scenario_id]
                                       : nullptr;
      if (recorded == nullptr) {
        note += "; the scenario as loaded when the run started is not known";
      } else if (*recorded != scenarioHash(sc->second)) {
        note += "; the scenario file changed since the run started: reverted as it reads now";
      }
      core::Json params = core::parseStoredJSON(inj.params).value_or(core::Json::object());
      core::Json payload = runner_.revertNote(run.run_id, sc->second, params);
      payload["note"] = note;
      store_.event(bg, run.run_id, inj.scenario_id, "note", "runner", core::sortKeys(payload));
      core::logf(
          "run {}: injection {} of scenario {} reverted{}", run.run_id, inj.id, inj.scenario_id,
          payload.contains("error") ? ": the revert failed: " + payload["error"].get<std::string>()
                                    : std::string());
    }
    if (auto st = store_.clearInjection(bg, inj.id); !st) {
      core::logf("injection clear: {}", st.error().message());
    }
  }
  store_.event(bg, run.run_id, std::nullopt, "note", "runner",
               core::jsonMap({{"phase", "recovery"}, {"note", kRestartNote}}));
  if (auto st = store_.finishRun(bg, run.run_id, "aborted", std::nullopt); !st) {
    core::logf("run {}: could not be recorded as aborted: {}", run.run_id,
               core::quote(st.error().message()));
    return false;
  }
  core::logf("run {} aborted: {}", run.run_id, kRestartNote);
  return true;
}

}  // namespace campaign
