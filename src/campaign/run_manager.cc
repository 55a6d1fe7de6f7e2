#include "campaign/run_manager.h"

#include "clients/sigv4.h"
#include "core/log.h"
#include "core/random.h"
#include "core/scope_exit.h"
#include "core/text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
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

// How long a start waits for the first search for abandoned runs (normally a few statements)
// before it is refused.
constexpr core::Duration kRecoveryWait = std::chrono::seconds(5);

// What a run ended by a later start of the service says about it.
constexpr const char* kRestartNote = "the service restarted during the run";

// A scenario as loaded, in a form that changes whenever its file changes what it does.
std::string scenarioHash(const scenario::Scenario& sc) {
  return clients::sha256Hex(core::toJSON(scenario::scenarioJSON(sc)));
}

// This process's name in the leases it holds: host, process id and a random part, so that a
// restarted process never takes itself for its predecessor.
std::string newInstanceName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    host[0] = '\0';
  }
  return fmt::format("{}/{}/{}", host, getpid(), core::randomHex(4));
}

}  // namespace

core::Json toJSON(const ActiveRun& a) {
  core::Json j = core::Json::object();
  j["RunID"] = a.run_id;
  j["Campaign"] = a.campaign;
  j["Model"] = a.model;
  j["AutoApproveAfter"] = static_cast<int64_t>(a.auto_approve_after.count());
  j["Shadow"] = a.shadow;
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
                       store::DurableStore& durable, const scenario::ScenarioMap& scenarios,
                       effectors::StepRunner& steps, const SloJudge& judge,
                       metrics::Gauge& runs_active, store::RunLocks* locks,
                       store::RunLeases* leases, metrics::Gauge* unreverted)
    : settings_(std::move(settings)),
      judge_(judge),
      clock_(rt.clock()),
      store_(store),
      scenarios_(scenarios),
      runs_active_(runs_active),
      locks_(locks),
      leases_(leases),
      unreverted_(unreverted),
      instance_(newInstanceName()),
      recovered_(leases == nullptr),
      lifetime_(rt.background().withCancel()),
      durable_(durable),
      runner_(
          settings_, durable_, steps, judge,
          [this](const scenario::Scenario* sc, core::Time t) { setScenario(sc, t); }, lifetime_,
          rt),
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
  if (!waitRecovered(kRecoveryWait)) {
    // A fault an instance that is gone left behind may still be live.
    return std::unexpected(
        StartError{core::Error(core::ErrorKind::kUnavailable, "recovering abandoned runs"), ""});
  }
  if (auto st = validateRunRequest(req, scenarios_); !st) {
    return std::unexpected(StartError{st.error(), ""});
  }
  std::string id;
  core::Context run_ctx = lifetime_.withCancel();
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
    id = newID("run-", clock_.wallNow());
    ActiveRun a;
    a.run_id = id;
    a.campaign = req.campaign;
    a.model = req.model;
    a.scenario_ids = *req.scenario_ids;
    a.shadow = req.shadow;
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
  if (leases_ != nullptr) {
    // Neither while a run of another instance holds a live lease (its lock sessions may be
    // reconnecting after a restart of the database) nor while a fault may still be live.
    std::optional<StartError> refused;
    auto live = leases_->liveRun(record_ctx);
    store::List<store::OpenInjection> open;
    if (live && live->empty()) {
      open = leases_->openInjections(record_ctx);
    }
    if (!live) {
      refused = StartError{live.error(), ""};
    } else if (!live->empty()) {
      refused = StartError{core::Error(core::ErrorKind::kConflict, "a run is active"), *live};
    } else if (!open.ok()) {
      refused = StartError{*open.err, ""};
    } else if (!open.rows.empty()) {
      refused = StartError{
          core::Error(core::ErrorKind::kConflict, "a fault of an earlier run may still be live"),
          open.rows.front().run_id, open.rows.front().id};
    }
    if (refused) {
      record_ctx.cancel();
      if (locks_ != nullptr) {
        locks_->release(id);
      }
      unwind();
      return std::unexpected(std::move(*refused));
    }
  }
  auto created = store_.createRun(record_ctx, id, req.campaign, req.drift_before, req.git_sha,
                                  req.notes, req.model, req.auto_approve_after_s);
  if (created && req.shadow) {
    // A shadow run that its row does not call one would read as a live run.
    if (auto marked = store_.markRunShadow(record_ctx, id); !marked) {
      (void)store_.finishRun(record_ctx, id, "aborted", std::nullopt);
      created = std::unexpected(std::move(marked).error());
    }
  }
  std::optional<store::Fence> fence;
  if (created && leases_ != nullptr) {
    if (auto claimed = leases_->claimNew(record_ctx, id, instance_)) {
      fence = *claimed;
    } else {
      // Without its lease the run cannot act; it is ended before it starts.
      (void)store_.finishRun(record_ctx, id, "aborted", std::nullopt);
      created = std::unexpected(std::move(claimed).error());
    }
  }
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
  tasks_.spawn(
      [this, run_ctx, id, req, fence](const core::Context&) { execute(run_ctx, id, req, fence); });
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

void RunManager::execute(const core::Context& ctx, const std::string& run_id, const RunRequest& req,
                         const std::optional<store::Fence>& fence) {
  std::string status = "finished";
  ScenarioTiming timing;
  timing.baseline = dur(req.baseline_s, std::chrono::seconds(300));
  const core::Duration cooldown = dur(req.cooldown_s, std::chrono::seconds(300));
  timing.observe_max = dur(req.observe_timeout_s, settings_.observe_max);
  timing.min_observe = dur(req.min_observe_s, std::chrono::seconds(180));
  timing.skip_revert = req.skip_revert;
  timing.shadow = req.shadow;
  // Kept with the run, so that its figures can be read with the timing they were reached with.
  (void)durable_.setRunSettings(ctx, run_id,
                                {.baseline_s = core::seconds(timing.baseline),
                                 .min_observe_s = core::seconds(timing.min_observe),
                                 .observe_timeout_s = core::seconds(timing.observe_max),
                                 .judge_every_s = core::seconds(settings_.judge_every),
                                 .objectives = provenanceJSON(judge_.objectives())});

  core::Context watch = lifetime_.withCancel();
  if (locks_ != nullptr) {
    tasks_.spawn(
        [this, watch, ctx, run_id](const core::Context&) { watchLock(watch, ctx, run_id); });
  }
  // The lease is renewed until the run's end is recorded, so that no other instance takes
  // over a run whose end is still on its way; losing it stops the run at once.
  auto lease =
      std::make_shared<RunLease>(clock_, store_, leases_, run_id, fence, settings_.write_retry_for);
  core::Context renewing = lifetime_.withCancel();
  if (fence) {
    tasks_.spawn([this, lease, renewing, ctx](const core::Context&) {
      lease->keepRenewing(renewing, ctx, settings_.lease_renew_every);
    });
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
      st = runner_.run(ctx, *lease, sc->second, timing);
    } catch (const std::exception& e) {
      // The task's root: whatever escaped a scenario fails that scenario only, and the run
      // still ends below, so that it never stays active for good.
      st = core::fail(core::ErrorKind::kInternal, e.what());
    }
    if (lease->lost()) {
      // Another instance owns the run now: nothing more is done or recorded here.
      status.clear();
      break;
    }
    if (!st) {
      if (st.error().is(core::ErrorKind::kCancelled)) {
        status = "aborted";
        break;
      }
      core::logf("run {} scenario {}: {}", run_id, ids[i], st.error().message());
      if (st.error().is(core::ErrorKind::kUnavailable)) {
        // An injection that cannot be recorded, or a fault that could not be reverted:
        // nothing more is injected.
        status = "aborted";
        break;
      }
    }
    if (i + 1 < ids.size() && !core::sleepCtx(ctx, cooldown)) {
      status = "aborted";
      break;
    }
  }

  // Before the end is recorded, so that what the listener writes lands before it.
  ended(run_id, "", status.empty() ? "run taken over" : "run " + status);
  // The run stays active until its end is recorded (or given up), so that whoever sees it
  // gone finds its whole record. Its locks and lease go after its end is recorded, so that
  // no other instance takes a run that ended normally for abandoned.
  watch.cancel();
  if (status.empty()) {
    core::logf("run {}: taken over by another instance; its end is theirs to record", run_id);
  } else if (fence) {
    recordOwnedEnd(*lease, status);
  } else {
    recordEnd(run_id, status);
  }
  renewing.cancel();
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
  if (auto st = durable_.finishRun(lifetime_, run_id, status, std::nullopt); !st) {
    core::logf("run {} {} but could not be recorded as ended: {}", run_id, status,
               core::quote(st.error().message()));
    return;
  }
  core::logf("run {} {}", run_id, status);
}

void RunManager::recordOwnedEnd(RunLease& lease, const std::string& status) {
  const std::string& run_id = lease.runID();
  // After every write the run made before, and on a fence: a run another instance took over
  // meanwhile keeps the end that instance records.
  core::Context ctx = lifetime_.withTimeout(settings_.write_retry_for);
  core::ScopeExit release_timer([&] { ctx.cancel(); });
  if (!durable_.flush(ctx)) {
    core::logf("run {} {} but could not be recorded as ended: its writes are still held", run_id,
               status);
    return;
  }
  core::Duration backoff = std::chrono::milliseconds(100);
  for (;;) {
    core::Context attempt = ctx.withTimeout(std::chrono::seconds(10));
    auto ended = leases_->endRun(attempt, run_id, *lease.fence(), status);
    attempt.cancel();
    if (ended && *ended) {
      core::logf("run {} {}", run_id, status);
      return;
    }
    if (ended) {
      core::logf("run {} {} but was taken over by another instance first; its end is theirs",
                 run_id, status);
      return;
    }
    if (!store::retryable(ended.error()) || !core::sleepCtx(ctx, backoff)) {
      core::logf("run {} {} but could not be recorded as ended: {}", run_id, status,
                 core::quote(ended.error().message()));
      return;
    }
    backoff = std::min<core::Duration>(backoff * 2, std::chrono::seconds(5));
  }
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

store::List<store::OpenInjection> RunManager::unrevertedInjections(const core::Context& ctx,
                                                                   const std::string& run_id) {
  if (leases_ == nullptr) {
    return {};
  }
  store::List<store::OpenInjection> open = leases_->openInjections(ctx, run_id);
  std::erase_if(open.rows, [](const store::OpenInjection& i) {
    return !i.revert_error && !i.abandoned;  // its run's owner is at work on it
  });
  return open;
}

core::Status RunManager::clearByHand(const core::Context& ctx, int64_t id, const std::string& by) {
  if (leases_ == nullptr) {
    return core::fail(core::ErrorKind::kUnavailable, "runs have no leases here");
  }
  store::List<store::OpenInjection> open = leases_->openInjections(ctx);
  if (!open.ok()) {
    return std::unexpected(std::move(*open.err));
  }
  auto it = std::find_if(open.rows.begin(), open.rows.end(),
                         [id](const store::OpenInjection& i) { return i.id == id; });
  ASSIGN_OR_RETURN(bool cleared, leases_->clearByHand(ctx, id, by));
  if (!cleared || it == open.rows.end()) {
    return core::fail(core::ErrorKind::kNotFound, "injection not found or already cleared");
  }
  core::logf("run {}: injection {} of scenario {} cleared by hand by {}", it->run_id, id,
             it->scenario_id, core::quote(by));
  store_.event(ctx, it->run_id, it->scenario_id, "note", "runner",
               core::jsonMap({{"phase", "revert"},
                              {"injection_id", id},
                              {"cleared_by", by},
                              {"note", "cleared by hand: the fault was not reverted here"}}));
  return {};
}

void RunManager::recoverPeriodically() {
  tasks_.spawn([this](const core::Context&) {
    core::Duration wait{0};
    while (core::sleepCtx(lifetime_, wait)) {
      if (auto n = recoverAbandoned(); !n) {
        core::logf("looking for abandoned runs: {}", n.error().message());
      }
      wait = nextRecovery();
    }
  });
}

bool RunManager::waitRecovered(core::Duration limit) {
  if (recovered()) {
    return true;
  }
  const core::SteadyTime until = clock_.now() + limit;
  std::unique_lock lock(mu_);
  while (!recovered() && !closing_ && clock_.now() < until) {
    clock_.waitUntil(lock, recovered_cv_, until);
  }
  return recovered();
}

core::Duration RunManager::nextRecovery() {
  core::Duration wait = settings_.recover_every;
  if (!recovered()) {
    // The first pass failed: starts wait for it.
    wait = std::min<core::Duration>(wait, std::chrono::seconds(5));
  }
  {
    std::lock_guard pass(recover_mu_);
    if (!lapses_.empty()) {
      wait = std::min(wait, settings_.takeover_confirm);
    }
  }
  if (leases_ != nullptr) {
    // Just after the next lease of another instance runs out, should it not be renewed.
    core::Context ctx = lifetime_.withTimeout(kRecordTimeout);
    auto next = leases_->nextLapse(ctx, instance_);
    ctx.cancel();
    if (next && *next) {
      const auto until = std::chrono::duration_cast<core::Duration>(
          std::chrono::duration<double>(std::max(**next, 0.0)) + std::chrono::seconds(1));
      wait = std::min(wait, until);
    }
  }
  return wait;
}

bool RunManager::ownerGone(const store::LapsedRun& run, core::SteadyTime now) {
  if (run.lock_held) {
    // A session holds the run's lock: its instance may be alive, only unable to renew.
    lapses_.erase(run.run_id);
    return false;
  }
  if (!run.owner) {
    return true;  // given up, or recorded before runs had leases
  }
  auto it = lapses_.find(run.run_id);
  const bool same = it != lapses_.end() && it->second.epoch == run.epoch &&
                    it->second.lease_until_us == run.lease_until_us;
  if (run.renewed_before_restart &&
      run.server_up_s < std::chrono::duration<double>(settings_.restart_grace).count()) {
    // The database restarted since the owner last renewed: it may only be reconnecting.
    lapses_[run.run_id] = Lapse{run.epoch, run.lease_until_us, now};
    return false;
  }
  if (!same) {
    lapses_[run.run_id] = Lapse{run.epoch, run.lease_until_us, now};
    return false;
  }
  // Unrenewed for a whole watch: an owner that could reach the database would have renewed.
  return now - it->second.since >= settings_.takeover_confirm;
}

core::Result<int> RunManager::recoverAbandoned() {
  if (leases_ == nullptr) {
    return 0;
  }
  std::lock_guard pass(recover_mu_);
  core::Context ctx = lifetime_.withTimeout(kRecordTimeout);
  store::List<store::LapsedRun> lapsed = leases_->lapsed(ctx, store::kRunLockSpace);
  ctx.cancel();
  if (!lapsed.ok()) {
    return std::unexpected(std::move(*lapsed.err));
  }
  const core::SteadyTime now = clock_.now();
  std::set<std::string> listed;
  int taken = 0;
  for (const store::LapsedRun& run : lapsed.rows) {
    listed.insert(run.run_id);
    {
      std::lock_guard lock(mu_);
      if (active_ && active_->run_id == run.run_id) {
        continue;  // this instance's own
      }
    }
    if (!ownerGone(run, now)) {
      continue;
    }
    core::Context take_ctx = lifetime_.withTimeout(kRecordTimeout);
    auto fence = leases_->takeOver(take_ctx, run, instance_);
    take_ctx.cancel();
    if (!fence) {
      core::logf("run {}: cannot take it over: {}", run.run_id, fence.error().message());
      continue;
    }
    lapses_.erase(run.run_id);
    if (!*fence) {
      continue;  // another instance moved first
    }
    recoverRun(run, **fence);
    ++taken;
  }
  std::erase_if(lapses_, [&](const auto& entry) { return !listed.contains(entry.first); });
  {
    std::lock_guard lock(mu_);
    recovered_ = true;
  }
  recovered_cv_.notify_all();
  if (unreverted_ != nullptr) {
    core::Context count_ctx = lifetime_.withTimeout(kRecordTimeout);
    if (auto n = leases_->unrevertedCount(count_ctx)) {
      unreverted_->set(static_cast<double>(*n));
    }
    count_ctx.cancel();
  }
  return taken;
}

void RunManager::recoverRun(const store::LapsedRun& run, const store::Fence& fence) {
  // The lease is renewed while the reverts run (each up to the revert limit), and the run's
  // lock held, so that no other instance takes the run over meanwhile.
  auto lease = std::make_shared<RunLease>(clock_, store_, leases_, run.run_id, fence,
                                          settings_.write_retry_for);
  core::Context renewing = lifetime_.withCancel();
  tasks_.spawn([this, lease, renewing](const core::Context&) {
    lease->keepRenewing(renewing, renewing, settings_.lease_renew_every);
  });
  bool locked = false;
  if (locks_ != nullptr) {
    core::Context lock_ctx = lifetime_.withTimeout(kRecordTimeout);
    auto claimed = locks_->claimRun(lock_ctx, run.run_id);
    lock_ctx.cancel();
    locked = claimed && *claimed;
  }
  core::ScopeExit done([&] {
    renewing.cancel();
    if (locked) {
      locks_->releaseRun(run.run_id);
    }
  });
  // Each statement within its own limit, none cut by an abort of anything else.
  auto bounded = [this] { return lifetime_.withTimeout(kRecordTimeout); };

  core::Json hashes;
  if (run.scenario_hashes) {
    hashes = core::parseStoredJSON(*run.scenario_hashes).value_or(core::Json());
  }
  core::Context read_ctx = bounded();
  store::List<store::OpenInjection> injections = leases_->openInjections(read_ctx, run.run_id);
  read_ctx.cancel();
  if (!injections.ok()) {
    core::logf("run {}: left by an instance that is gone; its injections cannot be read: {}",
               run.run_id, injections.err->message());
    core::Context release_ctx = bounded();
    (void)leases_->release(release_ctx, run.run_id, fence);
    release_ctx.cancel();
    return;  // tried again at a later pass
  }
  core::logf("run {}: left by an instance that is gone (taken over with epoch {}): {}", run.run_id,
             fence.epoch,
             run.skip_revert ? "clearing what it left (the run skips reverts)"
                             : "reverting and clearing what it left");
  for (const store::OpenInjection& inj : injections.rows) {
    core::Context write_ctx = bounded();
    core::ScopeExit release_write([&] { write_ctx.cancel(); });
    auto sc = scenarios_.find(inj.scenario_id);
    if (run.skip_revert || (sc != scenarios_.end() && sc->second.revert.method == "none")) {
      if (auto st = store_.clearInjection(write_ctx, inj.id); !st) {
        core::logf("injection clear: {}", st.error().message());
      }
      continue;
    }
    if (sc == scenarios_.end()) {
      // Nothing here can revert it: it stays, marked, for an operator to clear by hand.
      const std::string text = "scenario " + core::quote(inj.scenario_id) +
                               " is no longer loaded: the fault cannot be reverted";
      if (!inj.revert_error) {
        core::logf("run {}: injection {}: {}", run.run_id, inj.id, text);
        store_.event(write_ctx, run.run_id, inj.scenario_id, "note", "runner",
                     core::jsonMap({{"phase", "revert"}, {"error", text}, {"note", kRestartNote}}));
      }
      (void)store_.markRevertFailed(write_ctx, inj.id, text);
      continue;
    }
    if (!inj.retry_due) {
      continue;  // an earlier attempt failed; the next one is not due yet
    }
    core::Context confirm_ctx = bounded();
    const bool held = lease->confirm(confirm_ctx);
    confirm_ctx.cancel();
    if (!held) {
      core::logf("run {}: lost while recovering it; its new owner goes on", run.run_id);
      return;
    }
    std::string note = kRestartNote;
    const core::Json* recorded =
        hashes.is_object() && hashes.contains(inj.scenario_id) ? &hashes[inj.scenario_id] : nullptr;
    if (recorded == nullptr) {
      note += "; the scenario as loaded when the run started is not known";
    } else if (*recorded != scenarioHash(sc->second)) {
      note += "; the scenario file changed since the run started: reverted as it reads now";
    }
    core::Json params = core::parseStoredJSON(inj.params).value_or(core::Json::object());
    core::Json payload = runner_.revertNote(run.run_id, sc->second, params);
    payload["note"] = note;
    payload["instance"] = fence.owner;
    payload["epoch"] = fence.epoch;
    const bool ok = !payload.contains("error");
    write_ctx.cancel();
    write_ctx = bounded();
    if (ok || !inj.revert_error) {
      // Every success, and the first failure; later failures only count on the row.
      store_.event(write_ctx, run.run_id, inj.scenario_id, "note", "runner",
                   core::sortKeys(payload));
    }
    if (ok) {
      core::logf("run {}: injection {} of scenario {} reverted", run.run_id, inj.id,
                 inj.scenario_id);
      if (on_fault_) {
        on_fault_(sc->second, false);
      }
      if (auto st = store_.clearInjection(write_ctx, inj.id); !st) {
        core::logf("injection clear: {}", st.error().message());
      }
    } else {
      const std::string error = payload["error"].get<std::string>();
      core::logf(
          "run {}: injection {} of scenario {}: the revert failed: {}; it stays recorded "
          "and is tried again",
          run.run_id, inj.id, inj.scenario_id, error);
      (void)store_.markRevertFailed(write_ctx, inj.id, error);
    }
  }
  core::Context end_ctx = bounded();
  core::ScopeExit release_end([&] { end_ctx.cancel(); });
  if (run.status == "running") {
    store_.event(end_ctx, run.run_id, std::nullopt, "note", "runner",
                 core::jsonMap({{"phase", "recovery"}, {"note", kRestartNote}}));
    auto ended = leases_->endRun(end_ctx, run.run_id, fence, "aborted");
    if (!ended || !*ended) {
      core::logf(
          "run {}: could not be recorded as aborted: {}", run.run_id,
          ended ? std::string("taken over meanwhile") : core::quote(ended.error().message()));
      return;
    }
    core::logf("run {} aborted: {}", run.run_id, kRestartNote);
    return;
  }
  if (auto st = leases_->release(end_ctx, run.run_id, fence); !st) {
    core::logf("run {}: its lease could not be given up: {}", run.run_id, st.error().message());
  }
}

}  // namespace campaign
