// DurableStore: a Store over another one that keeps a run's own writes while the measurement
// database is away. Writes are queued in the order they were made and applied one by one by
// a writer thread; one that fails because the database cannot be reached is retried with
// backoff until it lands or its time is up, and the writes behind it wait their turn. The
// caller never waits for a queued write, so a run keeps its own timing through an outage.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "store/store.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace store {

struct DurableOptions {
  // How long a write is kept, from the moment it was made, before it is given up.
  core::Duration give_up_after = std::chrono::minutes(10);
  // Wait before the first retry; doubled after each failed attempt, up to max_backoff.
  core::Duration first_backoff = std::chrono::milliseconds(100);
  core::Duration max_backoff = std::chrono::seconds(5);
  // Limit of one attempt, so that a database that does not answer at all cannot hold the
  // queue past the writes' time.
  core::Duration attempt_timeout = std::chrono::seconds(30);
  // Limit of eventBatch's direct insert when the caller's context has no deadline.
  core::Duration direct_timeout = std::chrono::seconds(5);
};

// Whether a write that failed with err may land when tried again: the database could not be
// reached, the connection was lost, or the attempt ran out of time. A statement the server
// rejected fails the same way again and is not retried.
bool retryable(const core::Error& err);

class DurableStore final : public Store {
 public:
  // inner and rt must outlive this store. The writes' times, their give-up and the waits
  // between retries run on the runtime's clock.
  DurableStore(Store& inner, const core::Runtime& rt, DurableOptions opts);
  // close(), then waits for the writer thread.
  ~DurableStore() override;
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // Queued writes. Each returns at once; ctx is not used, since the write outlives the call.
  //
  // event keeps the time of the call (the runtime's wall time) and writes it explicitly
  // (eventAt). Given up: "event
  // insert failed: <error>" on standard output, like the inner store's event.
  void event(const core::Context& ctx, const std::optional<std::string>& run_id,
             const std::optional<std::string>& scenario_id, const std::string& kind,
             const std::string& actor, const core::Json& payload) override;
  // The events are tried at once, straight on the inner store (all together, on ctx),
  // unless writes are held for an outage; those that could
  // not reach the database, and all of them while writes are held, are queued with the time
  // of this call, like event. A statement the server refuses is printed like event's and not
  // retried. Returns once each event has landed, been refused or been queued.
  void eventBatch(const core::Context& ctx, std::span<const NewEvent> events) override;
  // Returns a handle (from 1) that stands for the row's id in clearInjection on this store
  // only; the row's real id is known once it has landed. Given up: "injection insert:
  // <error>" in the log, and the clear of that handle is dropped.
  core::Result<int64_t> insertInjection(const core::Context& ctx, const std::string& run_id,
                                        const std::string& scenario_id, const std::string& method,
                                        const core::Json& params) override;
  // id is a handle from insertInjection. Given up: "injection params: <error>" in the log.
  core::Status setInjectionParams(const core::Context& ctx, int64_t id,
                                  const core::Json& params) override;
  // id is a handle from insertInjection. Given up: "injection clear: <error>" in the log.
  core::Status clearInjection(const core::Context& ctx, int64_t id) override;
  // id is a handle from insertInjection or adoptInjection. Given up: "revert mark: <error>"
  // in the log.
  core::Status markRevertFailed(const core::Context& ctx, int64_t id,
                                const std::string& error) override;
  // A handle for an injection row written straight to the database (by its id), so that
  // its later writes join this queue.
  int64_t adoptInjection(int64_t row_id);
  // Given up: "verdict insert: <error>" in the log.
  core::Status insertVerdict(const core::Context& ctx, const Verdict& v) override;
  // Given up: "run settings: <error>" in the log.
  core::Status setRunSettings(const core::Context& ctx, const std::string& id,
                              const RunSettings& settings) override;
  // Queued like the others, but waits until this write (and so every earlier one) has
  // landed or been given up, and returns the error it was given up with. ctx is not used.
  core::Status finishRun(const core::Context& ctx, const std::string& id, const std::string& status,
                         std::optional<int64_t> drift_after) override;

  // Reads first wait, on ctx, for the writes queued before them, so that they see every
  // write made before the call; then they go to the inner store. A ctx that ends during the
  // wait fails the read with ctx.err().
  List<EventRow> events(const core::Context& ctx, const std::string& run_id,
                        const std::string& scenario_id) override;
  List<Verdict> verdicts(const core::Context& ctx, const std::string& run_id) override;
  List<RunRow> runs(const core::Context& ctx, const std::string& run_id) override;
  List<RunRow> campaignRuns(const core::Context& ctx, const std::string& campaign) override;
  List<Verdict> campaignVerdicts(const core::Context& ctx, const std::string& campaign) override;
  List<ScenarioOutcomes> runOutcomes(const core::Context& ctx, const std::string& run_id) override;
  List<ScenarioOutcomes> campaignOutcomes(const core::Context& ctx,
                                          const std::string& campaign) override;
  core::Result<int64_t> campaignRunCount(const core::Context& ctx,
                                         const std::string& campaign) override;
  List<InjectionRow> injections(const core::Context& ctx, const std::string& run_id) override;

  // Not queued: these go straight to the inner store with the caller's context.
  core::Status ping(const core::Context& ctx) override;
  core::Status upsertScenarios(const core::Context& ctx,
                               const scenario::ScenarioMap& scenarios) override;
  core::Status createRun(const core::Context& ctx, const std::string& id,
                         const std::string& campaign, std::optional<int64_t> drift_before,
                         const std::string& git_sha, const std::string& notes,
                         const std::string& model,
                         std::optional<int64_t> auto_approve_after_s) override;
  core::Status setRunRecovery(const core::Context& ctx, const std::string& id,
                              const core::Json& scenario_hashes, bool skip_revert) override;
  core::Status markRunShadow(const core::Context& ctx, const std::string& id) override;
  List<OpenRunRow> runningRuns(const core::Context& ctx) override;
  core::Status eventAt(const core::Context& ctx, core::Time ts,
                       const std::optional<std::string>& run_id,
                       const std::optional<std::string>& scenario_id, const std::string& kind,
                       const std::string& actor, const core::Json& payload) override;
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
  core::Result<bool> tryApproveProposal(const core::Context& ctx, const std::string& token,
                                        const std::string& by) override;
  core::Result<bool> tryRejectProposal(const core::Context& ctx, const std::string& token) override;
  core::Result<bool> claimApprovedProposal(const core::Context& ctx,
                                           const std::string& token) override;

  // Gives up the writes still queued (each reported as when its time is up) and every write
  // made later; a finishRun waiting returns. Returns at once. For an owner that must not wait
  // out an outage while it goes away.
  void close();

  // Waits until every write queued before the call has landed or been given up; false when
  // ctx ended first.
  bool flush(const core::Context& ctx);
  // Writes queued and not yet landed or given up.
  size_t pending() const;

 private:
  struct Write {
    uint64_t seq = 0;
    core::SteadyTime made;
    // Applies the write once, on the attempt's context.
    std::function<core::Status(const core::Context&)> apply;
    // Called once with the final outcome: nothing when it landed, else the error it was
    // given up with.
    std::function<void(const core::Status&)> done;
  };

  void enqueue(std::function<core::Status(const core::Context&)> apply,
               std::function<void(const core::Status&)> done);
  void loop();
  core::Status attempt(Write& w);
  // The row id behind an injection handle; 0 when its row was given up or never queued here.
  int64_t injectionId(int64_t handle) const;

  Store& inner_;
  const core::Runtime& rt_;
  const DurableOptions opts_;
  // Ends when this store goes away; cuts the retry waits.
  const core::Context lifetime_;

  mutable std::mutex mu_;
  std::condition_variable queued_cv_;     // a write was queued, or stopping_
  std::condition_variable completed_cv_;  // completed_ moved
  std::deque<Write> queue_;               // guarded by mu_
  uint64_t next_seq_ = 1;                 // guarded by mu_
  uint64_t completed_ = 0;                // guarded by mu_; every write up to it is done
  bool stopping_ = false;                 // guarded by mu_
  // A write failed for want of the database and none has landed since.
  std::atomic<bool> holding_{false};
  int64_t next_handle_ = 1;                   // guarded by mu_
  std::map<int64_t, int64_t> injection_ids_;  // guarded by mu_; handle -> row id, 0 = given up

  std::thread writer_;  // last: started once everything above exists
};

}  // namespace store
