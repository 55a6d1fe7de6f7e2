// RunManager: the single active run. Accepts a new run, records it, executes its scenarios
// on a task of its own, lets it be aborted, and hands snapshots of it to the subsystems that
// attribute alerts, diagnoses, proposals and actions to it.
#pragma once

#include "campaign/active_run.h"
#include "campaign/run_request.h"
#include "campaign/runner_settings.h"
#include "campaign/scenario_runner.h"
#include "campaign/slo_judge.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/task_group.h"
#include "core/time.h"
#include "effectors/step_runner.h"
#include "metrics/registry.h"
#include "scenario/scenario.h"
#include "store/durable_store.h"
#include "store/run_leases.h"
#include "store/run_locks.h"
#include "store/store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace campaign {

// prefix, the UTC time t as YYYYMMDD-hhmmss, "-", and 8 random lower-case hex digits.
std::string newID(std::string_view prefix, core::Time t);

// Why a run did not start. active_run_id is set for a conflict (kind kConflict): the run that
// executes, or the run whose fault may still be live, with injection_id, its injection that
// is not reverted.
struct StartError {
  StartError(core::Error e, std::string active = "", std::optional<int64_t> injection = {})
      : err(std::move(e)), active_run_id(std::move(active)), injection_id(injection) {}
  core::Error err;
  std::string active_run_id;
  std::optional<int64_t> injection_id;
};

// Told that a run, or one scenario of it, has ended or is being stopped: scenario_id is
// empty for the whole run; why says how ("run aborted", "scenario ended", ...).
using EndListener = std::function<void(const std::string& run_id, const std::string& scenario_id,
                                       const std::string& why)>;

class RunManager {
 public:
  // Every reference must outlive the manager. runs_active is set to 1 while a run executes.
  // Runs execute on rt's pool, and their waits and time limits run on its clock. The run's
  // own writes go through durable, the write queue over store that the manager shares with
  // the other writers of a run's record; going away, the manager closes it (see ~RunManager),
  // so those writers go first.
  //
  // With locks, an executing run holds its locks in the measurement database, so that no
  // other instance on that database starts a run meanwhile; with leases too, the run belongs
  // to this instance through its lease, every act on the platform and every verdict is
  // fenced by its epoch, and runs whose owner is gone are recovered (recoverAbandoned).
  // Without, the manager knows only its own runs. unreverted, when given, is set by each
  // recovery pass to the number of injections whose revert has not succeeded.
  RunManager(const core::Runtime& rt, RunnerSettings settings, store::Store& store,
             store::DurableStore& durable, const scenario::ScenarioMap& scenarios,
             effectors::StepRunner& steps, const SloJudge& judge, metrics::Gauge& runs_active,
             store::RunLocks* locks = nullptr, store::RunLeases* leases = nullptr,
             metrics::Gauge* unreverted = nullptr);
  // Cancels an executing run, including its revert, closes the write queue (the run writes
  // still held are given up, and so are later ones), and waits for its task.
  ~RunManager();
  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;

  // A copy of the active run, taken under the lock; absent when no run executes.
  std::optional<ActiveRun> current() const;

  // Validates req, installs it as the active run, records it and starts executing it. The
  // record is written on a context of the manager's own, not on ctx, so a client that goes
  // away meanwhile cannot leave a recorded run behind that never executes. Errors: "shutting
  // down" (kUnavailable) after shutdown(); "recovering abandoned runs" (kUnavailable) until
  // the first recovery pass is done; the checks of validateRunRequest (kInvalidArgument); "a
  // run is active" (kConflict) with the active run's id, also when another instance executes
  // it; "a fault of an earlier run may still be live" (kConflict) with that run and its
  // injection while an injection is not reverted; the store's error.
  [[nodiscard]] std::expected<std::string, StartError> start(const core::Context& ctx,
                                                             const RunRequest& req);

  // Requests the stop of the active run when its id is id; false when no such run is active.
  // The run stays active until its task has ended.
  bool abort(const std::string& id);

  // Refuses every later start and aborts the active run, whose revert, clear and verdict
  // then run as after an abort. Returns at once.
  void shutdown();

  // Waits up to limit until no run is active; true when that happened in time. A run stays
  // active until its end has been recorded or given up.
  [[nodiscard]] bool waitIdle(core::Duration limit);

  // Marks the run finished (without touching an executing run); drift_after only when given.
  [[nodiscard]] core::Status finish(const core::Context& ctx, const std::string& id,
                                    std::optional<int64_t> drift_after);

  // Registers the listener of run and scenario ends; call before the first start(). It is
  // called without the manager's lock, on the thread that ends or stops the run: on abort,
  // on shutdown, when a scenario ends, when the run's task ends and when a run is marked
  // finished.
  void onEnd(EndListener listener) { on_end_ = std::move(listener); }
  // Registers the listener told when a fault goes live (its inject step starts) and when it
  // is reverted, here or by recovery; call before the first start().
  void onFault(ScenarioRunner::FaultListener listener) {
    runner_.onFault(listener);
    on_fault_ = std::move(listener);
  }
  // Recovers the runs whose owner is gone: every run that is "running" or has injections not
  // cleared, whatever its status, whose lease has run out and whose owner is taken for gone
  // (no owner; or no session holds the run's lock, the lease stayed unrenewed for
  // takeover_confirm, and, when the owner last renewed before the database's last start, the
  // database has been up for restart_grace). It takes the run over (a new epoch), reverts each
  // injection not cleared whose retry is due with the revert step of the scenario now loaded
  // under its id (unless the run skips reverts), clears it when the revert succeeded and marks
  // it otherwise, and ends a "running" run "aborted" with the note "the service restarted
  // during the run"; then gives the lease up. Runs executed by a live instance, this one
  // included, are left alone. Needs leases; without them it does nothing. Returns the number
  // of runs taken over.
  [[nodiscard]] core::Result<int> recoverAbandoned();
  // A first recoverAbandoned at once, then one every settings().recover_every (sooner when a
  // lease of another instance runs out before), on a task of its own until the manager goes
  // away. Starts are refused until the first pass has succeeded.
  void recoverPeriodically();
  // Whether a recovery pass has succeeded since the manager was made (always true without
  // leases).
  bool recovered() const { return recovered_.load(); }
  // The injections whose fault may still be live with no revert under way (a revert failed,
  // or no live instance holds their run), of one run or of all when run_id is empty; none
  // without leases.
  store::List<store::OpenInjection> unrevertedInjections(const core::Context& ctx,
                                                         const std::string& run_id = "");
  // Clears an injection by hand, for an operator who checked that its fault is gone, and
  // notes who did on its run. Errors: "injection not found or already cleared" (kNotFound);
  // "runs have no leases here" (kUnavailable) without leases; the database's error.
  [[nodiscard]] core::Status clearByHand(const core::Context& ctx, int64_t id,
                                         const std::string& by);

  // This instance's name as its leases carry it.
  const std::string& instanceName() const { return instance_; }

  store::Store& store() { return store_; }
  const RunnerSettings& settings() const { return settings_; }

  // Names the scenario being executed, or clears it (sc null). Only the run's task calls it.
  void setScenario(const scenario::Scenario* sc, core::Time t_inject);

 private:
  void execute(const core::Context& ctx, const std::string& run_id, const RunRequest& req,
               const std::optional<store::Fence>& fence);
  // Records the run's end through the durable store and logs how it ended.
  void recordEnd(const std::string& run_id, const std::string& status);
  void ended(const std::string& run_id, const std::string& scenario_id, const std::string& why);
  // While the run executes, checks its lock's session every lock_check_every; a lost one is
  // replaced at once. The run is aborted when another session holds its locks, or when the
  // database could not be reached to take them again for settings().write_retry_for.
  void watchLock(const core::Context& watch, const core::Context& run_ctx,
                 const std::string& run_id);
  // Whether a lapsed run's owner is taken for gone now (see recoverAbandoned); remembers
  // when each lapsed lease was first seen.
  bool ownerGone(const store::LapsedRun& run, core::SteadyTime now);
  // Reverts, clears and ends one run taken over under fence.
  void recoverRun(const store::LapsedRun& run, const store::Fence& fence);
  // Records the run's end under its lease, after the writes queued before; false when the run
  // was lost or the end could not be recorded in time.
  void recordOwnedEnd(RunLease& lease, const std::string& status);
  // The time until the next recovery pass.
  core::Duration nextRecovery();
  // Waits up to limit for the first recovery pass; whether it is done.
  bool waitRecovered(core::Duration limit);

  const RunnerSettings settings_;
  const SloJudge& judge_;  // whose objectives each run records
  const core::Clock& clock_;
  store::Store& store_;
  const scenario::ScenarioMap& scenarios_;
  metrics::Gauge& runs_active_;
  store::RunLocks* const locks_;      // may be null
  store::RunLeases* const leases_;    // may be null
  metrics::Gauge* const unreverted_;  // may be null
  const std::string instance_;
  std::atomic<bool> recovered_{false};
  // Lapsed leases seen by recovery, by run: the epoch and lease end seen, and since when.
  struct Lapse {
    int64_t epoch = 0;
    int64_t lease_until_us = 0;
    core::SteadyTime since{};
  };
  std::map<std::string, Lapse> lapses_;  // guarded by recover_mu_
  // Ends only when the manager goes away; the runs' contexts and the reverts derive from it.
  const core::Context lifetime_;
  // The run's own writes go through it, so that a database outage does not lose them.
  store::DurableStore& durable_;
  ScenarioRunner runner_;
  EndListener on_end_;                      // set before the first run
  ScenarioRunner::FaultListener on_fault_;  // set before the first run
  std::mutex recover_mu_;                   // one recovery pass at a time

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;       // active_ was reset
  std::condition_variable recovered_cv_;  // recovered_ was set
  std::optional<ActiveRun> active_;       // guarded by mu_
  std::optional<core::Context> run_ctx_;  // guarded by mu_; cancelled by abort
  bool closing_ = false;                  // guarded by mu_; set by shutdown

  core::TaskGroup tasks_;  // last: stopped first, while the members its tasks use exist
};

}  // namespace campaign
