// Remediation: proposals and their approval, authorized execution or recording of catalogue
// actions, and the automatic approval of a measurement run's proposals after its delay.
#pragma once

#include "campaign/active_run.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/timer_service.h"
#include "metrics/registry.h"
#include "remediation/action_executor.h"
#include "remediation/catalog.h"
#include "remediation/requests.h"
#include "store/store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace remediation {

struct Settings {
  // Secret file of the human operators' token, read at every use; empty: no human token.
  std::string human_token_file;
  // Secret file of the AI agent's token. Empty: proposals need no token; set: they need it
  // (or the human token), and a missing or empty file refuses every proposal.
  std::string agent_token_file;
  // Time an action may take, counted from its start and not tied to the request.
  core::Duration action_timeout = std::chrono::minutes(10);
  // Limit of the writes that record an action (events, executed marks), which run on a
  // context of their own so that an action that ran out of time is still recorded.
  core::Duration record_timeout = std::chrono::seconds(30);
  // Waits between the attempts of an auto-approval that fell due while the measurement
  // database could not be reached: the first, doubled after each attempt up to the second.
  // It is tried again until its proposal's lifetime is over.
  core::Duration auto_retry_first = std::chrono::seconds(1);
  core::Duration auto_retry_max = std::chrono::seconds(30);
};

// The most a proposal may carry, in bytes of compact JSON: its target, and the diagnosis
// behind it. Pages and events show them whole, so they are bounded where they come in.
inline constexpr size_t kMaxTargetBytes = size_t{16} << 10;
inline constexpr size_t kMaxDiagnosisBytes = size_t{64} << 10;

// A proposal as stored: its token and lifetime, its expiry as the database set it (absent
// when it could not be read back), and whether the approval asked for at creation took
// effect.
struct ProposalCreated {
  std::string token{};
  int64_t ttl_seconds = 0;
  std::optional<core::Time> expires_at{};
  bool approved = false;
};

// What an authorized action came to: carried out by the harness (status says how that
// ended, result is the effector's result object or null) or only recorded.
struct ActionReport {
  std::string action_id{};
  std::string actor{};
  bool recorded_only = false;
  std::string layer{};  // the catalogue row's, for a recorded action
  core::Json result{};
  core::Status status{};
};

// The active run as proposals and actions see it; absent when no run executes.
using CurrentRun = std::function<std::optional<campaign::ActiveRun>()>;

// Actors of "action" events.
inline constexpr const char* kActorHuman = "human";
inline constexpr const char* kActorAIApproved = "ai-approved";

// Note of the action events that auto-approval writes.
inline constexpr const char* kAutoApproveNote = "auto-approved by the harness (measurement mode)";
// The refusal of POST /actions/execute for a proposal of a shadow run (kConflict).
inline constexpr std::string_view kShadowRefusal =
    "shadow run: proposals are scored, not carried out";

// Thread-safe; every method may run on many request tasks at once. References must outlive
// the object. The destructor drops auto-approvals that have not fallen due, cancels the
// context of those running and waits for them.
class Remediation {
 public:
  // Time is the runtime's: auto-approvals are timers of its timer service, and the contexts
  // of actions and of the writes that record them derive from its root.
  Remediation(Settings settings, store::Store& store, ActionExecutor& executor,
              metrics::CounterFamily& actions, CurrentRun current, const core::Runtime& rt,
              core::TaskPool* work = nullptr);
  ~Remediation();
  Remediation(const Remediation&) = delete;
  Remediation& operator=(const Remediation&) = delete;

  // Every operation fails with kUnavailable ("measurement database unavailable: ...")
  // wherever the measurement database could not be reached, and with kInternal carrying the
  // database's text for any other failure of the statement that makes its change.
  //
  // Stores a proposal, after the caller's credentials were checked: kInvalidArgument for an
  // action outside the catalogue, a target or diagnosis beyond its bound, a target whose
  // count execution would refuse (checkCount), or a ttl_seconds whose expiry could not be
  // stored (past the end of 2261, where the service's time type ends). An approval at
  // creation is made on a context of its own and reported (event, approved) only when it
  // took effect. Schedules the auto-approval when the proposal belongs to the active run,
  // that run auto-approves and its auto-approvals were not ended.
  [[nodiscard]] core::Result<ProposalCreated> propose(const core::Context& ctx,
                                                      ProposalRequest req);
  // The proposal of a token; kNotFound "unknown proposal".
  [[nodiscard]] core::Result<store::ProposalRow> getProposal(const core::Context& ctx,
                                                             const std::string& token);
  // Approves a proposal by a human and returns the approver as recorded (by, or
  // "unspecified" when by is empty). kNotFound; kConflict when it was rejected or already
  // approved (also when a racing decision came first); kGone when it expired (by the
  // database's clock).
  [[nodiscard]] core::Result<std::string> approve(const core::Context& ctx,
                                                  const std::string& token, std::string by);
  // Rejects a proposal by a human: kNotFound, or kConflict when it is not pending (any more).
  [[nodiscard]] core::Status reject(const core::Context& ctx, const std::string& token,
                                    const std::string& rejected_by, const std::string& reason);
  // Carries out or records a catalogue action: kInvalidArgument for an action outside the
  // catalogue or a count checkCount refuses, kUnauthorized when authorize refuses or another
  // request consumed the token first. A failed action is a report, not an error. A
  // proposal's token carries out the proposal's own target, recorded under the proposal's
  // run and scenario when it has a run.
  [[nodiscard]] core::Result<ActionReport> execute(const core::Context& ctx,
                                                   const ActionRequest& req);

  // The actor the request's token stands for ("human" or "ai-approved"), or the reason it
  // does not authorize this action on this target (kUnauthorized; kUnavailable when the
  // proposal could not be looked up). A request without a target stands for the proposal's.
  // Expiry is the database's verdict. Looks the proposal up with ctx.
  [[nodiscard]] core::Result<std::string> authorize(const core::Context& ctx,
                                                    const ActionRequest& req);

  // Ends the pending auto-approvals of the proposals of run_id (of its scenario scenario_id
  // only, when that is not empty), with a "note" event for each that gives why; the
  // proposals stay open for a human. Proposals of that run (or scenario) made later are not
  // auto-approved. For the run manager's end listener.
  void endAutoApprovals(const std::string& run_id, const std::string& scenario_id,
                        const std::string& why);

  const Settings& settings() const { return settings_; }

  // Auto-approvals scheduled and not yet fallen due (or waiting for their next attempt).
  size_t pendingAutoApprovals() const;

 private:
  struct Ids {
    std::optional<std::string> run_id;
    std::optional<std::string> scenario_id;
  };
  // What authorization found: the actor, and for a proposal's token the proposal.
  struct Grant {
    std::string actor;
    std::optional<store::ProposalRow> proposal;
  };
  // One scheduled auto-approval.
  struct AutoEntry {
    std::string token;
    std::string action_id;
    Ids ids;                     // the proposal's
    core::Duration delay{};      // the run's delay, as the approval event reports it
    core::SteadyTime give_up{};  // end of the proposal's lifetime: no attempt after it
    core::Duration backoff{};    // wait after an attempt that could not reach the database
    core::TimerService::Id timer = 0;
  };
  enum class Attempt : uint8_t { kDone, kRetry };
  // Bookkeeping of the scheduled auto-approvals, shared with the timer callbacks so that a
  // callback that fires while the object goes away finds the stop flag instead of freed
  // memory.
  struct AutoState {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;                            // guarded by mu
    uint64_t next_key = 0;                            // guarded by mu
    std::unordered_map<uint64_t, AutoEntry> pending;  // guarded by mu
    size_t running = 0;                               // guarded by mu
    // Runs, and run and scenario pairs (endedKey), whose auto-approvals were ended.
    std::unordered_set<std::string> ended;  // guarded by mu
  };

  core::Context recordCtx() const;
  void event(const Ids& ids, const std::string& kind, const std::string& actor,
             const core::Json& payload);
  [[nodiscard]] core::Result<Grant> grant(const core::Context& ctx, const ActionRequest& req);
  // Whether the proposal belongs to a shadow run, whose proposals are never carried out.
  [[nodiscard]] core::Result<bool> inShadowRun(const core::Context& ctx,
                                               const store::ProposalRow& proposal);
  // Carries out or records an authorized action.
  ActionReport carryOut(const CatalogEntry& entry, const std::string& actor, const Ids& ids,
                        const core::Json& target, const std::string& note);
  void scheduleAutoApproval(const std::string& token, const std::string& action_id, const Ids& ids,
                            core::Duration delay, core::Duration ttl);
  // Arms the entry's timer under key; st->mu is held.
  void armLocked(const std::shared_ptr<AutoState>& st, uint64_t key, AutoEntry entry,
                 core::Duration wait);
  void fire(const std::shared_ptr<AutoState>& st, uint64_t key);
  Attempt autoApprove(const AutoEntry& entry);
  void cancelledNote(const AutoEntry& entry, const std::string& why);

  const Settings settings_;
  store::Store& store_;
  ActionExecutor& executor_;
  metrics::CounterFamily& actions_;
  const CurrentRun current_;
  const core::Runtime& rt_;
  // Where a due auto-approval claims its proposal and carries out its action: never the
  // threads that answer requests or fire timers. The runtime's pool when none is given.
  core::TaskPool& work_;
  // Parent of every action's context; cancelled by the destructor.
  const core::Context lifetime_;
  const std::shared_ptr<AutoState> auto_;
};

}  // namespace remediation
