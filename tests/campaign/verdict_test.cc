/*
 * Checks how the event log of a scenario becomes a verdict, together with the label helpers
 * category, scoreDiagnosis and contains. The larger tests are tables: a case lists events by their
 * offset from the injection, a loop turns them into store rows, and the fields that
 * verdictFromEvents returns are compared with the case. Two times of the inject step matter: its
 * return is the zero point for measured seconds, and its start decides which alerts are too old to
 * belong to the fault. Rows are built in memory from fixed times, without a database or the system
 * clock.
 */
#include "campaign/verdict.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace campaign {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Categories are tried in a fixed order and the first with a keyword inside the label wins. "pod
// network partition" holds words of two categories and comes out as network; a label without a
// keyword gives the empty string.
TEST(Category, KeywordsAndOrder) {
  struct Case {
    const char* label;
    const char* want;
  };
  const Case kCases[] = {
      {"network-latency", "network"},
      {"packet loss", "network"},
      {"pod-crash", "compute"},
      {"pod network partition", "network"},  // network comes before compute
      {"oom memory", "compute"},
      {"db-replication-lag", "db"},
      {"primary down", "db"},
      {"gitops drift", "config"},
      {"configmap", "config"},
      {"Network", ""},  // case-sensitive
      {"", ""},
      {"disk full", ""},
      {"dbx", "db"},  // keywords match inside longer words
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(category(c.label), c.want);
  }
}

// Equal labels score 1, different labels of one category 0.5, the rest 0. "pod-oom" and
// "memory-leak" are both compute, so they score 0.5. Two labels without a category do not count as
// sharing one, and two empty labels score 0 although they are equal.
TEST(ScoreDiagnosis, Rules) {
  struct Case {
    const char* got;
    const char* want;
    double score;
  };
  const Case kCases[] = {
      {"", "", 0},
      {"unknown", "unknown", 0},  // "unknown" scores 0 even against itself
      {"net-delay", "net-delay", 1},
      {"Net-Delay", "net-delay", 0},
      {"latency-spike", "network-partition", 0.5},
      {"latency-spike", "latency-high", 0.5},
      {"latency-spike", "pod-crash", 0},
      {"weird-thing", "weird-thing-2", 0},  // no category
      {"pod-oom", "memory-leak", 0.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.got) + " vs " + c.want);
    EXPECT_EQ(scoreDiagnosis(c.got, c.want), c.score);
  }
}

// An empty list has nothing to find, so the answer is false.
TEST(Contains, StopsAtFirstHit) {
  EXPECT_TRUE(contains("abc", {"x", "b"}));
  EXPECT_FALSE(contains("abc", {"x", "y"}));
  EXPECT_FALSE(contains("abc", {}));
}

struct Ev {
  int offset_ms;  // event time relative to tInject
  const char* kind;
  const char* actor;
  // Kept as text, not as a parsed value, so that a case can hold "{not json" or 1e400.
  const char* payload;  // JSON text
};

// What a case leaves out is still checked: the defaults stand for a quiet run, and an empty
// optional asserts that the verdict set no value.
struct VerdictCase {
  const char* name;
  const char* gt_label;
  const char* gt_action;
  std::vector<Ev> events{};
  // 1 when neither the AI nor a person took part, 2 once the AI gave a diagnosis or had an action
  // approved, 3 once a person acted. The highest wins whatever the order: a human action at 1 s is
  // not lowered by AI work at 2 s and 3 s.
  int64_t layer = 1;
  // Seconds from the return of the inject step to the first firing alert logged after it. An alert
  // at offset 0 is not yet after it, and one whose startsAt lies before the cutoff is passed over.
  std::optional<double> mttd{};
  // First approval minus first proposal, whoever approved: 6 s less 1 s gives 5. The value is not
  // clamped, so an approval logged before its proposal gives a negative number; without a proposal
  // it stays empty.
  std::optional<double> mtta{};
  // Taken from the last diagnosis that counts. One with a non-empty error, or for an alert begun
  // before the cutoff, is passed over.
  std::optional<double> score{};
  // A proposed_action that is missing or not a string leaves the earlier value alone: the 7 that
  // follows a matching "k8s.rollback" keeps it true.
  std::optional<bool> match{};
  // Adds up over the log: one for each misjudge event, one for a counted diagnosis that scores 0,
  // and one for proposing another action where the truth is "escalate". "mystery" with "vm.reset"
  // therefore makes 2.
  int64_t misjudge = 0;
  // Moves the startsAt cutoff, which lies 30 s before the step's start, but not the point that
  // MTTD is measured from.
  int inject_step_ms = 0;  // how long the inject step ran before t_inject (its return)
};

TEST(VerdictFromEvents, EventLogs) {
  // In the 30 s case the step starts and returns at 08:00:00, so the cutoff is 07:59:30. The alert
  // begun at 07:59:29.999 is ignored and the one begun at 07:59:30 sets the MTTD to 1.5. Diagnoses
  // are filtered by their own startsAt, so the last one, for 07:00:00, does not replace the score
  // of 1. In the misjudge case the payload 42 reads as an empty diagnosis that scores 0, which
  // with the two misjudge events makes 3.
  const std::vector<VerdictCase> kCases = {
      {.name = "empty log",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .layer = 1,
       .misjudge = 0},
      {.name = "alerts: baseline and resolved ignored, first firing after inject counts",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{-5000, "alert", "grafana", R"({"status":"firing"})"},
                  {0, "alert", "grafana", R"({"status":"firing"})"},
                  {2000, "alert", "grafana", R"({"status":"resolved"})"},
                  {3500, "alert", "grafana", R"({"status":"firing"})"},
                  {9000, "alert", "grafana", R"({"status":"firing"})"}},
       .layer = 1,
       .mttd = 3.5,
       .misjudge = 0},
      // t_inject is 2027-01-15T08:00:00Z; alert instances are told apart by startsAt.
      {.name = "an alert re-sent after the injection but begun before it sets no MTTD",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{2000, "alert", "grafana",
                   R"({"status":"firing","fingerprint":"f1","startsAt":"2027-01-15T07:58:32Z"})"},
                  {3000, "diagnosis", "ai",
                   R"({"root_cause_label":"unknown","proposed_action":"k8s.scale",)"
                   R"("fingerprint":"f1","startsAt":"2027-01-15T07:58:32Z"})"}},
       .layer = 1,
       .misjudge = 0},
      {.name = "alerts begun up to 30 s before the injection count",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "alert", "grafana",
                   R"({"status":"firing","startsAt":"2027-01-15T07:59:29.999Z"})"},
                  {1500, "alert", "grafana",
                   R"({"status":"firing","startsAt":"2027-01-15T07:59:30Z"})"},
                  {2500, "diagnosis", "ai",
                   R"({"root_cause_label":"latency","proposed_action":"k8s.scale",)"
                   R"("startsAt":"2027-01-15T07:59:29.999Z"})"},
                  {3000, "diagnosis", "ai",
                   R"({"root_cause_label":"net-delay","proposed_action":"k8s.rollback",)"
                   R"("startsAt":"2027-01-15T07:59:30Z"})"},
                  {4000, "diagnosis", "ai",
                   R"({"root_cause_label":"pod","proposed_action":"k8s.scale",)"
                   R"("startsAt":"2027-01-15T07:00:00Z"})"}},
       .layer = 2,
       .mttd = 1.5,
       .score = 1.0,
       .match = true,
       .misjudge = 0},
      // The step started 45 s before it returned, at 07:59:15Z: the cutoff is 07:58:45Z.
      {.name = "a long inject step: an alert begun during it counts, MTTD from its return",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{-35000, "alert", "grafana",
                   R"({"status":"firing","fingerprint":"f1","startsAt":"2027-01-15T07:59:20Z"})"},
                  {-30000, "diagnosis", "ai",
                   R"({"root_cause_label":"net-delay","proposed_action":"k8s.rollback",)"
                   R"("fingerprint":"f1","startsAt":"2027-01-15T07:59:20Z"})"},
                  {2000, "alert", "grafana",
                   R"({"status":"firing","fingerprint":"f1","startsAt":"2027-01-15T07:59:20Z"})"},
                  {3000, "diagnosis", "ai",
                   R"({"root_cause_label":"pod","proposed_action":"k8s.scale",)"
                   R"("fingerprint":"f0","startsAt":"2027-01-15T07:58:44.999Z"})"}},
       .layer = 2,
       .mttd = 2.0,
       .score = 1.0,
       .match = true,
       .misjudge = 0,
       .inject_step_ms = 45000},
      {.name = "an alert without a readable startsAt counts",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "alert", "grafana",
                   R"({"status":"firing","startsAt":"0001-01-01T00:00:00Z"})"},
                  {2000, "diagnosis", "ai", R"({"root_cause_label":"net-delay"})"}},
       .layer = 2,
       .mttd = 1.0,
       .score = 1.0,
       .misjudge = 0},
      {.name = "failed diagnosis changes nothing",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "diagnosis", "ai",
                   R"({"error":"status 502: bad gateway","root_cause_label":"x"})"}},
       .layer = 1,
       .misjudge = 0},
      {.name = "empty error text is not a failure",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "diagnosis", "ai", R"({"error":"","root_cause_label":"net-delay"})"}},
       .layer = 2,
       .score = 1.0,
       .misjudge = 0},
      {.name = "unknown label",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "diagnosis", "ai", R"({"root_cause_label":"unknown"})"}},
       .layer = 2,
       .score = 0.0,
       .misjudge = 1},
      {.name = "shared category scores half",
       .gt_label = "network-latency",
       .gt_action = "k8s.rollback",
       .events = {{1000, "diagnosis", "ai",
                   R"({"root_cause_label":"latency-spike","proposed_action":"k8s.rollback"})"}},
       .layer = 2,
       .score = 0.5,
       .match = true,
       .misjudge = 0},
      {.name = "later diagnosis wins, misjudgements add up",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "diagnosis", "ai",
                   R"({"root_cause_label":"disk","proposed_action":"k8s.rollback"})"},
                  {2000, "diagnosis", "ai",
                   R"({"root_cause_label":"net-delay","proposed_action":"vm.reset"})"}},
       .layer = 2,
       .score = 1.0,
       .match = false,
       .misjudge = 1},
      {.name = "missing proposed_action keeps the earlier match",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "diagnosis", "ai",
                   R"({"root_cause_label":"net-delay","proposed_action":"k8s.rollback"})"},
                  {2000, "diagnosis", "ai",
                   R"({"root_cause_label":"net-delay","proposed_action":7})"}},
       .layer = 2,
       .score = 1.0,
       .match = true,
       .misjudge = 0},
      {.name = "escalate ground truth, other action with a score-0 label",
       .gt_label = "db-primary-down",
       .gt_action = "escalate",
       .events = {{1000, "diagnosis", "ai",
                   R"({"root_cause_label":"mystery","proposed_action":"vm.reset"})"}},
       .layer = 2,
       .score = 0.0,
       .match = false,
       .misjudge = 2},
      {.name = "escalate proposed for escalate",
       .gt_label = "db-primary-down",
       .gt_action = "escalate",
       .events = {{1000, "diagnosis", "ai",
                   R"({"root_cause_label":"db-primary-down","proposed_action":"escalate"})"}},
       .layer = 2,
       .score = 1.0,
       .match = true,
       .misjudge = 0},
      {.name = "human action wins over later AI work",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "action", "human", "{}"},
                  {2000, "action", "ai-approved", "{}"},
                  {3000, "diagnosis", "ai", R"({"root_cause_label":"net-delay"})"}},
       .layer = 3,
       .score = 1.0,
       .misjudge = 0},
      {.name = "ai-approved action alone is layer 2; platform and runbook are not",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "action", "platform", "{}"},
                  {1500, "action", "runbook", "{}"},
                  {2000, "action", "ai-approved", "{}"}},
       .layer = 2,
       .misjudge = 0},
      {.name = "platform action stays layer 1",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "action", "platform", "{}"}},
       .layer = 1,
       .misjudge = 0},
      {.name = "approval time from the first proposal and approval",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "proposal", "ai", "{}"},
                  {6000, "approval", "alice", "{}"},
                  {10000, "approval", "auto", "{}"},
                  {12000, "proposal", "ai", "{}"}},
       .layer = 1,
       .mtta = 5.0,
       .misjudge = 0},
      {.name = "approval without proposal",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "approval", "alice", "{}"}},
       .layer = 1,
       .misjudge = 0},
      {.name = "approval before proposal is negative",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "approval", "alice", "{}"}, {3000, "proposal", "ai", "{}"}},
       .layer = 1,
       .mtta = -2.0,
       .misjudge = 0},
      {.name = "misjudge events count; payloads that are not objects are empty",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "misjudge", "", "{}"},
                  {2000, "misjudge", "", "[]"},
                  {3000, "alert", "grafana", R"("firing")"},
                  {4000, "diagnosis", "ai", "42"}},
       .layer = 2,
       .score = 0.0,
       .misjudge = 3},
      {.name = "notes and other kinds change nothing",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events = {{1000, "note", "runner", R"({"phase":"inject"})"},
                  {2000, "recovered", "judge", "{}"},
                  {3000, "timeout", "judge", "{}"}},
       .layer = 1,
       .misjudge = 0},
      {.name = "numbers a double cannot hold and text that is not JSON spoil only their own event",
       .gt_label = "net-delay",
       .gt_action = "k8s.rollback",
       .events =
           {{500, "alert", "grafana", "{not json"},
            {1000, "alert", "grafana", R"({"status": "firing", "value": 1e400})"},
            {2000, "diagnosis", "ai",
             R"({"root_cause_label": "net-delay", "n": 123456789012345678901234567890, "p": 1.50})"}},
       .layer = 2,
       .mttd = 1.0,
       .score = 1.0,
       .misjudge = 0},
  };

  // The startsAt strings in the table are absolute and fit this instant. Changing it would move
  // the events but not the strings, and the cutoff cases would fail.
  const core::Time t_inject = core::Time(seconds(1'800'000'000));
  for (const VerdictCase& c : kCases) {
    SCOPED_TRACE(c.name);
    scenario::Scenario sc;
    sc.id = "sc-1";
    sc.ground_truth_label = c.gt_label;
    sc.ground_truth_action = c.gt_action;
    std::vector<store::EventRow> rows;
    int64_t id = 0;
    for (const Ev& e : c.events) {
      store::EventRow r;
      // Ids rise in table order and the cases list their events by time, so the two orders agree.
      r.id = ++id;
      r.run_id = "run-x";
      r.scenario_id = sc.id;
      r.ts = t_inject + milliseconds(e.offset_ms);
      r.kind = e.kind;
      r.actor = e.actor;
      // Handed over unparsed. A bad payload costs just its own event: "{not json" at 0.5 s is no
      // alert, while the one at 1 s still counts despite its 1e400 and sets the MTTD to 1.
      r.payload = e.payload;
      rows.push_back(r);
    }
    const InjectTimes inject{.started = t_inject - milliseconds(c.inject_step_ms),
                             .returned = t_inject};
    // nullopt says that no recovery was seen, which is why the loop ends by expecting recovered
    // false and no MTTR.
    store::Verdict v = verdictFromEvents(rows, "run-x", sc, inject, std::nullopt, SLOState{});
    EXPECT_EQ(v.run_id, "run-x");
    EXPECT_EQ(v.scenario_id, "sc-1");
    EXPECT_EQ(v.layer_actual, c.layer);
    // Optionals compare exactly and tell an empty value from 0. Exact equality works because the
    // offsets give seconds such as 3.5 that a double holds without rounding.
    EXPECT_EQ(v.mttd_s, c.mttd);
    EXPECT_EQ(v.mtta_s, c.mtta);
    EXPECT_EQ(v.diagnosis_score, c.score);
    EXPECT_EQ(v.action_match, c.match);
    EXPECT_EQ(v.misjudge_count, c.misjudge);
    EXPECT_FALSE(v.recovered);
    EXPECT_FALSE(v.mttr_s.has_value());
  }
}

TEST(VerdictFromEvents, RecoveryAndNotes) {
  const core::Time t_inject = core::Time(seconds(1'800'000'000));
  scenario::Scenario sc;
  sc.id = "sc-1";

  // MTTR counts from the inject step's return, however long the step ran.
  const InjectTimes inject{.started = t_inject - seconds(45), .returned = t_inject};
  // 181'250 ms after the return gives 181.25 s; counted from the start, 45 s earlier, it would be
  // 226.25.
  store::Verdict zero =
      verdictFromEvents({}, "run-x", sc, inject, t_inject + milliseconds(181'250), SLOState{});
  // Follows from the recovery time being present: the SLOState passed in has its own recovered
  // flag at false.
  EXPECT_TRUE(zero.recovered);
  EXPECT_EQ(zero.mttr_s, 181.25);
  // The last SLO state goes into the notes even for a recovered scenario. A default state shows
  // how unset fields are written: a stamp in year 1, null measurements, false flags, and no
  // missing_data key while that list is empty.
  EXPECT_EQ(zero.notes,
            R"(last_slo={"at":"0001-01-01T00:00:00Z","probe_min_3m":null,"p95_s":null,)"
            R"("p95_1m_s":null,"error_ratio":null,"probe_ok":false,"latency_ok":false,)"
            R"("latency_1m_ok":false,"errors_ok":false,"alerts_ok":false,"recovered":false})");

  SLOState last;
  last.at = t_inject;
  last.probe_min3m = 1;
  // Has to stay apart from a missing value: it is written as the string "+Inf", while an unset p95
  // is null.
  last.p95 = std::numeric_limits<double>::infinity();
  last.missing_data = {"errors"};
  store::Verdict v = verdictFromEvents({}, "run-x", sc, inject, std::nullopt, last);
  EXPECT_EQ(v.notes,
            R"(last_slo={"at":"2027-01-15T08:00:00Z","probe_min_3m":1,"p95_s":"+Inf",)"
            R"("p95_1m_s":null,"error_ratio":null,"probe_ok":false,"latency_ok":false,)"
            R"("latency_1m_ok":false,"errors_ok":false,"alerts_ok":false,"recovered":false,)"
            R"("missing_data":["errors"]})");
}

// The first proposal and its earliest approval, by a person or (in a shadow run) the
// automatic one that was not armed; the layer of a shadow run, whose AI never acted.
TEST(VerdictFromEvents, FirstProposalAndShadowLayer) {
  struct ProposalEv {
    int offset_ms;
    const char* kind;
    const char* actor;
    const char* payload;
  };
  struct Case {
    const char* name;
    // Keeps AI diagnoses and recorded AI actions from raising the layer; an action by a person
    // still makes it 3.
    bool shadow;
    std::vector<ProposalEv> events;
    int64_t layer;
    // Seconds from the injection to the first proposal. A later proposal changes neither this nor
    // the action and match taken from the first.
    std::optional<double> proposal_s{};
    std::optional<std::string> action{};
    // Compares the proposal event's action with the ground truth. The diagnoses in this table
    // carry no proposed_action, so the value cannot come from them.
    std::optional<bool> match{};
    // Seconds from the injection to the approval of the first proposal, found by token_suffix. In
    // a shadow run an auto-approval noted as "not scheduled" counts too, at the proposal's time
    // plus auto_approve_after_s, and the earlier of the two is taken.
    std::optional<double> approved_s{};
    // Empty, not false, when there is no approval to compare with, even though the scenario
    // recovered.
    std::optional<bool> recovered_before{};  // recovery comes at 60 s
  };
  const char* kProposal = R"({"action_id":"k8s.rollout_undo","token_suffix":"aaaa"})";
  // Live case: the approval at 7 s carries "bbbb", the second proposal, and is passed over; the
  // one at 9 s carries "aaaa", so approved_s is 9, before the recovery at 60 s. Unarmed
  // auto-approval: the proposal at 40 s plus 30 s gives 70, earlier than the person's approval at
  // 80 s, and the recovery at 60 s comes before it, so recovered_before is true.
  const Case kCases[] = {
      {.name = "no proposal", .shadow = true, .events = {}, .layer = 1},
      {.name = "approved by a person before the recovery, in a live run",
       .shadow = false,
       .events = {{2000, "diagnosis", "ai", R"({"root_cause_label":"net-delay"})"},
                  {5000, "proposal", "ai", kProposal},
                  {6000, "proposal", "ai", R"({"action_id":"escalate","token_suffix":"bbbb"})"},
                  {7000, "approval", "ann", R"({"token_suffix":"bbbb"})"},
                  {9000, "approval", "ann", R"({"token_suffix":"aaaa"})"},
                  {9500, "action", "ai-approved", R"({"action_id":"k8s.rollout_undo"})"}},
       .layer = 2,
       .proposal_s = 5,
       .action = "k8s.rollout_undo",
       .match = true,
       .approved_s = 9,
       .recovered_before = false},
      {.name = "shadow: the unarmed auto-approval would have come after the recovery",
       .shadow = true,
       .events = {{2000, "diagnosis", "ai", R"({"root_cause_label":"net-delay"})"},
                  {40000, "proposal", "ai", R"({"action_id":"k8s.scale","token_suffix":"aaaa"})"},
                  {40001, "note", "runner",
                   R"({"auto_approval":"not scheduled","auto_approve_after_s":30,)"
                   R"("token_suffix":"aaaa"})"},
                  {80000, "approval", "ann", R"({"token_suffix":"aaaa"})"},
                  {80001, "action", "ai-approved",
                   R"({"action_id":"k8s.scale","executed":false,"shadow":true})"}},
       .layer = 1,
       .proposal_s = 40,
       .action = "k8s.scale",
       .match = false,
       .approved_s = 70,
       .recovered_before = true},
      {.name = "shadow: people acting make it layer 3",
       .shadow = true,
       .events = {{5000, "proposal", "ai", kProposal},
                  {8000, "action", "human", R"({"action_id":"k8s.rollout_undo"})"}},
       .layer = 3,
       .proposal_s = 5,
       .action = "k8s.rollout_undo",
       .match = true},
  };
  // No startsAt occurs in this table, so the offsets alone decide the results.
  const core::Time t_inject = core::Time(seconds(1'800'000'000));
  scenario::Scenario sc;
  sc.id = "sc-1";
  sc.ground_truth_label = "net-delay";
  sc.ground_truth_action = "k8s.rollout_undo";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<store::EventRow> rows;
    for (const ProposalEv& e : c.events) {
      // The size is read before the row is added, so ids start at 1.
      rows.push_back({.id = static_cast<int64_t>(rows.size() + 1),
                      .run_id = "run-x",
                      .scenario_id = sc.id,
                      .ts = t_inject + milliseconds(e.offset_ms),
                      .kind = e.kind,
                      .actor = e.actor,
                      .payload = e.payload});
    }
    // The recovery time is the same for the whole table, so recovered_before_approval varies with
    // the approval alone.
    store::Verdict v =
        verdictFromEvents(rows, "run-x", sc, {.started = t_inject, .returned = t_inject},
                          t_inject + seconds(60), SLOState{}, c.shadow);
    EXPECT_EQ(v.layer_actual, c.layer);
    EXPECT_EQ(v.proposal_s, c.proposal_s);
    EXPECT_EQ(v.proposal_action, c.action);
    EXPECT_EQ(v.proposal_match, c.match);
    EXPECT_EQ(v.proposal_approved_s, c.approved_s);
    EXPECT_EQ(v.recovered_before_approval, c.recovered_before);
  }
}

}  // namespace
}  // namespace campaign
