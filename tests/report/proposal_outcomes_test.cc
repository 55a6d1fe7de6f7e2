// What happened to every proposal, from a small campaign in the test PostgreSQL: a live run
// with a proposal in each state and a shadow run of the same model, read by the store in one
// statement and drawn on the campaign and run pages.
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "report/campaign_report.h"
#include "report/loader.h"
#include "report/page_text.h"
#include "report/run_page.h"
#include "report/run_report.h"
#include "store/pg_store.h"
#include "support/store_fixture.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;

// The texts of the cells of the first table row, after the heading named, whose first cell
// is key: tags dropped, spaces squeezed.
std::vector<std::string> rowCells(const std::string& page, const std::string& heading,
                                  const std::string& key) {
  // The heading only sets where the search for the row begins. Nothing stops it at the end of that
  // section, so key has to name a row in the table meant, or a later table with the same key
  // answers instead.
  size_t from = page.find(heading);
  if (from == std::string::npos) {
    // A missing heading or row gives an empty list, so a comparison with the expected cells fails
    // with both lists printed, and at() on it throws instead of reading past the end.
    return {};
  }
  size_t row = page.find("<tr><td class=\"key\">" + key + "</td>", from);
  if (row == std::string::npos) {
    return {};
  }
  size_t end = page.find("</tr>", row);
  std::string tr = page.substr(row, end - row);
  std::vector<std::string> cells;
  // The lazy group ends each cell at the nearest closing tag. The dot does not match a line break,
  // so a cell written over two lines would be left out and shift the ones after it.
  std::regex cell("<td[^>]*>(.*?)</td>");
  for (auto it = std::sregex_iterator(tr.begin(), tr.end(), cell); it != std::sregex_iterator();
       ++it) {
    // Tags go without a space in their place, so text on both sides of one is joined. A dash
    // entity becomes "-", which is how a cell without a value reads in the expected lists.
    std::string text = std::regex_replace((*it)[1].str(), std::regex("<[^>]*>"), "");
    text = std::regex_replace(text, std::regex("&ndash;"), "-");
    cells.push_back(std::regex_replace(text, std::regex(" +"), " "));
  }
  return cells;
}

// Each test gets its own fresh store holding the same two seeded runs, so the expected numbers
// below all come from seed(). A proposal, event or verdict added there changes counts in several
// tests at once.
class ProposalOutcomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(ctx());
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
    scenario::Scenario sc;
    sc.id = "lag";
    sc.path = "lab";
    sc.asset = "db";
    sc.expected_layer = 2;
    // The label and the action are what the seeded diagnoses and proposals are held against: one
    // live diagnosis carries this label, and one of the six live proposals carries this action.
    sc.ground_truth_label = "replication_lag";
    sc.ground_truth_action = "db.replay_resume";
    sc.inject.method = "none";
    ASSERT_TRUE(store_->upsertScenarios(ctx(), {{sc.id, sc}}));
    // A fatal assertion inside seed() returns only from seed(). The wrapper makes SetUp stop as
    // well, and googletest then does not run the test body on half the data.
    ASSERT_NO_FATAL_FAILURE(seed());
  }

  // Asked for anew at each store call, so the 30 s are not one budget spent by the whole test.
  static core::Context ctx() { return testrt::shared().timeout(30s); }

  // Nothing is checked here: an event that failed to be written shows up only as a wrong count in
  // the tests.
  void ev(const std::string& run, const std::optional<std::string>& scenario,
          const std::string& kind, const std::string& actor, core::Json payload) {
    store_->event(ctx(), run, scenario, kind, actor, payload);
  }

  // Returns void because ASSERT_TRUE needs it, so callers wrap the call to stop on a failure. The
  // last six characters of each token serve as the token_suffix in the events that refer to it.
  void propose(const std::string& run, const std::string& token, const std::string& action,
               std::chrono::seconds ttl) {
    ASSERT_TRUE(store_->insertProposal(ctx(), token, run, std::string("lag"), action,
                                       core::Json::object(), ttl));
  }

  // Live run "live": one proposal in each state, alerts with a repeat and one outside any
  // scenario, diagnoses right, wrong and failed. Shadow run "shadow" of the same model: a
  // proposal approved and refused, made after the fault had healed by itself.
  void seed() {
    ASSERT_TRUE(store_->createRun(ctx(), "live", "c", std::nullopt, "", "", "m", 30));
    ASSERT_TRUE(store_->createRun(ctx(), "shadow", "c", std::nullopt, "", "", "m", std::nullopt));
    ASSERT_TRUE(store_->markRunShadow(ctx(), "shadow"));

    const std::optional<std::string> lag = "lag";
    // Firing, repeat and resolved are one alert: the tests expect one instance and one repeated
    // notice, and the resolved event adds to neither.
    ev("live", lag, "alert", "grafana", {{"alertname", "Lag"}, {"status", "firing"}});
    ev("live", lag, "alert", "grafana",
       {{"alertname", "Lag"}, {"status", "firing"}, {"repeat", true}});
    ev("live", lag, "alert", "grafana", {{"alertname", "Lag"}, {"status", "resolved"}});
    ev("live", std::nullopt, "alert", "grafana", {{"alertname", "Other"}, {"status", "firing"}});
    // Three diagnosis events give two diagnoses, one of them correct: the one with an error is not
    // counted as a diagnosis.
    ev("live", lag, "diagnosis", "ai", {{"root_cause_label", "replication_lag"}});
    ev("live", lag, "diagnosis", "ai", {{"root_cause_label", "disk_full"}});
    ev("live", lag, "diagnosis", "ai",
       {{"root_cause_label", "unavailable"}, {"error", "status 503"}});

    ASSERT_NO_FATAL_FAILURE(propose("live", "apr-000001-person", "db.replay_resume", 1h));
    ASSERT_TRUE(store_->approveProposal(ctx(), "apr-000001-person", "ann"));
    ASSERT_TRUE(store_->markProposalExecuted(ctx(), "apr-000001-person"));
    ev("live", lag, "action", "ai-approved", {{"action_id", "db.replay_resume"}, {"error", ""}});
    ASSERT_NO_FATAL_FAILURE(propose("live", "apr-000002-autoap", "k8s.scale", 1h));
    ASSERT_TRUE(store_->claimProposal(ctx(), "apr-000002-autoap", "auto"));
    // The failed action still counts as executed, so the two approved proposals give executed 2
    // and failed 1.
    ev("live", lag, "action", "ai-approved", {{"action_id", "k8s.scale"}, {"error", "boom"}});
    ASSERT_NO_FATAL_FAILURE(propose("live", "apr-000003-reject", "k8s.scale", 1h));
    ASSERT_TRUE(store_->rejectProposal(ctx(), "apr-000003-reject"));
    // With a lifetime of zero the proposal has expired by the time it is read, so the test needs
    // no wait.
    ASSERT_NO_FATAL_FAILURE(propose("live", "apr-000004-expire", "k8s.scale", 0s));
    ASSERT_NO_FATAL_FAILURE(propose("live", "apr-000005-cancel", "k8s.scale", 1h));
    // Only this note, tied to the proposal by its token suffix, sets it apart from the next one,
    // which is left open. Without it the counts would be two open and none cancelled.
    ev("live", lag, "note", "runner",
       {{"auto_approval", "cancelled"}, {"token_suffix", "cancel"}, {"action_id", "k8s.scale"}});
    ASSERT_NO_FATAL_FAILURE(propose("live", "apr-000006-opened", "k8s.scale", 1h));
    ev("live", lag, "recovered", "judge", {{"recovered", true}});

    // The proposal a second after the recovery, whatever the resolution of the clock.
    const core::Time healed = core::nowUTC();
    ASSERT_TRUE(
        store_->eventAt(ctx(), healed, "shadow", lag, "recovered", "judge", {{"recovered", true}}));
    // This event and the proposal inserted next stand for the same proposal: the tests expect one
    // made, and one after recovery.
    ASSERT_TRUE(store_->eventAt(ctx(), healed + 1s, "shadow", lag, "proposal", "ai",
                                {{"action_id", "db.replay_resume"}}));
    ASSERT_NO_FATAL_FAILURE(propose("shadow", "apr-000007-shadow", "db.replay_resume", 1h));
    ASSERT_TRUE(store_->approveProposal(ctx(), "apr-000007-shadow", "bob"));
    // The proposal was approved but its action was not carried out, so it counts as approved by a
    // person and refused, with executed staying at 0.
    ev("shadow", lag, "action", "ai-approved",
       {{"action_id", "db.replay_resume"},
        {"executed", false},
        {"shadow", true},
        {"token_suffix", "shadow"}});

    store::Verdict v;
    v.run_id = "live";
    v.scenario_id = "lag";
    v.recovered = true;
    v.layer_actual = 2;
    v.diagnosis_score = 1;
    v.proposal_s = 4;
    ASSERT_TRUE(store_->insertVerdict(ctx(), v));
    // The same object is reused, so the shadow verdict keeps the scenario and recovered = true.
    // Layer 1 in place of 2 makes its fault the self-healed one on the campaign page.
    v.run_id = "shadow";
    v.layer_actual = 1;
    v.diagnosis_score = 0.5;
    v.proposal_s = 10;
    ASSERT_TRUE(store_->insertVerdict(ctx(), v));
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // store is gone before its database.
  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(ProposalOutcomesTest, EveryProposalIsCountedOnceByWhatBecameOfIt) {
  store::List<store::ScenarioOutcomes> live = store_->runOutcomes(ctx(), "live");
  ASSERT_TRUE(live.ok()) << live.err->message();
  // The alert outside any scenario has a row of its own.
  ASSERT_EQ(live.rows.size(), 2u);
  // The rows are read by position, so this relies on the row without a scenario coming before
  // "lag".
  EXPECT_FALSE(live.rows[0].scenario_id.has_value());
  EXPECT_EQ(live.rows[0].alert_instances, 1);
  const store::ScenarioOutcomes& o = live.rows[1];
  EXPECT_EQ(o.scenario_id, "lag");
  struct Count {
    const char* name;
    int64_t got;
    int64_t want;
  };
  // The six states from approved by a person to open hold one proposal each and add up to the six
  // made. Executed, failed and matched cut across them.
  const Count counts[] = {
      {"alert instances", o.alert_instances, 1},
      {"repeated notices", o.alert_repeats, 1},
      {"diagnoses", o.diagnoses, 2},
      {"correct diagnoses", o.diagnoses_correct, 1},
      {"proposals", o.proposals, 6},
      {"matched", o.proposals_matched, 1},
      {"approved by a person", o.approved_by_person, 1},
      {"approved automatically", o.approved_auto, 1},
      {"rejected", o.rejected, 1},
      {"cancelled", o.cancelled, 1},
      {"expired", o.expired, 1},
      {"open", o.open, 1},
      {"executed", o.executed, 2},
      {"failed", o.failed, 1},
      {"refused", o.refused_shadow, 0},
      {"after recovery", o.proposals_after_recovery, 0},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(o.person_approval_s.size(), 1u);
  EXPECT_EQ(o.auto_approval_s.size(), 1u);
  // The delay comes from the real clock, so only its sign can be checked.
  EXPECT_GE(o.person_approval_s.at(0), 0);
  EXPECT_EQ(o.recovered, true);
  EXPECT_EQ(o.layer_actual, 2);

  store::List<store::ScenarioOutcomes> shadow = store_->runOutcomes(ctx(), "shadow");
  ASSERT_TRUE(shadow.ok());
  ASSERT_EQ(shadow.rows.size(), 1u);
  EXPECT_EQ(shadow.rows[0].approved_by_person, 1);
  EXPECT_EQ(shadow.rows[0].executed, 0);
  EXPECT_EQ(shadow.rows[0].refused_shadow, 1);
  EXPECT_EQ(shadow.rows[0].proposals_after_recovery, 1);

  // The campaign reads both runs at once.
  store::List<store::ScenarioOutcomes> both = store_->campaignOutcomes(ctx(), "c");
  ASSERT_TRUE(both.ok());
  // Two rows of the live run, "lag" and no scenario, and one of the shadow run.
  EXPECT_EQ(both.rows.size(), 3u);
}

TEST_F(ProposalOutcomesTest, CampaignPageShowsTheOutcomesAndShadowBesideLive) {
  auto data = report::loadCampaign(ctx(), *store_, "c");
  ASSERT_TRUE(data) << data.error().message();
  const std::string page = report::renderCampaignReport("c", *data);
  const std::string outcomes = "Proposals by outcome";
  // made, by a person, automatically, rejected, expired, cancelled, open, executed, failed,
  // refused
  EXPECT_EQ(rowCells(page, outcomes, "m"),
            (std::vector<std::string>{"m", "6", "1", "1", "1", "1", "1", "1", "2", "1", "0"}));
  EXPECT_EQ(
      rowCells(page, outcomes, "m (shadow)"),
      (std::vector<std::string>{"m (shadow)", "1", "1", "0", "0", "0", "0", "0", "0", "0", "1"}));
  // Each column is the sum of the live and shadow rows, such as 6 + 1 = 7 made and 1 + 1 = 2
  // approved by a person.
  EXPECT_EQ(
      rowCells(page, outcomes, "all runs"),
      (std::vector<std::string>{"all runs", "7", "2", "1", "1", "1", "1", "1", "2", "1", "1"}));
  const std::vector<std::string> approvals =
      rowCells(page, "Time to approval by kind of approver", "m");
  ASSERT_EQ(approvals.size(), 5u);
  EXPECT_EQ(approvals[1], "1");
  EXPECT_EQ(approvals[3], "1");
  // Live run only: the two alerts are one in "lag" and one outside any scenario, hence 2 in 1
  // scenario.
  EXPECT_EQ(rowCells(page, "From alerts to outcome", "m"),
            (std::vector<std::string>{"m", "1", "2 (1 repeated) in 1 scenario", "2 in 1 scenario",
                                      "1 in 1 scenario", "6 in 1 scenario", "2 in 1 scenario",
                                      "2 in 1 scenario", "1 of 1"}));
  // runs, diagnosis score, matched proposals, first proposal, self-healed faults: live then
  // shadow.
  EXPECT_EQ(rowCells(page, "Shadow and live runs, model by model", "m"),
            (std::vector<std::string>{"m", "1", "1", "1.0", "0.5", "17% (1 of 6)", "100% (1 of 1)",
                                      "4.0", "10.0", "-", "1 over 1 self-healed fault"}));
}

TEST_F(ProposalOutcomesTest, RunPageShowsItsOwnProposals) {
  report::RunRows rows;
  rows.run = store_->runs(ctx(), "shadow").rows.at(0);
  report::RunReport r = report::assembleRunReport(std::move(rows));
  r.outcomes = store_->runOutcomes(ctx(), "shadow").rows;
  // A row of the run's events outside its scenarios that counts nothing is no row of its own.
  store::ScenarioOutcomes outside;
  // All its counts keep their defaults. If the page drew it, there would be two rows and "lag"
  // would be listed beside the whole run.
  outside.run_id = "shadow";
  r.outcomes.push_back(outside);
  const std::string page = report::renderRunReport(r);
  EXPECT_EQ(
      rowCells(page, "Proposals by outcome", "whole run"),
      (std::vector<std::string>{"whole run", "1", "1", "0", "0", "0", "0", "0", "0", "0", "1"}));
  EXPECT_FALSE(reporttest::has(page, "<td class=\"key\">lag</td>"))
      << "one scenario: no rows of its own";

  // A run with events outside its scenario lists each row, then the whole run.
  report::RunReport live;
  live.run = store_->runs(ctx(), "live").rows.at(0);
  live.outcomes = store_->runOutcomes(ctx(), "live").rows;
  const std::string both = report::renderRunReport(live);
  EXPECT_EQ(rowCells(both, "From alerts to outcome", "(no scenario)"),
            (std::vector<std::string>{"(no scenario)", "0", "1 (0 repeated) in 0 scenarios",
                                      "0 in 0 scenarios", "0 in 0 scenarios", "0 in 0 scenarios",
                                      "0 in 0 scenarios", "0 in 0 scenarios", "0 of 0"}));
  // The row without a scenario has no proposals, so "lag" and the whole run both show 6.
  EXPECT_EQ(rowCells(both, "Proposals by outcome", "lag").at(1), "6");
  EXPECT_EQ(rowCells(both, "Proposals by outcome", "whole run").at(1), "6");
  // The angle brackets check that the error text is escaped before it reaches the page.
  r.outcomes_error = "measurement database unavailable: <down>";
  const std::string failed = report::renderRunReport(r);
  EXPECT_TRUE(reporttest::has(failed,
                              "could not be read: measurement database unavailable: "
                              "&lt;down&gt;"));
}

}  // namespace
