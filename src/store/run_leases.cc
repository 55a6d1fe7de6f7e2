/*
 * Keeps the ownership of runs as leases on their database rows and reads the injections not yet
 * cleared. An instance gets a fence, its name plus an epoch, from claimNew or takeOver and passes
 * it to renew, insertInjection, endRun and release. Those statements match the row on owner and
 * epoch, so a stale fence changes nothing and shows up as an empty result instead of an error.
 * Recovery goes through lapsed and then takeOver, which rechecks what lapsed saw. No ownership
 * state is kept in memory: the object holds just the pool and the lease length, and times are
 * compared on the database's clock.
 */
#include "store/run_leases.h"

#include "store/pg_store.h"
#include "store/read_list.h"

#include <fmt/format.h>

#include <chrono>

namespace store {
namespace {

// The lease's length as an interval the statements add to now(), in milliseconds.
std::string interval(core::Duration d) {
  // The text is cast by ::interval in the statements, so a ttl of 30 s becomes "30000
  // milliseconds". A remainder below one millisecond is cut off.
  return fmt::format("{} milliseconds",
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Checks neither the previous owner nor the epoch, so it fits a row that was just created; a run
// that may have an owner has to go through kTakeOver.
const std::string kClaimNew =
    "UPDATE runs SET owner=$2, epoch=1, lease_until=now()+$3::interval, renewed_at=now() "
    "WHERE run_id=$1 RETURNING epoch";
// Leaves out the lease end on purpose: a late owner may still renew as long as no takeover has
// changed the epoch. After endRun or release the owner is NULL, which equals no name, so the old
// fence fails here too.
const std::string kRenew =
    "UPDATE runs SET lease_until=now()+$4::interval, renewed_at=now() "
    "WHERE run_id=$1 AND owner=$2 AND epoch=$3 RETURNING 1";
// The update and the insert are one statement. If the fence no longer matches, owned is empty, the
// SELECT yields no row and nothing is inserted; there is no gap between check and insert in which
// the run could be lost.
const std::string kInsertInjection =
    "WITH owned AS (UPDATE runs SET lease_until=now()+$4::interval, renewed_at=now() "
    "WHERE run_id=$1 AND owner=$2 AND epoch=$3 RETURNING run_id, epoch) "
    "INSERT INTO injections (run_id,scenario_id,t_inject,method,params,epoch) "
    "SELECT owned.run_id,$5,now(),$6,$7,owned.epoch FROM owned RETURNING id";
// Setting lease_until to now() makes the lease count as run out from the next moment, so a run
// ended with uncleared injections can be picked up by kLapsed without waiting for the ttl. The
// epoch stays, and a later takeover counts on from it.
const std::string kEndRun =
    "UPDATE runs SET finished_at=now(), status=$4, owner=NULL, lease_until=now() "
    "WHERE run_id=$1 AND owner=$2 AND epoch=$3 RETURNING 1";
const std::string kRelease =
    "UPDATE runs SET owner=NULL, lease_until=now() WHERE run_id=$1 AND owner=$2 AND epoch=$3";
// lease_until is compared as whole microseconds, the database's own resolution.
const std::string kLapsed =
    "SELECT r.run_id, r.status, r.owner, r.epoch, "
    "COALESCE((extract(epoch FROM r.lease_until)*1000000)::bigint, 0), "
    "COALESCE(r.renewed_at < pg_postmaster_start_time(), false), "
    "extract(epoch FROM now()-pg_postmaster_start_time())::float8, "
    "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype='advisory' AND l.granted "
    "AND l.objsubid=2 AND l.classid=$1::int4::oid AND l.objid=hashtext(r.run_id)::oid "
    "AND l.pid<>pg_backend_pid() "
    "AND l.database=(SELECT oid FROM pg_database WHERE datname=current_database())), "
    "r.scenario_hashes, COALESCE(r.skip_revert,false) "
    "FROM runs r WHERE (r.lease_until IS NULL OR r.lease_until < now()) AND (r.status='running' "
    "OR EXISTS (SELECT 1 FROM injections i WHERE i.run_id=r.run_id AND i.t_clear IS NULL "
    "AND (i.revert_next_at IS NULL OR i.revert_next_at <= now()))) "
    "ORDER BY r.started_at, r.run_id";
// Compares and swaps on epoch and lease end. If two instances both saw epoch 3, the first update
// makes it 4 and the second matches no row. The lease end is compared as well because a renewal
// moves it without touching the epoch. Its expression must stay the same as in kLapsed, including
// 0 for NULL, or the values would not match.
const std::string kTakeOver =
    "UPDATE runs SET owner=$2, epoch=epoch+1, lease_until=now()+$5::interval, renewed_at=now() "
    "WHERE run_id=$1 AND epoch=$3 "
    "AND COALESCE((extract(epoch FROM lease_until)*1000000)::bigint, 0)=$4 "
    "AND (lease_until IS NULL OR lease_until < now()) RETURNING epoch";
const std::string kLiveRun =
    "SELECT run_id FROM runs WHERE status='running' AND owner IS NOT NULL "
    "AND lease_until >= now() ORDER BY started_at DESC LIMIT 1";
// Leases already run out are left out, so the result is not negative. With other owners' leases
// ending in 12 s and 30 s it is 12.
const std::string kNextLapse =
    "SELECT extract(epoch FROM min(lease_until)-now())::float8 FROM runs "
    "WHERE owner IS NOT NULL AND owner<>$1 AND lease_until >= now()";
const std::string kOpenInjections =
    "SELECT i.id, i.run_id, i.scenario_id, i.method, i.params, i.t_inject, i.revert_error, "
    "i.revert_failed_at, i.revert_attempts, "
    "(i.revert_next_at IS NULL OR i.revert_next_at <= now()), "
    "(r.owner IS NULL OR r.lease_until IS NULL OR r.lease_until < now()) "
    "FROM injections i JOIN runs r USING (run_id) WHERE i.t_clear IS NULL "
    "AND ($1='' OR i.run_id=$1) ORDER BY i.id";
// An uncleared injection of a run under a valid lease is not counted until a revert of it fails,
// since its fault may still be intended.
const std::string kUnrevertedCount =
    "SELECT count(*) FROM injections i JOIN runs r USING (run_id) WHERE i.t_clear IS NULL "
    "AND (i.revert_error IS NOT NULL OR r.owner IS NULL OR r.lease_until IS NULL "
    "OR r.lease_until < now())";
// Not fenced by an epoch, so it works whoever owns the run. The t_clear test keeps a second call
// from overwriting the first clearing's time and name.
const std::string kClearByHand =
    "UPDATE injections SET t_clear=now(), cleared_by=$2 WHERE id=$1 AND t_clear IS NULL "
    "RETURNING 1";

// Reads by position, so the indexes must follow the column order of kLapsed. The owner and the
// hashes may be NULL and are read as optionals; the lease end, the restart flag and skip_revert
// are made non-null by COALESCE in the query. The first column that fails to convert ends the read
// with its error.
core::Result<LapsedRun> readLapsed(const pg::Row& row) {
  LapsedRun r;
  ASSIGN_OR_RETURN(r.run_id, row.get<std::string>(0));
  ASSIGN_OR_RETURN(r.status, row.get<std::string>(1));
  ASSIGN_OR_RETURN(r.owner, row.get<std::optional<std::string>>(2));
  ASSIGN_OR_RETURN(r.epoch, row.get<int64_t>(3));
  ASSIGN_OR_RETURN(r.lease_until_us, row.get<int64_t>(4));
  ASSIGN_OR_RETURN(r.renewed_before_restart, row.get<bool>(5));
  ASSIGN_OR_RETURN(r.server_up_s, row.get<double>(6));
  ASSIGN_OR_RETURN(r.lock_held, row.get<bool>(7));
  ASSIGN_OR_RETURN(r.scenario_hashes, row.get<std::optional<std::string>>(8));
  ASSIGN_OR_RETURN(r.skip_revert, row.get<bool>(9));
  return r;
}

// Indexes follow the column order of kOpenInjections; its last two columns are computed there,
// against the database's clock.
core::Result<OpenInjection> readOpen(const pg::Row& row) {
  OpenInjection i;
  ASSIGN_OR_RETURN(i.id, row.get<int64_t>(0));
  ASSIGN_OR_RETURN(i.run_id, row.get<std::string>(1));
  ASSIGN_OR_RETURN(i.scenario_id, row.get<std::string>(2));
  ASSIGN_OR_RETURN(i.method, row.get<std::string>(3));
  ASSIGN_OR_RETURN(i.params, row.get<std::string>(4));
  ASSIGN_OR_RETURN(i.t_inject, row.get<std::optional<core::Time>>(5));
  ASSIGN_OR_RETURN(i.revert_error, row.get<std::optional<std::string>>(6));
  ASSIGN_OR_RETURN(i.revert_failed_at, row.get<std::optional<core::Time>>(7));
  ASSIGN_OR_RETURN(i.revert_attempts, row.get<int64_t>(8));
  ASSIGN_OR_RETURN(i.retry_due, row.get<bool>(9));
  ASSIGN_OR_RETURN(i.abandoned, row.get<bool>(10));
  return i;
}

}  // namespace

// Absent values are written as null, so these keys are present in each object. params and
// retry_due are not part of the output.
core::Json toJSON(const OpenInjection& i) {
  core::Json j = core::Json::object();
  j["id"] = i.id;
  j["run_id"] = i.run_id;
  j["scenario_id"] = i.scenario_id;
  j["method"] = i.method;
  j["t_inject"] = i.t_inject ? core::Json(core::formatTime(*i.t_inject)) : core::Json(nullptr);
  j["revert_error"] = i.revert_error ? core::Json(*i.revert_error) : core::Json(nullptr);
  j["revert_failed_at"] =
      i.revert_failed_at ? core::Json(core::formatTime(*i.revert_failed_at)) : core::Json(nullptr);
  j["revert_attempts"] = i.revert_attempts;
  j["abandoned"] = i.abandoned;
  return j;
}

RunLeases::RunLeases(pg::Pool& pool, core::Duration ttl) : pool_(pool), ttl_(ttl) {}

core::Result<Fence> RunLeases::claimNew(const core::Context& ctx, const std::string& run_id,
                                        const std::string& owner) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_.exec(ctx, kClaimNew, pg::params(run_id, owner, interval(ttl_))));
  if (res.rows() != 1) {
    return core::fail(core::ErrorKind::kNotFound, "run " + run_id + " not found");
  }
  ASSIGN_OR_RETURN(int64_t epoch, res.row(0).get<int64_t>(0));
  return Fence{.owner = owner, .epoch = epoch};
}

core::Result<bool> RunLeases::renew(const core::Context& ctx, const std::string& run_id,
                                    const Fence& fence) {
  ASSIGN_OR_RETURN(
      pg::QueryResult res,
      pool_.exec(ctx, kRenew, pg::params(run_id, fence.owner, fence.epoch, interval(ttl_))));
  // False means the fence matched no row. A statement that failed returns an error instead, so a
  // caller can tell a lost run from a database that did not answer.
  return res.rows() == 1;
}

core::Result<std::optional<int64_t>> RunLeases::insertInjection(
    const core::Context& ctx, const Fence& fence, const std::string& run_id,
    const std::string& scenario_id, const std::string& method, const core::Json& params) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_.exec(ctx, kInsertInjection,
                              pg::params(run_id, fence.owner, fence.epoch, interval(ttl_),
                                         scenario_id, method, storedJSON(params))));
  // No row means the fence did not match and no injection was recorded, so the caller has no
  // record under which to start the fault.
  if (res.rows() != 1) {
    return std::optional<int64_t>();
  }
  ASSIGN_OR_RETURN(int64_t id, res.row(0).get<int64_t>(0));
  return std::optional<int64_t>(id);
}

core::Result<bool> RunLeases::endRun(const core::Context& ctx, const std::string& run_id,
                                     const Fence& fence, const std::string& status) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_.exec(ctx, kEndRun, pg::params(run_id, fence.owner, fence.epoch, status)));
  return res.rows() == 1;
}

core::Status RunLeases::release(const core::Context& ctx, const std::string& run_id,
                                const Fence& fence) {
  // The row count is dropped: if the run was taken over meanwhile, the update matches nothing, the
  // new owner's lease is untouched and the call still succeeds.
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_.exec(ctx, kRelease, pg::params(run_id, fence.owner, fence.epoch)));
  (void)res;
  return {};
}

List<LapsedRun> RunLeases::lapsed(const core::Context& ctx, int32_t lock_space) {
  return readList<LapsedRun>(pool_, ctx, kLapsed, pg::params(static_cast<int64_t>(lock_space)),
                             readLapsed);
}

core::Result<std::optional<Fence>> RunLeases::takeOver(const core::Context& ctx,
                                                       const LapsedRun& seen,
                                                       const std::string& owner) {
  ASSIGN_OR_RETURN(
      pg::QueryResult res,
      pool_.exec(ctx, kTakeOver,
                 pg::params(seen.run_id, owner, seen.epoch, seen.lease_until_us, interval(ttl_))));
  // Either another instance was first or the owner renewed after lapsed read the row; seen is then
  // out of date.
  if (res.rows() != 1) {
    return std::optional<Fence>();
  }
  ASSIGN_OR_RETURN(int64_t epoch, res.row(0).get<int64_t>(0));
  return std::optional<Fence>(Fence{.owner = owner, .epoch = epoch});
}

core::Result<std::string> RunLeases::liveRun(const core::Context& ctx) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_.exec(ctx, kLiveRun));
  if (res.rows() == 0) {
    return std::string();
  }
  return res.row(0).get<std::string>(0);
}

core::Result<std::optional<double>> RunLeases::nextLapse(const core::Context& ctx,
                                                         const std::string& owner) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_.exec(ctx, kNextLapse, pg::params(owner)));
  if (res.rows() != 1) {
    return std::optional<double>();
  }
  // min() yields one row even when no lease matches, with NULL in it, which is read as an absent
  // value.
  return res.row(0).get<std::optional<double>>(0);
}

List<OpenInjection> RunLeases::openInjections(const core::Context& ctx, const std::string& run_id) {
  return readList<OpenInjection>(pool_, ctx, kOpenInjections, pg::params(run_id), readOpen);
}

core::Result<int64_t> RunLeases::unrevertedCount(const core::Context& ctx) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_.exec(ctx, kUnrevertedCount));
  // count(*) returns one row even for a count of 0, so anything else is an internal error.
  if (res.rows() != 1) {
    return core::fail(core::ErrorKind::kInternal, "no rows in result set");
  }
  return res.row(0).get<int64_t>(0);
}

core::Result<bool> RunLeases::clearByHand(const core::Context& ctx, int64_t id,
                                          const std::string& by) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_.exec(ctx, kClearByHand, pg::params(id, by)));
  return res.rows() == 1;
}

}  // namespace store
