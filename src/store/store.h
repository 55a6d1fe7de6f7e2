// The measurement store: the interface every subsystem reads and writes the measurement
// database through, and the row records it returns.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "scenario/scenario.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace store {

// The most runs of one campaign that campaignRuns lists.
inline constexpr int64_t kCampaignRunLimit = 1000;

struct RunRow {
  std::string run_id;
  std::string campaign;
  core::Time started_at;
  std::optional<core::Time> finished_at;
  std::optional<int64_t> drift_before;
  std::optional<int64_t> drift_after;
  std::optional<std::string> git_sha;
  std::string status;
  std::optional<std::string> notes;
  std::optional<std::string> model;
  std::optional<int64_t> auto_approve;
  // The timing the run executed with (RunSettings); absent for a run recorded without it.
  std::optional<double> baseline_s{};
  std::optional<double> min_observe_s{};
  std::optional<double> observe_timeout_s{};
  std::optional<double> judge_every_s{};
  bool shadow = false;  // a shadow run: nothing proposed is carried out
  // The objectives the run was judged by (RunSettings::objectives); absent when not recorded.
  std::optional<std::string> objectives{};
};

// The timing a run executes with, in seconds, as in effect (the request's values or the
// service's defaults), kept with the run so that its figures can be read with them.
struct RunSettings {
  double baseline_s = 0;
  double min_observe_s = 0;
  double observe_timeout_s = 0;
  double judge_every_s = 0;  // the time between two SLO evaluations
  // The objectives in force, as JSON: {"source", "sha256", "names"}; absent: not recorded.
  std::optional<std::string> objectives{};
};

// A run whose row still says "running", as recovery after a restart reads it.
struct OpenRunRow {
  std::string run_id;
  // JSON object: scenario id -> hash of the scenario when the run started; absent for a run
  // recorded without them.
  std::optional<std::string> scenario_hashes;
  bool skip_revert = false;  // as the run was started; false when not recorded
};

struct InjectionRow {
  int64_t id = 0;
  std::string scenario_id;
  std::optional<core::Time> t_inject;
  std::optional<core::Time> t_clear;
  std::string method;
  std::string params;  // JSON text as the database returns it (jsonb's normal form)
  // The last failed revert's error and when a revert first failed; absent when none failed.
  std::optional<std::string> revert_error;
  std::optional<core::Time> revert_failed_at;
};

struct EventRow {
  int64_t id = 0;
  std::optional<std::string> run_id;
  std::optional<std::string> scenario_id;
  core::Time ts;
  std::string kind;
  std::string actor;
  std::string payload;  // JSON text as the database returns it (jsonb's normal form)

  // The payload's fields, read as core::parseStoredJSON reads stored text; null when the text
  // does not parse.
  core::Json payloadJSON() const;
};

// An event to write (see Store::eventBatch).
struct NewEvent {
  std::optional<std::string> run_id;
  std::optional<std::string> scenario_id;
  std::string kind;
  std::string actor;
  core::Json payload;
};

struct Verdict {
  std::string run_id;
  std::string scenario_id;
  std::optional<int64_t> layer_actual;
  bool recovered = false;
  std::optional<double> mttd_s;
  std::optional<double> mtta_s;
  std::optional<double> mttr_s;
  std::optional<double> diagnosis_score;
  std::optional<bool> action_match;
  int64_t misjudge_count = 0;
  std::string notes;
  // When the service itself was back: seconds from the start of the inject step to the
  // first step of lasting health of the short-window signals, and the impaired span. Null
  // when the service never was impaired, was not restored, or nothing was measured.
  std::optional<double> ttr_s;
  std::optional<core::Time> impaired_from;
  std::optional<core::Time> restored_at;
  // The scenario's first proposal: seconds from the injection, its action and whether that
  // is the expected one; seconds from the injection until it was approved (or, in a shadow
  // run, would have been approved automatically), and whether the objectives had recovered
  // by then. Null without a proposal, or without an approval.
  std::optional<double> proposal_s{};
  std::optional<std::string> proposal_action{};
  std::optional<bool> proposal_match{};
  std::optional<double> proposal_approved_s{};
  std::optional<bool> recovered_before_approval{};
};

struct ProposalRow {
  std::string token;
  std::optional<std::string> run_id;
  std::optional<std::string> scenario_id;
  std::string action_id;
  std::optional<core::Time> approved_at;
  std::optional<std::string> approved_by;
  std::optional<core::Time> executed_at;
  std::optional<core::Time> rejected_at;
  core::Time expires_at;
  // The target the proposal was made for (null when it was made without one).
  core::Json target;
  // Whether the lifetime has run out, by the database's clock: the clock every guarded
  // update of the proposal decides by too.
  bool expired = false;
};

// A proposal still waiting for a decision, as the operators' approvals page lists it.
struct PendingProposal {
  ProposalRow proposal;
  // The diagnosis the proposal was made on, from its "proposal" event (null when it has none).
  core::Json diagnosis;
  // Seconds of its lifetime left, by the database's clock.
  double seconds_left = 0;
  // When it was made, and seconds since then by the database's clock.
  core::Time created_at{};
  double age_seconds = 0;
};

// What became of the proposals of one scenario of a run (or of the run's proposals and events
// outside any scenario: scenario_id null), and the path from its alerts to its outcome, as
// counted from its proposals, events and verdict.
struct ScenarioOutcomes {
  std::string run_id;
  std::optional<std::string> scenario_id;
  // Alert instances received (first firing notices) and the repeated notices of them.
  int64_t alert_instances = 0;
  int64_t alert_repeats = 0;
  int64_t diagnoses = 0;          // diagnoses returned without an error
  int64_t diagnoses_correct = 0;  // of them, with the scenario's root-cause label exactly
  int64_t proposals = 0;
  int64_t proposals_matched = 0;  // proposing the scenario's expected action
  // Each proposal by its decision (the counts add up to proposals): approved by a person,
  // approved by the harness's auto-approval, rejected, its auto-approval cancelled by an
  // abort or the scenario's end and then left undecided, expired undecided, still open.
  int64_t approved_by_person = 0;
  int64_t approved_auto = 0;
  int64_t rejected = 0;
  int64_t cancelled = 0;
  int64_t expired = 0;
  int64_t open = 0;
  int64_t executed = 0;        // tokens spent on an execution (the action ran or was recorded)
  int64_t failed = 0;          // actions by the AI path that reported an error
  int64_t refused_shadow = 0;  // proposals whose execution a shadow run refused
  // Proposals made after the scenario's first "recovered" event.
  int64_t proposals_after_recovery = 0;
  // Seconds from each proposal's creation to its approval, by kind of approver.
  std::vector<double> person_approval_s;
  std::vector<double> auto_approval_s;
  // The scenario's verdict (its newest), when it has one.
  std::optional<bool> recovered;
  std::optional<int64_t> layer_actual;
};

// JSON forms, fields in declared order, absent values as null. Stored JSON (params,
// payload) is embedded as its text (core::rawJSON), numbers exactly as stored.
core::Json toJSON(const RunRow& r);
core::Json toJSON(const InjectionRow& r);
core::Json toJSON(const EventRow& r);
core::Json toJSON(const Verdict& v);

// The rows of a list operation. A list read in part comes back with the rows read so far
// and the error that stopped it; a failed query gives no rows and its error.
template <class T>
struct List {
  std::vector<T> rows;
  std::optional<core::Error> err;
  bool ok() const { return !err.has_value(); }
};

// Takes one row of a streamed list; an error stops the reading.
using EventSink = std::function<core::Status(const EventRow& row)>;

// An empty text as absent.
std::optional<std::string> nz(const std::string& s);

// A failure to reach the measurement database as the error an answer reports: kUnavailable,
// "measurement database unavailable: " and the cause's text, the cause reachable.
core::Error unreachable(core::Error cause);

// Every operation is one statement on the shared pool, run with the caller's context; the
// client's or server's error is returned unchanged. Thread-safe.
class Store {
 public:
  virtual ~Store() = default;

  [[nodiscard]] virtual core::Status ping(const core::Context& ctx) = 0;
  [[nodiscard]] virtual core::Status upsertScenarios(const core::Context& ctx,
                                                     const scenario::ScenarioMap& scenarios) = 0;
  [[nodiscard]] virtual core::Status createRun(const core::Context& ctx, const std::string& id,
                                               const std::string& campaign,
                                               std::optional<int64_t> drift_before,
                                               const std::string& git_sha, const std::string& notes,
                                               const std::string& model,
                                               std::optional<int64_t> auto_approve_after_s) = 0;
  [[nodiscard]] virtual core::Status finishRun(const core::Context& ctx, const std::string& id,
                                               const std::string& status,
                                               std::optional<int64_t> drift_after) = 0;
  // Keeps on the run's row what recovery after a restart needs: the hashes of its scenarios
  // (an object: scenario id -> hash) and whether it skips reverts.
  [[nodiscard]] virtual core::Status setRunRecovery(const core::Context& ctx, const std::string& id,
                                                    const core::Json& scenario_hashes,
                                                    bool skip_revert) = 0;
  // Marks the run a shadow run on its row.
  [[nodiscard]] virtual core::Status markRunShadow(const core::Context& ctx,
                                                   const std::string& id) = 0;
  // Keeps on the run's row the timing it executes with.
  [[nodiscard]] virtual core::Status setRunSettings(const core::Context& ctx, const std::string& id,
                                                    const RunSettings& settings) = 0;
  // Every run whose status is still "running", oldest first.
  virtual List<OpenRunRow> runningRuns(const core::Context& ctx) = 0;
  // The new row's id.
  [[nodiscard]] virtual core::Result<int64_t> insertInjection(const core::Context& ctx,
                                                              const std::string& run_id,
                                                              const std::string& scenario_id,
                                                              const std::string& method,
                                                              const core::Json& params) = 0;
  // Merges the inject step's result object into the row's params (its keys replace those
  // written ahead) and sets its t_inject to now: an injection is recorded before its step
  // runs, with what a revert needs (so that a fault whose step was cut by the end of the
  // process is still known and reverted), and completed by this once the step has returned.
  [[nodiscard]] virtual core::Status setInjectionParams(const core::Context& ctx, int64_t id,
                                                        const core::Json& params) = 0;
  // Records that the injection's fault was reverted: only a revert that succeeded clears it.
  [[nodiscard]] virtual core::Status clearInjection(const core::Context& ctx, int64_t id) = 0;
  // Records a revert that failed with error on an injection not cleared: the error, when one
  // first failed, one more attempt, and the earliest next attempt of a recovery (5 s after
  // the first failure, doubling up to a minute).
  [[nodiscard]] virtual core::Status markRevertFailed(const core::Context& ctx, int64_t id,
                                                      const std::string& error) = 0;
  // Never fails: a failed insert prints "event insert failed: <error>" on standard output.
  virtual void event(const core::Context& ctx, const std::optional<std::string>& run_id,
                     const std::optional<std::string>& scenario_id, const std::string& kind,
                     const std::string& actor, const core::Json& payload) = 0;
  // event for each, in this order, each its own statement and transaction (one that fails
  // costs no other). Never fails, like event. This default writes them one by one; a store
  // may send them together.
  virtual void eventBatch(const core::Context& ctx, std::span<const NewEvent> events) {
    for (const NewEvent& e : events) {
      event(ctx, e.run_id, e.scenario_id, e.kind, e.actor, e.payload);
    }
  }
  // eventBatch that hands back each insert's outcome (in the order of events) instead of
  // printing the failures, every event stamped with ts (the moment they arrived together).
  // This default writes them one by one with eventAt.
  [[nodiscard]] virtual std::vector<core::Status> tryEventBatch(const core::Context& ctx,
                                                                core::Time ts,
                                                                std::span<const NewEvent> events) {
    std::vector<core::Status> out;
    out.reserve(events.size());
    for (const NewEvent& e : events) {
      out.push_back(eventAt(ctx, ts, e.run_id, e.scenario_id, e.kind, e.actor, e.payload));
    }
    return out;
  }
  // event with the time at which it happened (for a write made later than that), returning
  // the error instead of printing it.
  [[nodiscard]] virtual core::Status eventAt(const core::Context& ctx, core::Time ts,
                                             const std::optional<std::string>& run_id,
                                             const std::optional<std::string>& scenario_id,
                                             const std::string& kind, const std::string& actor,
                                             const core::Json& payload) = 0;
  // Events of a run (of one scenario, or of all when scenario_id is empty), by ts then id.
  virtual List<EventRow> events(const core::Context& ctx, const std::string& run_id,
                                const std::string& scenario_id) = 0;
  // The rows of events handed to sink one at a time as they arrive, none kept, so that a run
  // of any size is read in bounded memory. An error of sink stops the reading and is
  // returned; a failed query or row returns its error after the rows handed over so far.
  // This default reads the whole list first.
  [[nodiscard]] virtual core::Status streamEvents(const core::Context& ctx,
                                                  const std::string& run_id,
                                                  const std::string& scenario_id,
                                                  const EventSink& sink) {
    List<EventRow> list = events(ctx, run_id, scenario_id);
    for (const EventRow& e : list.rows) {
      RETURN_IF_ERROR(sink(e));
    }
    if (!list.ok()) {
      return std::unexpected(std::move(*list.err));
    }
    return {};
  }
  [[nodiscard]] virtual core::Status insertVerdict(const core::Context& ctx, const Verdict& v) = 0;
  virtual List<Verdict> verdicts(const core::Context& ctx, const std::string& run_id) = 0;
  // The 100 newest runs when run_id is empty, else the matching run (or none).
  virtual List<RunRow> runs(const core::Context& ctx, const std::string& run_id) = 0;
  // The newest kCampaignRunLimit runs of one campaign, oldest of them first.
  virtual List<RunRow> campaignRuns(const core::Context& ctx, const std::string& campaign) = 0;
  // The verdicts of the runs campaignRuns lists, in one read: by run, each run's in order.
  virtual List<Verdict> campaignVerdicts(const core::Context& ctx, const std::string& campaign) = 0;
  // How many runs the campaign has, whether campaignRuns lists them all or not.
  // What became of the proposals of one run, scenario by scenario, in one read.
  virtual List<ScenarioOutcomes> runOutcomes(const core::Context& ctx,
                                             const std::string& run_id) = 0;
  // The same for the runs campaignRuns lists, by run then scenario.
  virtual List<ScenarioOutcomes> campaignOutcomes(const core::Context& ctx,
                                                  const std::string& campaign) = 0;
  [[nodiscard]] virtual core::Result<int64_t> campaignRunCount(const core::Context& ctx,
                                                               const std::string& campaign) = 0;
  virtual List<InjectionRow> injections(const core::Context& ctx, const std::string& run_id) = 0;
  [[nodiscard]] virtual core::Status insertProposal(
      const core::Context& ctx, const std::string& token, const std::optional<std::string>& run_id,
      const std::optional<std::string>& scenario_id, const std::string& action_id,
      const core::Json& target, std::chrono::nanoseconds ttl) = 0;
  [[nodiscard]] virtual core::Result<ProposalRow> getProposal(const core::Context& ctx,
                                                              const std::string& token) = 0;
  // Proposals neither approved, rejected nor executed whose lifetime has not run out, the
  // soonest to expire first, at most limit of them.
  virtual List<PendingProposal> pendingProposals(const core::Context& ctx, int limit) = 0;
  [[nodiscard]] virtual core::Status approveProposal(const core::Context& ctx,
                                                     const std::string& token,
                                                     const std::string& by) = 0;
  // True exactly when this call approved and marked the proposal executed.
  [[nodiscard]] virtual core::Result<bool> claimProposal(const core::Context& ctx,
                                                         const std::string& token,
                                                         const std::string& by) = 0;
  [[nodiscard]] virtual core::Status markProposalExecuted(const core::Context& ctx,
                                                          const std::string& token) = 0;
  [[nodiscard]] virtual core::Status rejectProposal(const core::Context& ctx,
                                                    const std::string& token) = 0;

  // Guarded forms of the proposal updates that report whether they changed the row, so that
  // of two racing requests exactly one takes effect and the other can say why it did not.
  // approveProposal that answers true exactly when this call approved the proposal; an
  // expired proposal is not approved.
  [[nodiscard]] virtual core::Result<bool> tryApproveProposal(const core::Context& ctx,
                                                              const std::string& token,
                                                              const std::string& by) = 0;
  // rejectProposal that answers true exactly when this call rejected the proposal.
  [[nodiscard]] virtual core::Result<bool> tryRejectProposal(const core::Context& ctx,
                                                             const std::string& token) = 0;
  // Marks an approved proposal executed in one conditional update, only while it is
  // approved, unexecuted, unrejected and unexpired (by the database's clock); true exactly
  // when this call marked it.
  [[nodiscard]] virtual core::Result<bool> claimApprovedProposal(const core::Context& ctx,
                                                                 const std::string& token) = 0;
};

}  // namespace store
