// RunLocks: which instance of the service executes which run, kept as session advisory locks
// of the measurement database on a connection of their own, outside the pool. The server
// releases a session's locks when the session or the process ends, so a run whose lock is
// free has no live instance behind it.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "pg/connection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace store {

// The two key spaces of the advisory locks (their first key): the one lock of the instance
// that executes a run (second key: hashtext('')), and one lock per run (second key: the
// hashtext of its id).
inline constexpr int32_t kActiveRunLockSpace = 0x48520001;
inline constexpr int32_t kRunLockSpace = 0x48520002;

class RunLocks {
 public:
  // url: the measurement database's connection URL (pool settings in its query are dropped).
  // Nothing is opened until the first call. The session runs on rt (see
  // pg::Connection::open), and releases are bounded in time on it; rt must outlive the locks.
  RunLocks(const core::Runtime& rt, std::string url);
  ~RunLocks() = default;
  RunLocks(const RunLocks&) = delete;
  RunLocks& operator=(const RunLocks&) = delete;

  // Takes the lock that one executing run per database holds, then the run's own lock.
  // False when another session holds either; nothing is kept then.
  [[nodiscard]] core::Result<bool> acquire(const core::Context& ctx, const std::string& run_id);
  // Gives both up. A session that was lost has given them up already.
  void release(const std::string& run_id);

  // The run executed by another session: a "running" run whose lock is held elsewhere, the
  // newest when there are several; empty when none is found.
  [[nodiscard]] core::Result<std::string> runningElsewhere(const core::Context& ctx);

  // Takes the lock of a run this instance does not execute: true when it was free, so that
  // the instance that executed the run is gone; the lock is then held until releaseRun.
  [[nodiscard]] core::Result<bool> claimRun(const core::Context& ctx, const std::string& run_id);
  void releaseRun(const std::string& run_id);

  enum class Hold : uint8_t {
    kHeld,     // the session is alive
    kRetaken,  // the session was lost; a new one holds both locks again
    kLost,     // the session was lost and another session holds a lock now
    // The session was lost and the database could not be reached (or failed) to take the
    // locks again: nothing is held; another call tries again.
    kUnreachable,
  };
  // Checks the session with a round trip while run_id executes; when it is gone, opens a
  // new one at once and takes the run's locks again.
  Hold keep(const core::Context& ctx, const std::string& run_id);

  // The backend process id of the session, 0 when none is open (for tests).
  int sessionPid();

 private:
  core::Status openLocked(const core::Context& ctx);
  core::Result<bool> tryLock(const core::Context& ctx, int32_t space, const std::string& key);
  void unlock(int32_t space, const std::string& key);
  core::Result<bool> acquireLocked(const core::Context& ctx, const std::string& run_id);

  const core::Runtime& rt_;
  const std::string url_;
  std::mutex mu_;                       // one statement at a time on the session
  std::optional<pg::Connection> conn_;  // guarded by mu_
};

}  // namespace store
