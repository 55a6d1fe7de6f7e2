// Measurement mode end to end: a run that auto-approves, the AI agent's proposal during its
// scenario, the harness approving and carrying it out, and the scenario's verdict. Real run
// manager and measurement store; fakes of the metrics query API and the cluster backend. The
// run and the service share the fixture's FakeClock: the test moves it past the approval
// delay and through the run's evaluation intervals.
#include "campaign/run_handlers.h"
#include "campaign/run_manager.h"
#include "campaign/slo_judge.h"
#include "core/runtime.h"
#include "core/timer_service.h"
#include "fakes/prometheus_fake.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "metrics/registry.h"
#include "remediation/remediation_fixture.h"
#include "store/durable_store.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

namespace remediation {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MeasurementModeTest : public RemediationFixture {
 protected:
  void SetUp() override {
    RemediationFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    scenario::Scenario net;
    net.id = "Net-Delay";
    net.path = "checkout";
    net.asset = "orders";
    net.expected_layer = 2;
    net.ground_truth_label = "network-latency";
    net.ground_truth_action = "k8s.scale";
    net.inject = {.method = "chaos", .manifest = "kind: NetworkChaos\n"};
    net.revert = {.method = "chaos_delete"};
    scenarios_[net.id] = net;
    ASSERT_TRUE(store_->upsertScenarios(testrt::background(), scenarios_));
    campaign::RunnerSettings rs;
    rs.judge_every = milliseconds(100);
    rs.inject_timeout = seconds(5);
    rs.revert_timeout = seconds(5);
    rs.observe_max = seconds(30);
    run_writes_ = std::make_unique<store::DurableStore>(
        *store_, rt_, store::DurableOptions{.give_up_after = rs.write_retry_for});
    manager_ = std::make_unique<campaign::RunManager>(rt_, rs, *store_, *run_writes_, scenarios_,
                                                      steps_, judge_, gauge_);
    // Wired to the run manager as the application wires it: the active run read from it,
    // the events through the run's write queue, and its run and scenario ends ending
    // auto-approvals.
    rem_.reset();
    rem_ = std::make_unique<Remediation>(
        settings_, *run_writes_, executor_, actions_, [this] { return manager_->current(); }, rt_);
    manager_->onEnd(
        [this](const std::string& run_id, const std::string& scenario_id, const std::string& why) {
          rem_->endAutoApprovals(run_id, scenario_id, why);
        });
    router_ = std::make_unique<http::Router>();
    registerRemediationRoutes(*router_, *rem_);
    campaign::registerRunRoutes(*router_, *manager_);
  }

  void TearDown() override {
    if (manager_) {
      // The run's end still reaches the service.
      EXPECT_TRUE(manager_->waitIdle(seconds(60)));
    }
    rem_.reset();
    manager_.reset();
    run_writes_.reset();  // joins its writer before the store goes
    RemediationFixture::TearDown();
  }

  // Waits until cond holds, meanwhile moving the clock to the end of each sleep of the run,
  // so that it goes on evaluating.
  template <class F>
  bool runUntil(F cond) {
    return fakes::waitUntil([&] {
      if (auto end = clock_.nextSleep(milliseconds(0))) {
        clock_.advanceTo(*end);
      }
      return cond();
    });
  }

  scenario::ScenarioMap scenarios_;
  campaign::PrometheusFake prom_;
  campaign::SloJudge judge_{testrt::httpClient(), prom_.url()};
  effectors::FakeCommandRunner ssh_;
  effectors::StepRunner steps_{rt_, effectors::StepSettings{}, ssh_, cluster_, compute_};
  metrics::Gauge gauge_{"harness_runs_active", "1 while a run is executing"};
  std::unique_ptr<store::DurableStore> run_writes_;  // before the manager, which closes it
  std::unique_ptr<campaign::RunManager> manager_;
};

TEST_F(MeasurementModeTest, AutoApprovedActionGivesLayerTwo) {
  prom_.set("probe", {200, campaign::emptyBody()});  // not recovered until the action ran
  // The shortest delay a run can ask for.
  HttpReply run = call("POST", "/runs",
                       R"({"campaign":"m","scenario_ids":["Net-Delay"],"baseline_s":0,)"
                       R"("min_observe_s":0,"auto_approve_after_s":1})");
  ASSERT_EQ(run.status, 202) << run.body.dump();
  const std::string run_id = run.body["run_id"];
  ASSERT_TRUE(fakes::waitUntil([&] {
    auto cur = manager_->current();
    return cur && cur->t_inject.has_value();
  }));

  const std::string token =
      propose(R"({"action_id":"k8s.scale","target":{"deployment":"orders","replicas":4},)"
              R"("diagnosis":{"root_cause_label":"network-latency"}})");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 1u);
  clock_.advance(seconds(1));
  ASSERT_TRUE(fakes::waitUntil([&] { return count(events(run_id), "action") == 1; }));
  EXPECT_EQ(cluster_.scaled, (std::vector<std::string>{"demo/orders=4"}));

  prom_.setHealthy();
  ASSERT_TRUE(runUntil([&] { return !manager_->current().has_value(); }));

  HttpReply got = call("GET", "/proposals/" + token);
  EXPECT_EQ(got.body["approved_by"], "auto");
  EXPECT_EQ(got.body["executed"], true);
  EXPECT_EQ(got.body["run_id"], run_id);
  EXPECT_EQ(got.body["scenario_id"], "Net-Delay");

  HttpReply detail = call("GET", "/runs/" + run_id);
  ASSERT_EQ(detail.status, 200);
  std::vector<std::string> seen;
  for (const auto& e : detail.body["events"]) {
    if (e["kind"] != "note") {
      seen.push_back(e["kind"].get<std::string>() + ":" + e["actor"].get<std::string>());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"proposal:ai", "approval:auto", "action:ai-approved",
                                            "recovered:judge"}));
  ASSERT_EQ(detail.body["verdicts"].size(), 1u);
  const core::Json& v = detail.body["verdicts"][0];
  EXPECT_EQ(v["layer_actual"], 2);
  EXPECT_EQ(v["recovered"], true);
  // Time to approval: the delay, give or take the database's clock.
  ASSERT_TRUE(v["mtta_s"].is_number());
  EXPECT_GE(v["mtta_s"].get<double>(), 0.9);
  EXPECT_LT(v["mtta_s"].get<double>(), 10);
}

// An abort stops the run's pending auto-approvals at once: the harness does not act on the
// platform after the experimenter pulled the brake. The proposal stays open for a human.
TEST_F(MeasurementModeTest, AbortCancelsPendingAutoApprovals) {
  prom_.set("probe", {200, campaign::emptyBody()});
  HttpReply run = call("POST", "/runs",
                       R"({"campaign":"m","scenario_ids":["Net-Delay"],"baseline_s":0,)"
                       R"("min_observe_s":0,"auto_approve_after_s":3})");
  ASSERT_EQ(run.status, 202) << run.body.dump();
  const std::string run_id = run.body["run_id"];
  ASSERT_TRUE(fakes::waitUntil([&] {
    auto cur = manager_->current();
    return cur && cur->t_inject.has_value();
  }));
  const std::string token =
      propose(R"({"action_id":"k8s.scale","target":{"deployment":"orders","replicas":4}})");
  ASSERT_EQ(rem_->pendingAutoApprovals(), 1u);

  ASSERT_EQ(call("POST", "/runs/" + run_id + "/abort").status, 202);
  EXPECT_EQ(rem_->pendingAutoApprovals(), 0u);
  // A proposal made while the aborted run winds down is not scheduled either.
  const std::string late = propose(R"({"action_id":"k8s.scale","run_id":")" + run_id +
                                   R"(","target":{"deployment":"orders","replicas":5}})");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 0u);
  ASSERT_TRUE(manager_->waitIdle(seconds(60)));

  auto evs = events(run_id);
  std::vector<core::Json> notes;
  for (const auto& e : evs) {
    if (e.kind == "note" && e.payloadJSON().contains("auto_approval")) {
      notes.push_back(e.payloadJSON());
      EXPECT_EQ(e.scenario_id, "Net-Delay");
    }
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["auto_approval"], "cancelled");
  EXPECT_EQ(notes[0]["token_suffix"], token.substr(token.size() - 6));
  EXPECT_NE(notes[0]["note"].get<std::string>().find("run aborted"), std::string::npos);
  EXPECT_EQ(count(evs, "approval"), 0u);
  EXPECT_EQ(count(evs, "action"), 0u);
  EXPECT_TRUE(cluster_.scaled.empty());

  // Still open for a human, and a human's approval still works.
  HttpReply got = call("GET", "/proposals/" + token);
  EXPECT_EQ(got.body["approved"], false);
  EXPECT_EQ(got.body["executed"], false);
  EXPECT_EQ(approve(token).status, 200);
  EXPECT_EQ(approve(late).status, 200);
}

}  // namespace
}  // namespace remediation
