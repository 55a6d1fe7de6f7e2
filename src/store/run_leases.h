// RunLeases: which instance owns which run, kept as a lease on the run's row (owner, epoch,
// lease end on the database's clock), and the injections whose faults may still be live.
// Every act on the platform (inject, revert) and every verdict of a run is fenced by its
// epoch: an owner that finds the epoch moved has lost the run and stops acting on it.
//
// The rules, all decided by the database's clock and by updates that check the epoch:
// - The owner renews its lease every few seconds (renew); a renewal succeeds while the epoch
//   is the one the owner holds, also after the lease ran out, since nobody took the run.
// - Another instance may take a run over only when the lease has run out, by takeOver, which
//   increments the epoch only if the epoch and lease end are still those it saw. The caller
//   decides when a lapsed lease means the owner is gone (see campaign::RunManager).
// - An injection row is written before its fault, fenced (insertInjection), and cleared only
//   by a revert that succeeded or by an operator (clearByHand); a failed revert is marked
//   (store::Store::markRevertFailed) and tried again.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "pg/pool.h"
#include "store/store.h"

#include <cstdint>
#include <optional>
#include <string>

namespace store {

// What an owner acts under: its instance name and the epoch it holds.
struct Fence {
  std::string owner;
  int64_t epoch = 0;
};

// A run some instance may have to recover: its lease has run out (or it has none) and it is
// still "running" or has injections not cleared.
struct LapsedRun {
  std::string run_id;
  std::string status;
  std::optional<std::string> owner;
  int64_t epoch = 0;
  // The lease end in microseconds since the Unix epoch (0 without a lease), compared exactly
  // by takeOver.
  int64_t lease_until_us = 0;
  // The owner last renewed before the database server last started: it may be reconnecting.
  bool renewed_before_restart = false;
  // Seconds since the database server started.
  double server_up_s = 0;
  // Some session holds the run's advisory lock (see RunLocks): its instance may be alive.
  bool lock_held = false;
  std::optional<std::string> scenario_hashes;
  bool skip_revert = false;
};

// An injection whose revert has not succeeded, as the self-check, the metrics and the run page
// show it.
struct OpenInjection {
  int64_t id = 0;
  std::string run_id;
  std::string scenario_id;
  std::string method;
  std::string params;  // JSON text
  std::optional<core::Time> t_inject;
  std::optional<std::string> revert_error;
  std::optional<core::Time> revert_failed_at;
  int64_t revert_attempts = 0;
  // No retry is due before then (database clock), absent when none failed.
  bool retry_due = true;
  // The run's lease has run out or nobody holds it: no live instance is acting on it.
  bool abandoned = false;
};

core::Json toJSON(const OpenInjection& i);

class RunLeases {
 public:
  // pool must outlive the leases. ttl: how long a lease lasts after each renewal.
  RunLeases(pg::Pool& pool, core::Duration ttl);

  core::Duration ttl() const { return ttl_; }

  // Puts a newly created run under owner with epoch 1.
  [[nodiscard]] core::Result<Fence> claimNew(const core::Context& ctx, const std::string& run_id,
                                             const std::string& owner);
  // Extends the lease; false when the epoch moved (the run was taken over) or the run has no
  // owner any more.
  [[nodiscard]] core::Result<bool> renew(const core::Context& ctx, const std::string& run_id,
                                         const Fence& fence);
  // The write-ahead record of an injection: inserts the row (with params, what a revert
  // needs) and renews the lease in one statement, only while fence holds. The row's id, or
  // absent when the run was lost.
  [[nodiscard]] core::Result<std::optional<int64_t>> insertInjection(
      const core::Context& ctx, const Fence& fence, const std::string& run_id,
      const std::string& scenario_id, const std::string& method, const core::Json& params);
  // Ends the run with status and gives the lease up, only while fence holds: false when the
  // run was lost.
  [[nodiscard]] core::Result<bool> endRun(const core::Context& ctx, const std::string& run_id,
                                          const Fence& fence, const std::string& status);
  // Gives the lease up (the run keeps its status), only while fence holds.
  [[nodiscard]] core::Status release(const core::Context& ctx, const std::string& run_id,
                                     const Fence& fence);

  // Runs whose lease has run out, or which have none, that are "running" or have injections
  // not cleared whose next revert is due; oldest first. lock_space: the advisory lock space of the
  // runs' locks.
  List<LapsedRun> lapsed(const core::Context& ctx, int32_t lock_space);
  // Takes the run over for owner when its epoch and lease end are still the ones seen and the
  // lease has run out: the new fence, or absent when another instance moved first.
  [[nodiscard]] core::Result<std::optional<Fence>> takeOver(const core::Context& ctx,
                                                            const LapsedRun& seen,
                                                            const std::string& owner);

  // The newest run that is "running" under a lease that has not run out; empty when none.
  [[nodiscard]] core::Result<std::string> liveRun(const core::Context& ctx);
  // Seconds until the earliest lease of another owner than owner runs out; absent when no
  // other owner holds one.
  [[nodiscard]] core::Result<std::optional<double>> nextLapse(const core::Context& ctx,
                                                              const std::string& owner);

  // Injections not cleared. With run_id, those of that run; otherwise those of every run.
  List<OpenInjection> openInjections(const core::Context& ctx, const std::string& run_id = "");
  // How many injections have had a revert fail, or belong to a run no instance holds, and are
  // not cleared.
  [[nodiscard]] core::Result<int64_t> unrevertedCount(const core::Context& ctx);
  // Clears an injection by hand, recording who did; false when there is no such injection
  // or it was cleared already.
  [[nodiscard]] core::Result<bool> clearByHand(const core::Context& ctx, int64_t id,
                                               const std::string& by);

 private:
  pg::Pool& pool_;
  const core::Duration ttl_;
};

}  // namespace store
