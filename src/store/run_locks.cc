/*
 * Holds advisory locks on one dedicated database session, opened on first need and replaced when
 * found dead. Public methods take mu_ and then use the private helpers, which expect it to be held
 * already. Executing a run takes two locks, the shared active one and the run's own, through
 * acquire; keep checks the session meanwhile and release gives both back. claimRun and releaseRun
 * handle the run's own lock alone.
 */
#include "store/run_locks.h"

#include "pg/conn_string.h"
#include "pg/pool_config.h"

#include <chrono>

namespace store {
namespace {

// Limit of the releases, which have no caller's context.
constexpr core::Duration kReleaseTimeout = std::chrono::seconds(10);

// Returns at once with false instead of waiting. PostgreSQL counts session locks, so taking one
// again in the same session succeeds and needs one more unlock.
const std::string kTryLock = "SELECT pg_try_advisory_lock($1::int4, hashtext($2))";
const std::string kUnlock = "SELECT pg_advisory_unlock($1::int4, hashtext($2))";
// Runs on the lock session itself, so the pid test leaves out the locks this object holds.
// pg_locks covers the whole server, hence the database test.
const std::string kRunningElsewhere =
    "SELECT r.run_id FROM runs r JOIN pg_locks l ON l.locktype='advisory' AND l.granted "
    "AND l.objsubid=2 AND l.classid=$1::int4::oid AND l.objid=hashtext(r.run_id)::oid "
    "AND l.pid<>pg_backend_pid() "
    "AND l.database=(SELECT oid FROM pg_database WHERE datname=current_database()) "
    "WHERE r.status='running' ORDER BY r.started_at DESC LIMIT 1";

}  // namespace

RunLocks::RunLocks(const core::Runtime& rt, std::string url) : rt_(rt), url_(std::move(url)) {}

core::Status RunLocks::openLocked(const core::Context& ctx) {
  if (conn_ && !conn_->broken() && conn_->aliveWhileIdle()) {
    return {};
  }
  // Emptied before connecting, so that a failure below leaves no session behind and unlock has
  // nothing to do.
  conn_.reset();
  ASSIGN_OR_RETURN(pg::SplitURL split, pg::splitPoolSettings(url_));
  ASSIGN_OR_RETURN(pg::ConnParams params, pg::parseConnString(split.conninfo));
  ASSIGN_OR_RETURN(pg::Connection conn,
                   pg::Connection::open(rt_, ctx, params, split.config.answer_timeout));
  conn_ = std::move(conn);
  return {};
}

// Uses conn_ unchecked: the caller must hold mu_ and have had openLocked succeed.
core::Result<bool> RunLocks::tryLock(const core::Context& ctx, int32_t space,
                                     const std::string& key) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   conn_->exec(ctx, kTryLock, pg::params(static_cast<int64_t>(space), key)));
  if (res.rows() != 1) {
    return core::fail(core::ErrorKind::kInternal, "advisory lock: no row");
  }
  return res.row(0).get<bool>(0);
}

void RunLocks::unlock(int32_t space, const std::string& key) {
  if (!conn_ || conn_->broken()) {
    return;  // the server ended the session and its locks with it
  }
  core::Context ctx = rt_.background().withTimeout(kReleaseTimeout);
  // A lock the session does not hold only draws a warning; a failure leaves the session
  // broken, and a new one holds nothing.
  (void)conn_->exec(ctx, kUnlock, pg::params(static_cast<int64_t>(space), key));
  ctx.cancel();
}

core::Result<bool> RunLocks::acquireLocked(const core::Context& ctx, const std::string& run_id) {
  RETURN_IF_ERROR(openLocked(ctx));
  ASSIGN_OR_RETURN(bool active, tryLock(ctx, kActiveRunLockSpace, ""));
  if (!active) {
    return false;
  }
  auto own = tryLock(ctx, kRunLockSpace, run_id);
  // Covers both an error and a lock held elsewhere. Without giving the active lock back, this
  // session would block other instances from executing any run. own is returned as it is, so an
  // error stays distinct from false.
  if (!own || !*own) {
    unlock(kActiveRunLockSpace, "");
  }
  return own;
}

core::Result<bool> RunLocks::acquire(const core::Context& ctx, const std::string& run_id) {
  std::lock_guard lock(mu_);
  return acquireLocked(ctx, run_id);
}

void RunLocks::release(const std::string& run_id) {
  std::lock_guard lock(mu_);
  // The reverse of the order of taking: the run's own lock goes first, while the active lock still
  // keeps other sessions from starting a run.
  unlock(kRunLockSpace, run_id);
  unlock(kActiveRunLockSpace, "");
}

core::Result<std::string> RunLocks::runningElsewhere(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(openLocked(ctx));
  ASSIGN_OR_RETURN(
      pg::QueryResult res,
      conn_->exec(ctx, kRunningElsewhere, pg::params(static_cast<int64_t>(kRunLockSpace))));
  if (res.rows() == 0) {
    return std::string();
  }
  return res.row(0).get<std::string>(0);
}

core::Result<bool> RunLocks::claimRun(const core::Context& ctx, const std::string& run_id) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(openLocked(ctx));
  return tryLock(ctx, kRunLockSpace, run_id);
}

void RunLocks::releaseRun(const std::string& run_id) {
  std::lock_guard lock(mu_);
  unlock(kRunLockSpace, run_id);
}

RunLocks::Hold RunLocks::keep(const core::Context& ctx, const std::string& run_id) {
  std::lock_guard lock(mu_);
  // The local checks come first, so the round trip is made just when the connection looks usable.
  if (conn_ && !conn_->broken() && conn_->aliveWhileIdle() && conn_->ping(ctx)) {
    return Hold::kHeld;
  }
  conn_.reset();  // whatever it held, the server has let go of
  auto again = acquireLocked(ctx, run_id);
  if (!again) {
    return Hold::kUnreachable;
  }
  return *again ? Hold::kRetaken : Hold::kLost;
}

int RunLocks::sessionPid() {
  std::lock_guard lock(mu_);
  return conn_ && !conn_->broken() ? conn_->backendPid() : 0;
}

}  // namespace store
