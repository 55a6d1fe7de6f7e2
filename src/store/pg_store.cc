/*
 * Runs the store's SQL on PostgreSQL: each statement is a constant, and a method binds its values
 * in placeholder order and executes it through pool_. Writes pass their result through done, which
 * keeps only success or the error, while reads turn each row into a struct by column position. A
 * select list and the function that reads it therefore have to change together, as do a
 * placeholder list and its pg::params call. Most JSON values pass through storedJSON before they
 * are bound. Opening a store retries until the database answers a ping, then applies the schema
 * before handing the store out.
 */
#include "store/pg_store.h"

#include "store/read_list.h"
#include "store/schema.h"

#include <fmt/format.h>
#include <unistd.h>

namespace store {

namespace {

// The statements, verbatim. Multi-line ones continue with a line break and tabs.
const std::string kUpsertScenario =
    "INSERT INTO scenarios (scenario_id,path,asset,expected_layer,ground_truth_label,"
    "ground_truth_action,injection_spec)\n"
    "\t\t\tVALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (scenario_id) DO UPDATE SET "
    "path=EXCLUDED.path, asset=EXCLUDED.asset,\n"
    "\t\t\texpected_layer=EXCLUDED.expected_layer, "
    "ground_truth_label=EXCLUDED.ground_truth_label,\n"
    "\t\t\tground_truth_action=EXCLUDED.ground_truth_action, "
    "injection_spec=EXCLUDED.injection_spec";
// started_at and status are not in the column list, so a new run takes them from the table's own
// defaults.
const std::string kCreateRun =
    "INSERT INTO runs (run_id,campaign,drift_before,git_sha,notes,model,auto_approve_after_s) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7)";
// A null $3 keeps the drift_after already stored instead of erasing it. finished_at is the
// database's time when the statement runs, not the caller's.
const std::string kFinishRun =
    "UPDATE runs SET finished_at=now(), status=$2, drift_after=COALESCE($3,drift_after) WHERE "
    "run_id=$1";
const std::string kSetRunRecovery =
    "UPDATE runs SET scenario_hashes=$2, skip_revert=$3 WHERE run_id=$1";
const std::string kMarkRunShadow = "UPDATE runs SET shadow=true WHERE run_id=$1";
const std::string kSetRunSettings =
    "UPDATE runs SET baseline_s=$2, min_observe_s=$3, observe_timeout_s=$4, judge_every_s=$5, "
    "objectives=$6 WHERE run_id=$1";
// skip_revert is folded to false because readOpenRun reads it as a plain bool, which has no way to
// hold a null. run_id settles the order of runs that started at the same moment.
const std::string kRunningRuns =
    "SELECT run_id,scenario_hashes,COALESCE(skip_revert,false) FROM runs WHERE status='running' "
    "ORDER BY started_at, run_id";
const std::string kInsertInjection =
    "INSERT INTO injections (run_id,scenario_id,t_inject,method,params) VALUES "
    "($1,$2,now(),$3,$4) RETURNING id";
// The jsonb || merges top-level keys and the right side wins: {"a":1,"b":2} with {"b":3} becomes
// {"a":1,"b":3}. A nested object is replaced whole, not merged. t_inject moves to the time of this
// update, so the time set by the insert is lost.
const std::string kSetInjectionParams =
    "UPDATE injections SET params=params||$2::jsonb, t_inject=now() WHERE id=$1";
const std::string kClearInjection = "UPDATE injections SET t_clear=now() WHERE id=$1";
// The right-hand sides see the row as it was before the update, so the first failure computes its
// wait with revert_attempts at 0. The waits run 5, 10, 20 and 40 seconds and then stay at 60,
// since 5*2^4 is 80 and least() caps it. revert_failed_at keeps the time of the first failure,
// while revert_error holds the latest one. A row that is already cleared is left alone, and that
// still counts as success.
const std::string kMarkRevertFailed =
    "UPDATE injections SET revert_error=$2, revert_failed_at=COALESCE(revert_failed_at,now()), "
    "revert_attempts=revert_attempts+1, "
    "revert_next_at=now()+least(60, 5*power(2, revert_attempts))*interval '1 second' "
    "WHERE id=$1 AND t_clear IS NULL";
// No ts is given here, so the row gets the column's default; kInsertEventAt is the variant for
// callers that bring their own time.
const std::string kInsertEvent =
    "INSERT INTO events (run_id,scenario_id,kind,actor,payload) VALUES ($1,$2,$3,$4,$5)";
const std::string kInsertEventAt =
    "INSERT INTO events (run_id,scenario_id,kind,actor,payload,ts) VALUES ($1,$2,$3,$4,$5,$6)";
// An empty $2 switches the scenario filter off, which also lets in events whose scenario_id is
// null; a non-empty one leaves those out. The id breaks ties in ts, which eventBatch produces on
// purpose by giving a whole batch one time.
const std::string kEvents =
    "SELECT id,run_id,scenario_id,ts,kind,actor,payload FROM events WHERE run_id=$1 AND "
    "($2='' OR scenario_id=$2) ORDER BY ts, id";
const std::string kInsertVerdict =
    "INSERT INTO verdicts (run_id,scenario_id,layer_actual,recovered,mttd_s,mtta_s,mttr_s,"
    "diagnosis_score,action_match,misjudge_count,notes,ttr_s,impaired_from,restored_at,"
    "proposal_s,proposal_action,proposal_match,proposal_approved_s,recovered_before_approval)\n"
    "\t\tVALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19)";
// The column order is the one readVerdict expects, and kCampaignVerdicts has to list the same
// columns. Null notes become an empty string because readVerdict reads them as a plain string.
const std::string kVerdicts =
    "SELECT run_id,scenario_id,layer_actual,recovered,mttd_s,mtta_s,mttr_s,diagnosis_score,"
    "action_match,misjudge_count,COALESCE(notes,''),ttr_s,impaired_from,restored_at,proposal_s,"
    "proposal_action,proposal_match,proposal_approved_s,recovered_before_approval FROM verdicts "
    "WHERE run_id=$1 ORDER BY id";
// Newest runs first, at most 100. The filter applies before the limit, so asking for one run_id
// finds it however old it is.
const std::string kRuns =
    "SELECT run_id,campaign,started_at,finished_at,drift_before,drift_after,git_sha,status,"
    "notes,model,auto_approve_after_s,baseline_s,min_observe_s,observe_timeout_s,judge_every_s,"
    "COALESCE(shadow,false),objectives "
    "FROM runs WHERE ($1='' OR run_id=$1) ORDER BY started_at "
    "DESC LIMIT 100";
// The inner query picks the newest runs of the campaign, and the outer one turns them back to
// oldest first. run_id in the inner order makes the cut definite when runs share a started_at;
// kCampaignVerdicts repeats the same order and limit so that both settle on the same runs.
const std::string kCampaignRuns =
    "SELECT run_id,campaign,started_at,finished_at,drift_before,drift_after,git_sha,status,"
    "notes,model,auto_approve_after_s,baseline_s,min_observe_s,observe_timeout_s,judge_every_s,"
    "COALESCE(shadow,false),objectives "
    "FROM (SELECT * FROM runs WHERE campaign=$1 ORDER BY "
    "started_at DESC, run_id DESC LIMIT " +
    std::to_string(kCampaignRunLimit) + ") newest ORDER BY started_at, run_id";
// The verdicts of the runs kCampaignRuns lists.
const std::string kCampaignVerdicts =
    "SELECT v.run_id,v.scenario_id,v.layer_actual,v.recovered,v.mttd_s,v.mtta_s,v.mttr_s,"
    "v.diagnosis_score,v.action_match,v.misjudge_count,COALESCE(v.notes,''),v.ttr_s,"
    "v.impaired_from,v.restored_at,v.proposal_s,v.proposal_action,v.proposal_match,"
    "v.proposal_approved_s,v.recovered_before_approval FROM verdicts v JOIN (SELECT run_id FROM "
    "runs WHERE "
    "campaign=$1 ORDER BY started_at DESC, run_id DESC LIMIT " +
    std::to_string(kCampaignRunLimit) + ") newest USING (run_id) ORDER BY v.run_id, v.id";
const std::string kCampaignRunCount = "SELECT count(*) FROM runs WHERE campaign=$1";
const std::string kInjections =
    "SELECT id,scenario_id,t_inject,t_clear,method,params,revert_error,revert_failed_at "
    "FROM injections WHERE run_id=$1 "
    "ORDER BY id";
// The expiry is computed from the database's now(), the same clock that later decides whether the
// proposal has expired. $6 is the text made by ttlInterval.
const std::string kInsertProposal =
    "INSERT INTO proposals (token,run_id,scenario_id,action_id,target,expires_at) VALUES "
    "($1,$2,$3,$4,$5,now()+$6::interval)";
// The first eleven columns of kPendingProposals follow this same order, so that readProposal
// serves both. The last column lets the database judge expiry, so the caller's clock plays no
// part.
const std::string kGetProposal =
    "SELECT token,run_id,scenario_id,action_id,approved_at,approved_by,executed_at,rejected_at,"
    "expires_at,target::text,expires_at <= now() FROM proposals WHERE token=$1";
// The diagnosis comes from the proposal's own event: the one of kind "proposal" that carries
// the token's suffix (events_proposal_idx finds it).
const std::string kPendingProposals =
    "SELECT p.token,p.run_id,p.scenario_id,p.action_id,p.approved_at,p.approved_by,"
    "p.executed_at,p.rejected_at,p.expires_at,p.target::text,false,"
    "COALESCE((SELECT e.payload->'diagnosis' FROM events e WHERE e.kind='proposal' AND "
    "e.payload->>'token_suffix'=right(p.token,6) AND e.run_id IS NOT DISTINCT FROM p.run_id "
    "ORDER BY e.id LIMIT 1),'null')::text,"
    "GREATEST(extract(epoch FROM p.expires_at-now()),0)::float8,p.created_at,"
    "GREATEST(extract(epoch FROM now()-p.created_at),0)::float8 FROM proposals p "
    "WHERE p.approved_at IS NULL AND p.rejected_at IS NULL AND p.executed_at IS NULL AND "
    "p.expires_at > now() ORDER BY p.expires_at, p.token LIMIT $1";
// Checks and claims in one statement: of two callers racing for a token, the second waits for the
// row, finds approved_at set and changes nothing. It marks the proposal approved and executed
// together, so one that was already approved by another route cannot be claimed here.
const std::string kClaimProposal =
    "UPDATE proposals SET approved_at=now(), approved_by=$2, executed_at=now()\n"
    "\t\tWHERE token=$1 AND approved_at IS NULL AND executed_at IS NULL AND rejected_at IS NULL "
    "AND expires_at > now()";
// Sets the time whatever state the proposal is in; a second call moves executed_at forward.
const std::string kMarkProposalExecuted = "UPDATE proposals SET executed_at=now() WHERE token=$1";

// Drops the query result and keeps only success or the error. The row count goes with it, so an
// UPDATE that matched no row, such as one for an unknown run_id, is reported as success. A method
// that needs the count has to look at affected() itself, as claimProposal does.
core::Status done(core::Result<pg::QueryResult> r) {
  if (!r) {
    return std::unexpected(std::move(r).error());
  }
  return {};
}

// Column numbers follow the select list of kEvents. The first column that cannot be converted ends
// the read with its error, so a half-filled row is not returned; the other readers work the same
// way.
core::Result<EventRow> readEvent(const pg::Row& row) {
  EventRow e;
  ASSIGN_OR_RETURN(e.id, row.get<int64_t>(0));
  ASSIGN_OR_RETURN(e.run_id, row.get<std::optional<std::string>>(1));
  ASSIGN_OR_RETURN(e.scenario_id, row.get<std::optional<std::string>>(2));
  ASSIGN_OR_RETURN(e.ts, row.get<core::Time>(3));
  ASSIGN_OR_RETURN(e.kind, row.get<std::string>(4));
  ASSIGN_OR_RETURN(e.actor, row.get<std::string>(5));
  // The payload is kept as JSON text and not parsed here, unlike a proposal's target.
  ASSIGN_OR_RETURN(e.payload, row.get<std::string>(6));
  return e;
}

// Shared by kVerdicts and kCampaignVerdicts. A new column is best added at the end of both select
// lists, since one put in the middle shifts the numbers of those after it.
core::Result<Verdict> readVerdict(const pg::Row& row) {
  Verdict v;
  ASSIGN_OR_RETURN(v.run_id, row.get<std::string>(0));
  ASSIGN_OR_RETURN(v.scenario_id, row.get<std::string>(1));
  ASSIGN_OR_RETURN(v.layer_actual, row.get<std::optional<int64_t>>(2));
  ASSIGN_OR_RETURN(v.recovered, row.get<bool>(3));
  ASSIGN_OR_RETURN(v.mttd_s, row.get<std::optional<double>>(4));
  ASSIGN_OR_RETURN(v.mtta_s, row.get<std::optional<double>>(5));
  ASSIGN_OR_RETURN(v.mttr_s, row.get<std::optional<double>>(6));
  ASSIGN_OR_RETURN(v.diagnosis_score, row.get<std::optional<double>>(7));
  ASSIGN_OR_RETURN(v.action_match, row.get<std::optional<bool>>(8));
  ASSIGN_OR_RETURN(v.misjudge_count, row.get<int64_t>(9));
  ASSIGN_OR_RETURN(v.notes, row.get<std::string>(10));
  ASSIGN_OR_RETURN(v.ttr_s, row.get<std::optional<double>>(11));
  ASSIGN_OR_RETURN(v.impaired_from, row.get<std::optional<core::Time>>(12));
  ASSIGN_OR_RETURN(v.restored_at, row.get<std::optional<core::Time>>(13));
  ASSIGN_OR_RETURN(v.proposal_s, row.get<std::optional<double>>(14));
  ASSIGN_OR_RETURN(v.proposal_action, row.get<std::optional<std::string>>(15));
  ASSIGN_OR_RETURN(v.proposal_match, row.get<std::optional<bool>>(16));
  ASSIGN_OR_RETURN(v.proposal_approved_s, row.get<std::optional<double>>(17));
  ASSIGN_OR_RETURN(v.recovered_before_approval, row.get<std::optional<bool>>(18));
  return v;
}

// Shared by kRuns and kCampaignRuns, whose select lists must stay identical. The optional fields
// are the columns that may be null; shadow is a plain bool only because both statements fold null
// to false.
core::Result<RunRow> readRun(const pg::Row& row) {
  RunRow r;
  ASSIGN_OR_RETURN(r.run_id, row.get<std::string>(0));
  ASSIGN_OR_RETURN(r.campaign, row.get<std::string>(1));
  ASSIGN_OR_RETURN(r.started_at, row.get<core::Time>(2));
  ASSIGN_OR_RETURN(r.finished_at, row.get<std::optional<core::Time>>(3));
  ASSIGN_OR_RETURN(r.drift_before, row.get<std::optional<int64_t>>(4));
  ASSIGN_OR_RETURN(r.drift_after, row.get<std::optional<int64_t>>(5));
  ASSIGN_OR_RETURN(r.git_sha, row.get<std::optional<std::string>>(6));
  ASSIGN_OR_RETURN(r.status, row.get<std::string>(7));
  ASSIGN_OR_RETURN(r.notes, row.get<std::optional<std::string>>(8));
  ASSIGN_OR_RETURN(r.model, row.get<std::optional<std::string>>(9));
  ASSIGN_OR_RETURN(r.auto_approve, row.get<std::optional<int64_t>>(10));
  ASSIGN_OR_RETURN(r.baseline_s, row.get<std::optional<double>>(11));
  ASSIGN_OR_RETURN(r.min_observe_s, row.get<std::optional<double>>(12));
  ASSIGN_OR_RETURN(r.observe_timeout_s, row.get<std::optional<double>>(13));
  ASSIGN_OR_RETURN(r.judge_every_s, row.get<std::optional<double>>(14));
  ASSIGN_OR_RETURN(r.shadow, row.get<bool>(15));
  ASSIGN_OR_RETURN(r.objectives, row.get<std::optional<std::string>>(16));
  return r;
}

core::Result<OpenRunRow> readOpenRun(const pg::Row& row) {
  OpenRunRow r;
  ASSIGN_OR_RETURN(r.run_id, row.get<std::string>(0));
  ASSIGN_OR_RETURN(r.scenario_hashes, row.get<std::optional<std::string>>(1));
  ASSIGN_OR_RETURN(r.skip_revert, row.get<bool>(2));
  return r;
}

core::Result<InjectionRow> readInjection(const pg::Row& row) {
  InjectionRow i;
  ASSIGN_OR_RETURN(i.id, row.get<int64_t>(0));
  ASSIGN_OR_RETURN(i.scenario_id, row.get<std::string>(1));
  ASSIGN_OR_RETURN(i.t_inject, row.get<std::optional<core::Time>>(2));
  ASSIGN_OR_RETURN(i.t_clear, row.get<std::optional<core::Time>>(3));
  ASSIGN_OR_RETURN(i.method, row.get<std::string>(4));
  ASSIGN_OR_RETURN(i.params, row.get<std::string>(5));
  ASSIGN_OR_RETURN(i.revert_error, row.get<std::optional<std::string>>(6));
  ASSIGN_OR_RETURN(i.revert_failed_at, row.get<std::optional<core::Time>>(7));
  return i;
}

// Reads columns 0 to 10 only, so kPendingProposals can append its own columns from 11 on.
core::Result<ProposalRow> readProposal(const pg::Row& row) {
  ProposalRow p;
  ASSIGN_OR_RETURN(p.token, row.get<std::string>(0));
  ASSIGN_OR_RETURN(p.run_id, row.get<std::optional<std::string>>(1));
  ASSIGN_OR_RETURN(p.scenario_id, row.get<std::optional<std::string>>(2));
  ASSIGN_OR_RETURN(p.action_id, row.get<std::string>(3));
  ASSIGN_OR_RETURN(p.approved_at, row.get<std::optional<core::Time>>(4));
  ASSIGN_OR_RETURN(p.approved_by, row.get<std::optional<std::string>>(5));
  ASSIGN_OR_RETURN(p.executed_at, row.get<std::optional<core::Time>>(6));
  ASSIGN_OR_RETURN(p.rejected_at, row.get<std::optional<core::Time>>(7));
  ASSIGN_OR_RETURN(p.expires_at, row.get<core::Time>(8));
  // Both statements cast target to text, so it arrives as a string and is parsed into JSON in a
  // second step; text that does not parse fails the whole row.
  ASSIGN_OR_RETURN(std::string target, row.get<std::string>(9));
  ASSIGN_OR_RETURN(p.target, core::parseStoredJSON(target));
  ASSIGN_OR_RETURN(p.expired, row.get<bool>(10));
  return p;
}

}  // namespace

std::string storedJSON(const core::Json& v) {
  std::string text = core::toJSON(v);
  // In the writer's text a backslash always starts an escape, so stepping over each escape
  // finds exactly the escaped NULs (an escaped backslash followed by "u0000" is not one).
  static constexpr std::string_view kNul = "\\u0000";
  for (size_t i = text.find('\\'); i != std::string::npos; i = text.find('\\', i)) {
    if (text.compare(i, kNul.size(), kNul) == 0) {
      // Only the four hex digits after the backslash and the u are overwritten. The length stays
      // the same, so stepping over six characters lands just behind the escape.
      text.replace(i + 2, 4, "fffd");
      i += kNul.size();
    } else {
      i += 2;
    }
  }
  return text;
}

// Whole seconds only, with the fraction cut off: 90.9 s gives "90 seconds". A ttl under one second
// gives "0 seconds", and a proposal stored with that has expired as soon as it is inserted.
std::string ttlInterval(std::chrono::nanoseconds ttl) {
  return fmt::format("{} seconds", std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
}

core::Status PgStore::ping(const core::Context& ctx) { return pool_->ping(ctx); }

core::Status PgStore::upsertScenarios(const core::Context& ctx,
                                      const scenario::ScenarioMap& scenarios) {
  // Each scenario is its own statement, and the first failure returns with the earlier ones
  // already sent. Running the whole map again is harmless, as existing rows are updated in place.
  // Rows of scenarios no longer in the map are not removed.
  for (const auto& [id, sc] : scenarios) {
    RETURN_IF_ERROR(done(
        pool_->exec(ctx, kUpsertScenario,
                    pg::params(sc.id, sc.path, sc.asset, sc.expected_layer, sc.ground_truth_label,
                               sc.ground_truth_action, storedJSON(sc.injectionSpec())))));
  }
  return {};
}

core::Status PgStore::createRun(const core::Context& ctx, const std::string& id,
                                const std::string& campaign, std::optional<int64_t> drift_before,
                                const std::string& git_sha, const std::string& notes,
                                const std::string& model,
                                std::optional<int64_t> auto_approve_after_s) {
  return done(pool_->exec(ctx, kCreateRun,
                          pg::params(id, campaign, drift_before, nz(git_sha), nz(notes), nz(model),
                                     auto_approve_after_s)));
}

core::Status PgStore::finishRun(const core::Context& ctx, const std::string& id,
                                const std::string& status, std::optional<int64_t> drift_after) {
  return done(pool_->exec(ctx, kFinishRun, pg::params(id, status, drift_after)));
}

core::Status PgStore::setRunRecovery(const core::Context& ctx, const std::string& id,
                                     const core::Json& scenario_hashes, bool skip_revert) {
  return done(pool_->exec(ctx, kSetRunRecovery, pg::params(id, scenario_hashes, skip_revert)));
}

core::Status PgStore::markRunShadow(const core::Context& ctx, const std::string& id) {
  return done(pool_->exec(ctx, kMarkRunShadow, pg::params(id)));
}

core::Status PgStore::setRunSettings(const core::Context& ctx, const std::string& id,
                                     const RunSettings& s) {
  return done(pool_->exec(ctx, kSetRunSettings,
                          pg::params(id, s.baseline_s, s.min_observe_s, s.observe_timeout_s,
                                     s.judge_every_s, s.objectives)));
}

List<OpenRunRow> PgStore::runningRuns(const core::Context& ctx) {
  return readList<OpenRunRow>(*pool_, ctx, kRunningRuns, {}, readOpenRun);
}

core::Result<int64_t> PgStore::insertInjection(const core::Context& ctx, const std::string& run_id,
                                               const std::string& scenario_id,
                                               const std::string& method,
                                               const core::Json& params) {
  ASSIGN_OR_RETURN(pg::QueryResult res,
                   pool_->exec(ctx, kInsertInjection,
                               pg::params(run_id, scenario_id, method, storedJSON(params))));
  // RETURNING yields one row for a successful insert, so any other count is an internal error. The
  // check also has to come before row(0) is touched. The id is what the later calls for this
  // injection take.
  if (res.rows() != 1) {
    return core::fail(core::ErrorKind::kInternal, "no rows in result set");
  }
  return res.row(0).get<int64_t>(0);
}

core::Status PgStore::setInjectionParams(const core::Context& ctx, int64_t id,
                                         const core::Json& params) {
  return done(pool_->exec(ctx, kSetInjectionParams, pg::params(id, params)));
}

core::Status PgStore::clearInjection(const core::Context& ctx, int64_t id) {
  return done(pool_->exec(ctx, kClearInjection, pg::params(id)));
}

core::Status PgStore::markRevertFailed(const core::Context& ctx, int64_t id,
                                       const std::string& error) {
  return done(pool_->exec(ctx, kMarkRevertFailed, pg::params(id, error)));
}

namespace {

void printEventFailure(const core::Error& err) {
  // Standard output, not the log: one write, so concurrent lines never mix.
  std::string line = "event insert failed: " + err.message() + "\n";
  // A failed or short write is ignored, as the callers return nothing to report it through.
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

// Returns nothing, so a failed insert shows up only as a line on standard output and the caller
// carries on.
void PgStore::event(const core::Context& ctx, const std::optional<std::string>& run_id,
                    const std::optional<std::string>& scenario_id, const std::string& kind,
                    const std::string& actor, const core::Json& payload) {
  // The statement runs within this call, so the values go as refs to these strings.
  const std::string payload_text = storedJSON(payload);
  const pg::ParamRef values[] = {run_id, scenario_id, kind, actor, payload_text};
  if (auto st = done(pool_->execPipelined(ctx, kInsertEvent, values)); !st) {
    printEventFailure(st.error());
  }
}

// Takes the wall time once for the whole batch and prints one line for each event that failed; a
// failure does not stop the others from being reported. The time comes from clock_, not from the
// database as it does for event.
void PgStore::eventBatch(const core::Context& ctx, std::span<const NewEvent> events) {
  for (const auto& st : tryEventBatch(ctx, clock_.wallNow(), events)) {
    if (!st) {
      printEventFailure(st.error());
    }
  }
}

// Does the work of eventBatch but hands the statuses back instead of printing them, so a caller
// can treat each failure in its own way. The strings inside events are referred to, not copied,
// and have to stay alive until this returns.
std::vector<core::Status> PgStore::tryEventBatch(const core::Context& ctx, core::Time ts,
                                                 std::span<const NewEvent> events) {
  // As in Event, the values are refs to strings that outlive the call, 6 per event; the
  // vectors are reserved in full, so no growth moves a string or ref that one points into.
  // Every row carries the one arrival time, whatever its place in the batch.
  constexpr size_t kFields = 6;
  // Formatted once and referred to by each row, so it must outlive the call to execPipelinedBatch
  // just like the payloads.
  const std::string stamp = *pg::toParam(ts);
  std::vector<std::string> payloads;
  std::vector<pg::ParamRef> values;
  std::vector<std::span<const pg::ParamRef>> params;
  payloads.reserve(events.size());
  values.reserve(events.size() * kFields);
  params.reserve(events.size());
  // Has to be a reference: with a copy, the refs collected below would point into strings that die
  // at the end of each pass.
  for (const NewEvent& e : events) {
    payloads.push_back(storedJSON(e.payload));
    values.insert(values.end(), {e.run_id, e.scenario_id, e.kind, e.actor, payloads.back(), stamp});
    // Takes the six refs just added. After the second event values holds 12, so its span starts at
    // 12 - 6 = 6 and covers 6 to 11.
    params.emplace_back(values.data() + values.size() - kFields, kFields);
  }
  std::vector<core::Status> out;
  out.reserve(events.size());
  for (auto& res : pool_->execPipelinedBatch(ctx, kInsertEventAt, params)) {
    out.push_back(done(std::move(res)));
  }
  return out;
}

// ts comes early in the signature but is the last placeholder, $6, as in the rows of
// tryEventBatch.
core::Status PgStore::eventAt(const core::Context& ctx, core::Time ts,
                              const std::optional<std::string>& run_id,
                              const std::optional<std::string>& scenario_id,
                              const std::string& kind, const std::string& actor,
                              const core::Json& payload) {
  return done(pool_->execPipelined(
      ctx, kInsertEventAt, pg::params(run_id, scenario_id, kind, actor, storedJSON(payload), ts)));
}

List<EventRow> PgStore::events(const core::Context& ctx, const std::string& run_id,
                               const std::string& scenario_id) {
  return readList<EventRow>(*pool_, ctx, kEvents, pg::params(run_id, scenario_id), readEvent);
}

// Same statement and row reader as events, but each row goes to sink as it is read instead of
// being gathered in a list. A row that cannot be converted and an error from sink both leave the
// callback as its status. sink is captured by reference, which holds because it is used only
// during this call.
core::Status PgStore::streamEvents(const core::Context& ctx, const std::string& run_id,
                                   const std::string& scenario_id, const EventSink& sink) {
  return pool_->stream(ctx, kEvents, pg::params(run_id, scenario_id),
                       [&sink](const pg::Row& row) -> core::Status {
                         ASSIGN_OR_RETURN(EventRow e, readEvent(row));
                         return sink(e);
                       });
}

core::Status PgStore::insertVerdict(const core::Context& ctx, const Verdict& v) {
  // The nineteen values stand in the column order of kInsertVerdict. Several neighbours share a
  // type, so two swapped values would be stored without an error.
  return done(pool_->exec(
      ctx, kInsertVerdict,
      pg::params(v.run_id, v.scenario_id, v.layer_actual, v.recovered, v.mttd_s, v.mtta_s, v.mttr_s,
                 v.diagnosis_score, v.action_match, v.misjudge_count, nz(v.notes), v.ttr_s,
                 v.impaired_from, v.restored_at, v.proposal_s, v.proposal_action, v.proposal_match,
                 v.proposal_approved_s, v.recovered_before_approval)));
}

List<Verdict> PgStore::verdicts(const core::Context& ctx, const std::string& run_id) {
  return readList<Verdict>(*pool_, ctx, kVerdicts, pg::params(run_id), readVerdict);
}

List<RunRow> PgStore::runs(const core::Context& ctx, const std::string& run_id) {
  return readList<RunRow>(*pool_, ctx, kRuns, pg::params(run_id), readRun);
}

List<RunRow> PgStore::campaignRuns(const core::Context& ctx, const std::string& campaign) {
  return readList<RunRow>(*pool_, ctx, kCampaignRuns, pg::params(campaign), readRun);
}

List<Verdict> PgStore::campaignVerdicts(const core::Context& ctx, const std::string& campaign) {
  return readList<Verdict>(*pool_, ctx, kCampaignVerdicts, pg::params(campaign), readVerdict);
}

// Counts all runs of the campaign without the limit of kCampaignRuns, so a result above
// kCampaignRunLimit means that campaignRuns and campaignVerdicts show only the newest part.
core::Result<int64_t> PgStore::campaignRunCount(const core::Context& ctx,
                                                const std::string& campaign) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_->exec(ctx, kCampaignRunCount, pg::params(campaign)));
  if (res.rows() != 1) {
    return core::fail(core::ErrorKind::kInternal, "no rows in result set");
  }
  return res.row(0).get<int64_t>(0);
}

List<InjectionRow> PgStore::injections(const core::Context& ctx, const std::string& run_id) {
  return readList<InjectionRow>(*pool_, ctx, kInjections, pg::params(run_id), readInjection);
}

core::Status PgStore::insertProposal(const core::Context& ctx, const std::string& token,
                                     const std::optional<std::string>& run_id,
                                     const std::optional<std::string>& scenario_id,
                                     const std::string& action_id, const core::Json& target,
                                     std::chrono::nanoseconds ttl) {
  return done(pool_->exec(
      ctx, kInsertProposal,
      pg::params(token, run_id, scenario_id, action_id, storedJSON(target), ttlInterval(ttl))));
}

core::Result<ProposalRow> PgStore::getProposal(const core::Context& ctx, const std::string& token) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_->exec(ctx, kGetProposal, pg::params(token)));
  // An unknown token is an expected outcome and gets kNotFound, so callers can tell it from a
  // database failure. An expired or rejected proposal is still returned; its fields say so.
  if (res.rows() == 0) {
    return core::fail(core::ErrorKind::kNotFound, "no rows in result set");
  }
  return readProposal(res.row(0));
}

List<PendingProposal> PgStore::pendingProposals(const core::Context& ctx, int limit) {
  return readList<PendingProposal>(
      *pool_, ctx, kPendingProposals, pg::params(limit),
      [](const pg::Row& row) -> core::Result<PendingProposal> {
        PendingProposal p;
        // Fills the proposal from the first eleven columns. The expired flag is a constant false
        // in this statement, since its WHERE clause already leaves out expired rows.
        ASSIGN_OR_RETURN(p.proposal, readProposal(row));
        // A proposal without a matching event yields the text null, which parses to a JSON null,
        // so the row is still listed.
        ASSIGN_OR_RETURN(std::string diagnosis, row.get<std::string>(11));
        ASSIGN_OR_RETURN(p.diagnosis, core::parseStoredJSON(diagnosis));
        // Computed by the database in the same statement as the expiry filter, so the caller's
        // clock does not skew it.
        ASSIGN_OR_RETURN(p.seconds_left, row.get<double>(12));
        ASSIGN_OR_RETURN(p.created_at, row.get<core::Time>(13));
        ASSIGN_OR_RETURN(p.age_seconds, row.get<double>(14));
        return p;
      });
}

core::Result<bool> PgStore::claimProposal(const core::Context& ctx, const std::string& token,
                                          const std::string& by) {
  ASSIGN_OR_RETURN(pg::QueryResult res, pool_->exec(ctx, kClaimProposal, pg::params(token, by)));
  // True only for the caller whose update changed the row. False covers an unknown token as well
  // as one that is expired, rejected, approved or executed, without saying which.
  return res.affected() == 1;
}

core::Status PgStore::markProposalExecuted(const core::Context& ctx, const std::string& token) {
  return done(pool_->exec(ctx, kMarkProposalExecuted, pg::params(token)));
}

// ---- opening --------------------------------------------------------------------------

core::Result<std::unique_ptr<PgStore>> openStoreWithRetryForTest(const core::Runtime& rt,
                                                                 const core::Context& ctx,
                                                                 const std::string& dsn,
                                                                 int attempts,
                                                                 core::Duration wait) {
  // Stays null until a pool has answered a ping, which is how the code after the loop tells
  // success from running out of attempts.
  std::unique_ptr<pg::Pool> pool;
  // Returned as it stands only when attempts is zero or less; otherwise the error of the latest
  // attempt replaces it.
  core::Error last(core::ErrorKind::kUnavailable, "no attempt made");
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto created = pg::Pool::create(rt, dsn);
    if (created) {
      // Creating the pool is not taken as proof that the database answers; a pool whose ping fails
      // is closed and the next attempt starts with a new one.
      auto ping = (*created)->ping(ctx);
      if (ping) {
        pool = std::move(*created);
        break;
      }
      last = std::move(ping).error();
      (*created)->close();
    } else {
      last = std::move(created).error();
    }
    // Reached only after a failed attempt, the last one included, so a success returns without
    // delay. When ctx ends during the wait, its error is returned in place of the last connection
    // error.
    if (!core::sleepCtx(ctx, wait)) {
      return std::unexpected(ctx.err());
    }
  }
  if (!pool) {
    return std::unexpected(std::move(last));
  }
  // Runs on each open, so the statements in kSchema must tolerate a database that already has the
  // tables. A failure here is not retried and comes back marked "schema".
  if (auto st = pool->execSimple(ctx, std::string(kSchema)); !st) {
    return std::unexpected(core::Error::wrap("schema", std::move(st).error()));
  }
  return std::make_unique<PgStore>(std::move(pool), rt.clock());
}

core::Result<std::unique_ptr<PgStore>> newStore(const core::Runtime& rt, const core::Context& ctx,
                                                const std::string& dsn) {
  // With 30 attempts and 2 seconds after each failed one, an unreachable database is given up
  // after about a minute of waiting, plus the time the attempts themselves take.
  return openStoreWithRetryForTest(rt, ctx, dsn, 30, std::chrono::seconds(2));
}

}  // namespace store
