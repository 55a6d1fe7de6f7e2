// The decisions on a proposal in PgStore: approval and rejection, and the guarded updates that
// report whether they changed the row. Each is one statement whose WHERE clause holds the
// whole guard, so concurrent callers are settled by the database's row lock: at most one of
// them sees one affected row.
#include "store/pg_store.h"

namespace store {
namespace {

// Approval of a proposal not yet decided; the guarded form also refuses an expired one.
const std::string kApproveProposal =
    "UPDATE proposals SET approved_at=now(), approved_by=$2 WHERE token=$1 AND approved_at IS "
    "NULL AND rejected_at IS NULL";
const std::string kTryApproveProposal = kApproveProposal + " AND expires_at > now()";
const std::string kRejectProposal =
    "UPDATE proposals SET rejected_at=now() WHERE token=$1 AND approved_at IS NULL AND "
    "rejected_at IS NULL";
const std::string kClaimApprovedProposal =
    "UPDATE proposals SET executed_at=now() WHERE token=$1 AND approved_at IS NOT NULL AND "
    "executed_at IS NULL AND rejected_at IS NULL AND expires_at > now()";

}  // namespace

core::Status PgStore::approveProposal(const core::Context& ctx, const std::string& token,
                                      const std::string& by) {
  RETURN_IF_ERROR(pool_->exec(ctx, kApproveProposal, pg::params(token, by)));
  return {};
}

core::Status PgStore::rejectProposal(const core::Context& ctx, const std::string& token) {
  RETURN_IF_ERROR(tryRejectProposal(ctx, token));
  return {};
}

core::Result<bool> PgStore::tryApproveProposal(const core::Context& ctx, const std::string& token,
                                               const std::string& by) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_->exec(ctx, kTryApproveProposal, pg::params(token, by)));
  return res.affected() == 1;
}

core::Result<bool> PgStore::tryRejectProposal(const core::Context& ctx, const std::string& token) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_->exec(ctx, kRejectProposal, pg::params(token)));
  return res.affected() == 1;
}

core::Result<bool> PgStore::claimApprovedProposal(const core::Context& ctx,
                                                  const std::string& token) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_->exec(ctx, kClaimApprovedProposal, pg::params(token)));
  return res.affected() == 1;
}

}  // namespace store
