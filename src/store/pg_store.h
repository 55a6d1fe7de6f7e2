// PgStore: the Store over a PostgreSQL connection pool, and newStore, which waits for the
// measurement database at start and applies the schema.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pg/pool.h"
#include "store/store.h"

#include <memory>
#include <string>

namespace store {

class PgStore final : public Store {
 public:
  // Events written without a time of their own (eventBatch) are stamped on clock, which
  // must outlive the store.
  PgStore(std::unique_ptr<pg::Pool> pool, const core::Clock& clock)
      : pool_(std::move(pool)), clock_(clock) {}

  core::Status ping(const core::Context& ctx) override;
  core::Status upsertScenarios(const core::Context& ctx,
                               const scenario::ScenarioMap& scenarios) override;
  core::Status createRun(const core::Context& ctx, const std::string& id,
                         const std::string& campaign, std::optional<int64_t> drift_before,
                         const std::string& git_sha, const std::string& notes,
                         const std::string& model,
                         std::optional<int64_t> auto_approve_after_s) override;
  core::Status finishRun(const core::Context& ctx, const std::string& id, const std::string& status,
                         std::optional<int64_t> drift_after) override;
  core::Status setRunRecovery(const core::Context& ctx, const std::string& id,
                              const core::Json& scenario_hashes, bool skip_revert) override;
  core::Status markRunShadow(const core::Context& ctx, const std::string& id) override;
  core::Status setRunSettings(const core::Context& ctx, const std::string& id,
                              const RunSettings& settings) override;
  List<OpenRunRow> runningRuns(const core::Context& ctx) override;
  core::Result<int64_t> insertInjection(const core::Context& ctx, const std::string& run_id,
                                        const std::string& scenario_id, const std::string& method,
                                        const core::Json& params) override;
  core::Status setInjectionParams(const core::Context& ctx, int64_t id,
                                  const core::Json& params) override;
  core::Status clearInjection(const core::Context& ctx, int64_t id) override;
  core::Status markRevertFailed(const core::Context& ctx, int64_t id,
                                const std::string& error) override;
  void event(const core::Context& ctx, const std::optional<std::string>& run_id,
             const std::optional<std::string>& scenario_id, const std::string& kind,
             const std::string& actor, const core::Json& payload) override;
  void eventBatch(const core::Context& ctx, std::span<const NewEvent> events) override;
  std::vector<core::Status> tryEventBatch(const core::Context& ctx, core::Time ts,
                                          std::span<const NewEvent> events) override;
  core::Status eventAt(const core::Context& ctx, core::Time ts,
                       const std::optional<std::string>& run_id,
                       const std::optional<std::string>& scenario_id, const std::string& kind,
                       const std::string& actor, const core::Json& payload) override;
  List<EventRow> events(const core::Context& ctx, const std::string& run_id,
                        const std::string& scenario_id) override;
  core::Status streamEvents(const core::Context& ctx, const std::string& run_id,
                            const std::string& scenario_id, const EventSink& sink) override;
  core::Status insertVerdict(const core::Context& ctx, const Verdict& v) override;
  List<Verdict> verdicts(const core::Context& ctx, const std::string& run_id) override;
  List<RunRow> runs(const core::Context& ctx, const std::string& run_id) override;
  List<RunRow> campaignRuns(const core::Context& ctx, const std::string& campaign) override;
  List<Verdict> campaignVerdicts(const core::Context& ctx, const std::string& campaign) override;
  // Defined in proposal_outcomes.cc.
  List<ScenarioOutcomes> runOutcomes(const core::Context& ctx, const std::string& run_id) override;
  List<ScenarioOutcomes> campaignOutcomes(const core::Context& ctx,
                                          const std::string& campaign) override;
  core::Result<int64_t> campaignRunCount(const core::Context& ctx,
                                         const std::string& campaign) override;
  List<InjectionRow> injections(const core::Context& ctx, const std::string& run_id) override;
  core::Status insertProposal(const core::Context& ctx, const std::string& token,
                              const std::optional<std::string>& run_id,
                              const std::optional<std::string>& scenario_id,
                              const std::string& action_id, const core::Json& target,
                              std::chrono::nanoseconds ttl) override;
  core::Result<ProposalRow> getProposal(const core::Context& ctx,
                                        const std::string& token) override;
  List<PendingProposal> pendingProposals(const core::Context& ctx, int limit) override;
  core::Status approveProposal(const core::Context& ctx, const std::string& token,
                               const std::string& by) override;
  core::Result<bool> claimProposal(const core::Context& ctx, const std::string& token,
                                   const std::string& by) override;
  core::Status markProposalExecuted(const core::Context& ctx, const std::string& token) override;
  core::Status rejectProposal(const core::Context& ctx, const std::string& token) override;
  // Defined in proposal_claims.cc.
  core::Result<bool> tryApproveProposal(const core::Context& ctx, const std::string& token,
                                        const std::string& by) override;
  core::Result<bool> tryRejectProposal(const core::Context& ctx, const std::string& token) override;
  core::Result<bool> claimApprovedProposal(const core::Context& ctx,
                                           const std::string& token) override;

  // The pool the store runs on, shared with the run leases (store/run_leases.h).
  pg::Pool& pool() { return *pool_; }
  pg::Pool& poolForTest() { return *pool_; }

 private:
  std::unique_ptr<pg::Pool> pool_;
  const core::Clock& clock_;
};

// Opens the pool from the connection URL (pool settings in its query), waits for the
// database (30 attempts, 2 s apart), applies the schema and returns the store. Errors: the
// last attempt's error unchanged, "schema: <server error>", or ctx.err() when ctx ends
// during a wait. Called once at start, before anything else touches the database. The pool
// runs on rt (see pg::Pool::create), which must outlive the store.
[[nodiscard]] core::Result<std::unique_ptr<PgStore>> newStore(const core::Runtime& rt,
                                                              const core::Context& ctx,
                                                              const std::string& dsn);

// newStore with a chosen number of attempts and wait between them.
[[nodiscard]] core::Result<std::unique_ptr<PgStore>> openStoreWithRetryForTest(
    const core::Runtime& rt, const core::Context& ctx, const std::string& dsn, int attempts,
    core::Duration wait);

// The JSON text the store writes for a jsonb value (event payloads, injection parameters,
// proposal targets, scenario specs): compact, with every U+0000 in a string written as
// U+FFFD, since jsonb refuses \u0000 and would lose the whole row over one character.
std::string storedJSON(const core::Json& v);

// The text insertProposal hands the server as the TTL interval: whole seconds of ttl,
// the fraction dropped (towards zero), as "%d seconds".
std::string ttlInterval(std::chrono::nanoseconds ttl);

}  // namespace store
