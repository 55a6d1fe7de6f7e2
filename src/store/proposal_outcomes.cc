// What became of every proposal, in PgStore: one statement that counts, scenario by scenario,
// the proposals by their decision and execution, and the alerts, diagnoses and verdict that
// lead to them. Proposals and events carry no reference to each other; an event names its
// proposal by the token's last six characters.
//
// Times are compared only with times of the same clock: a proposal's columns are set by the
// database's clock, events are stamped by the service's.
#include "store/pg_store.h"
#include "store/read_list.h"

namespace store {
namespace {

// Builds two SQL texts once at start-up, one for a single run and one for a campaign, from a
// shared body around a scope that picks the runs. Both methods stream their text through readList,
// and readOutcomes turns each row into a record by column position, so the select list and
// readOutcomes must change together. The scope holds $1, the statement's one parameter. An unknown
// run or campaign leaves the scope empty and gives an empty list, not an error.
const std::string kRunScope = "SELECT run_id FROM runs WHERE run_id=$1";
// The order decides which runs survive the limit: the most recently started ones, with run_id
// breaking ties so that equal start times give the same choice each time. It does not order the
// result, which the outer statement sorts by run_id.
const std::string kCampaignScope =
    "SELECT run_id FROM runs WHERE campaign=$1 ORDER BY started_at DESC, run_id DESC LIMIT " +
    std::to_string(kCampaignRunLimit);

// The statement over the runs that scope lists.
std::string outcomesSQL(const std::string& scope) {
  // Events and proposals are aggregated apart (ev, pa) and joined afterwards, so neither
  // multiplies the other's counts. Rows without a scenario are matched by IS NOT DISTINCT FROM,
  // since = would drop them. An alert lacking the repeat key counts as a first one for the same
  // reason. marks has one row per run and suffix, so the join cannot duplicate a proposal. The
  // CASE takes the first decision that holds: a proposal whose auto-approval was cancelled and
  // which a person then approved counts as person, not cancelled. The six decisions therefore add
  // up to made, while executed and refused are counted independently.
  return "WITH scope AS (" + scope +
         "),\n"
         // The scenarios of the runs, wherever they are named.
         "keys AS (SELECT run_id,scenario_id FROM events WHERE run_id IN (SELECT run_id FROM "
         "scope) UNION SELECT run_id,scenario_id FROM proposals WHERE run_id IN (SELECT run_id "
         "FROM scope) UNION SELECT run_id,scenario_id FROM verdicts WHERE run_id IN (SELECT "
         "run_id FROM scope)),\n"
         "recovery AS (SELECT run_id,scenario_id,min(ts) AS at FROM events WHERE run_id IN "
         "(SELECT run_id FROM scope) AND kind='recovered' GROUP BY run_id,scenario_id),\n"
         "ev AS (SELECT e.run_id,e.scenario_id,"
         "count(*) FILTER (WHERE e.kind='alert' AND e.payload->>'status'='firing' AND "
         "e.payload->'repeat' IS DISTINCT FROM 'true'::jsonb) AS alerts,"
         "count(*) FILTER (WHERE e.kind='alert' AND e.payload->'repeat'='true'::jsonb) AS "
         "repeats,"
         "count(*) FILTER (WHERE e.kind='diagnosis' AND COALESCE(e.payload->>'error','')='') "
         "AS diagnoses,"
         "count(*) FILTER (WHERE e.kind='diagnosis' AND COALESCE(e.payload->>'error','')='' AND "
         "e.payload->>'root_cause_label'=s.ground_truth_label) AS correct,"
         "count(*) FILTER (WHERE e.kind='action' AND e.actor='ai-approved' AND "
         "COALESCE(e.payload->>'error','')<>'') AS failed,"
         "count(*) FILTER (WHERE e.kind='proposal' AND e.ts>r.at) AS late "
         "FROM events e LEFT JOIN scenarios s ON s.scenario_id=e.scenario_id "
         "LEFT JOIN recovery r ON r.run_id=e.run_id AND r.scenario_id=e.scenario_id "
         "WHERE e.run_id IN (SELECT run_id FROM scope) GROUP BY e.run_id,e.scenario_id),\n"
         // Proposals marked by an event: an auto-approval cancelled, an execution refused.
         "marks AS (SELECT run_id,payload->>'token_suffix' AS suffix,"
         "bool_or(kind='note') AS cancelled,bool_or(kind='action') AS refused FROM events "
         "WHERE run_id IN (SELECT run_id FROM scope) AND ((kind='note' AND "
         "payload->>'auto_approval'='cancelled') OR (kind='action' AND "
         "payload->'shadow'='true'::jsonb AND payload ? 'token_suffix')) "
         "GROUP BY run_id,payload->>'token_suffix'),\n"
         "pr AS (SELECT p.run_id,p.scenario_id,p.action_id,p.executed_at,"
         "extract(epoch FROM p.approved_at-p.created_at)::float8 AS approve_s,"
         "CASE WHEN p.rejected_at IS NOT NULL THEN 'rejected' "
         "WHEN p.approved_at IS NOT NULL AND p.approved_by='auto' THEN 'auto' "
         "WHEN p.approved_at IS NOT NULL THEN 'person' "
         "WHEN COALESCE(m.cancelled,false) THEN 'cancelled' "
         "WHEN p.expires_at<=now() THEN 'expired' ELSE 'open' END AS decision,"
         "COALESCE(m.refused,false) AS refused FROM proposals p LEFT JOIN marks m ON "
         "m.run_id=p.run_id AND m.suffix=right(p.token,6) "
         "WHERE p.run_id IN (SELECT run_id FROM scope)),\n"
         "pa AS (SELECT pr.run_id,pr.scenario_id,count(*) AS made,"
         "count(*) FILTER (WHERE pr.action_id=s.ground_truth_action) AS matched,"
         "count(*) FILTER (WHERE decision='person') AS person,"
         "count(*) FILTER (WHERE decision='auto') AS auto,"
         "count(*) FILTER (WHERE decision='rejected') AS rejected,"
         "count(*) FILTER (WHERE decision='cancelled') AS cancelled,"
         "count(*) FILTER (WHERE decision='expired') AS expired,"
         "count(*) FILTER (WHERE decision='open') AS open,"
         "count(*) FILTER (WHERE executed_at IS NOT NULL) AS executed,"
         "count(*) FILTER (WHERE refused) AS refused,"
         "COALESCE(jsonb_agg(approve_s ORDER BY approve_s) FILTER (WHERE decision='person'),"
         "'[]')::text AS person_s,"
         "COALESCE(jsonb_agg(approve_s ORDER BY approve_s) FILTER (WHERE decision='auto'),"
         "'[]')::text AS auto_s "
         "FROM pr LEFT JOIN scenarios s ON s.scenario_id=pr.scenario_id "
         "GROUP BY pr.run_id,pr.scenario_id)\n"
         "SELECT k.run_id,k.scenario_id,COALESCE(ev.alerts,0),COALESCE(ev.repeats,0),"
         "COALESCE(ev.diagnoses,0),COALESCE(ev.correct,0),COALESCE(pa.made,0),"
         "COALESCE(pa.matched,0),COALESCE(pa.person,0),COALESCE(pa.auto,0),"
         "COALESCE(pa.rejected,0),COALESCE(pa.cancelled,0),COALESCE(pa.expired,0),"
         "COALESCE(pa.open,0),COALESCE(pa.executed,0),COALESCE(ev.failed,0),"
         "COALESCE(pa.refused,0),COALESCE(ev.late,0),COALESCE(pa.person_s,'[]'),"
         "COALESCE(pa.auto_s,'[]'),v.recovered,v.layer_actual FROM keys k "
         "LEFT JOIN ev ON ev.run_id=k.run_id AND ev.scenario_id IS NOT DISTINCT FROM "
         "k.scenario_id "
         "LEFT JOIN pa ON pa.run_id=k.run_id AND pa.scenario_id IS NOT DISTINCT FROM "
         "k.scenario_id "
         "LEFT JOIN LATERAL (SELECT recovered,layer_actual FROM verdicts WHERE "
         "run_id=k.run_id AND scenario_id=k.scenario_id ORDER BY id DESC LIMIT 1) v ON true "
         "ORDER BY k.run_id,k.scenario_id NULLS FIRST";
}

// Must stay below kRunScope and outcomesSQL: strings in one source file are initialised in the
// order they are defined.
const std::string kRunOutcomes = outcomesSQL(kRunScope);
const std::string kCampaignOutcomes = outcomesSQL(kCampaignScope);

// Reads one sorted array of approval delays in seconds, approved_at minus created_at: created at
// 12:00:00 and approved at 12:01:30 gives 90. The statement puts '[]' where there are no such
// approvals, so that case yields an empty vector.
core::Result<std::vector<double>> readSeconds(const pg::Row& row, int col) {
  ASSIGN_OR_RETURN(core::Json list, row.get<core::Json>(col));
  std::vector<double> out;
  for (const core::Json& v : list) {
    // A delay is null when either time is missing; such an element is skipped instead of failing
    // the row.
    if (v.is_number()) {
      out.push_back(v.get<double>());
    }
  }
  return out;
}

// Any column that cannot be read returns its error at once, and readList then drops the whole
// list, so a caller never gets counts from a half-read record.
core::Result<ScenarioOutcomes> readOutcomes(const pg::Row& row) {
  ScenarioOutcomes o;
  ASSIGN_OR_RETURN(o.run_id, row.get<std::string>(0));
  // Empty for events or proposals recorded against the run but no scenario; NULLS FIRST puts that
  // row ahead of the run's scenarios.
  ASSIGN_OR_RETURN(o.scenario_id, row.get<std::optional<std::string>>(1));
  // Columns 0 and 1 are the key. The sixteen counts fill columns 2 to 17, the two delay arrays 18
  // and 19, and the verdict 20 and 21.
  int col = 2;
  // The order of this list is the order of the select list. All the targets are int64_t, so a
  // swapped pair would compile and silently exchange two counts. Note that failed comes from the
  // events although it stands among the proposal counts.
  for (int64_t* n : {&o.alert_instances, &o.alert_repeats, &o.diagnoses, &o.diagnoses_correct,
                     &o.proposals, &o.proposals_matched, &o.approved_by_person, &o.approved_auto,
                     &o.rejected, &o.cancelled, &o.expired, &o.open, &o.executed, &o.failed,
                     &o.refused_shadow, &o.proposals_after_recovery}) {
    // The statement wraps each count in COALESCE to 0, so a scenario with proposals but no events,
    // or the reverse, still reads as plain integers.
    ASSIGN_OR_RETURN(*n, row.get<int64_t>(col++));
  }
  ASSIGN_OR_RETURN(o.person_approval_s, readSeconds(row, col++));
  ASSIGN_OR_RETURN(o.auto_approval_s, readSeconds(row, col++));
  // Taken from the verdict with the highest id for the run and scenario. Without a verdict both
  // this and layer_actual stay empty, which keeps "not judged" apart from "not recovered".
  ASSIGN_OR_RETURN(o.recovered, row.get<std::optional<bool>>(col++));
  ASSIGN_OR_RETURN(o.layer_actual, row.get<std::optional<int64_t>>(col++));
  return o;
}

}  // namespace

List<ScenarioOutcomes> PgStore::runOutcomes(const core::Context& ctx, const std::string& run_id) {
  return readList<ScenarioOutcomes>(*pool_, ctx, kRunOutcomes, pg::params(run_id), readOutcomes);
}

// Returns one record per run and scenario, not totals over the campaign; adding up across runs is
// left to the caller.
List<ScenarioOutcomes> PgStore::campaignOutcomes(const core::Context& ctx,
                                                 const std::string& campaign) {
  return readList<ScenarioOutcomes>(*pool_, ctx, kCampaignOutcomes, pg::params(campaign),
                                    readOutcomes);
}

}  // namespace store
