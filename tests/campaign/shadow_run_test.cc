// A shadow run end to end over the fakes: the run injects and reverts its fault as any run
// does, while what the AI proposes is recorded, approved and scored but never carried out,
// and a runbook action of a signature alert is recorded instead of run.
#include "alerts/alert_router.h"
#include "campaign/run_fixture.h"
#include "remediation/remediation.h"
#include "remediation/remediation_handlers.h"
#include "shell/adapters.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace campaign {
namespace {

using testing::Reply;
using testing::RunRig;

constexpr const char* kHumanToken = "human-secret-0123456789";

// No diagnosis service: an escalation that falls due records a failed diagnosis.
class NoDiagnosis final : public alerts::DiagnosisClient {
 public:
  core::Result<alerts::DiagnosisReply> post(const core::Context&, const std::string&) override {
    return std::unexpected(core::Error(core::ErrorKind::kUnavailable, "no diagnosis service"));
  }
};

std::string webhook(const std::string& signature) {
  core::Json alert = {{"status", "firing"},
                      {"labels",
                       {{"alertname", "PodCrashLooping"},
                        {"signature", signature},
                        {"namespace", "demo"},
                        {"deployment", "orders"}}},
                      {"annotations", core::Json::object()},
                      {"startsAt", core::formatTime(core::nowUTC())},
                      {"fingerprint", "fp-1"}};
  return core::Json{{"receiver", "r"}, {"status", "firing"}, {"alerts", {alert}}}.dump();
}

TEST(ShadowRun, ProposalsAreScoredApprovedAndNeverCarriedOut) {
  HARNESS_SKIP_WITHOUT_PG();
  scenario::Scenario sc = testing::chaosScenario("net-delay");
  sc.ground_truth_action = "k8s.rollout_undo";
  const scenario::ScenarioMap scenarios{{sc.id, sc}};
  auto fresh = testdb::freshStore(testrt::shared().timeout(std::chrono::seconds(60)), scenarios);
  ASSERT_TRUE(fresh) << fresh.error().message();
  const std::unique_ptr<store::PgStore>& st = fresh->store;
  RunRig rig(*st, scenarios, testing::RigClock::kFake);
  rig.start();

  const std::filesystem::path token_file =
      std::filesystem::temp_directory_path() / ("shadow-human-" + std::to_string(::getpid()));
  std::ofstream(token_file) << kHumanToken << "\n";
  remediation::Settings rem_settings;
  rem_settings.human_token_file = token_file.string();
  remediation::ActionExecutor executor(rig.rt, rig.cluster, rig.compute, {});
  metrics::CounterFamily actions{"harness_actions_total", "a", {"action_id", "actor", "result"}};
  remediation::Remediation rem(
      rem_settings, *st, executor, actions, [&rig] { return rig.manager->current(); }, rig.rt);
  http::Router rem_routes;
  remediation::registerRemediationRoutes(rem_routes, rem);
  shell::RunbookActions runbook(executor);  // as the service wires them
  NoDiagnosis ai;
  shell::RunManagerRuns runs(*rig.manager);
  metrics::CounterFamily received{"harness_alerts_received_total", "h", {"alertname", "status"}};
  alerts::AlertRouter router(alerts::AlertRouterSettings{}, *st, scenarios, runs, ai, &runbook,
                             received, rig.rt, testrt::shared().pool(),
                             {{"pod_crashloop", "k8s.rollout_restart"}});

  rig.prom.set("probe", {200, emptyBody()});  // the fault is not healed in this run
  Reply created = rig.call("POST", "/runs",
                           R"({"campaign":"c","scenario_ids":["net-delay"],"baseline_s":0,)"
                           R"("min_observe_s":0,"observe_timeout_s":20,)"
                           R"("auto_approve_after_s":30,"shadow":true})");
  ASSERT_EQ(created.status, 202) << created.body.dump();
  EXPECT_EQ(created.body["shadow"], true);
  const std::string id = created.body["run_id"];
  ASSERT_TRUE(rig.waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));
  EXPECT_TRUE(rig.manager->current()->shadow);

  // The AI's proposal is stored, and a person approves it; no auto-approval is armed.
  Reply proposed =
      testing::callRoutes(rem_routes, "POST", "/proposals",
                          R"({"action_id":"k8s.rollout_undo","target":{"name":"orders"}})");
  ASSERT_EQ(proposed.status, 201) << proposed.body.dump();
  const std::string token = proposed.body["token"];
  EXPECT_EQ(rem.pendingAutoApprovals(), 0u);
  Reply approved = testing::callRoutes(rem_routes, "POST", "/proposals/" + token + "/approve",
                                       R"({"approved_by":"ann"})", kHumanToken);
  ASSERT_EQ(approved.status, 200) << approved.body.dump();

  // Its execution is refused, and the token stays good for nothing but the record.
  const std::string exec_body = R"({"action_id":"k8s.rollout_undo","token":")" + token + "\"}";
  for (int i = 0; i < 2; ++i) {
    Reply refused = testing::callRoutes(rem_routes, "POST", "/actions/execute", exec_body);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(core::toJSON(refused.body),
              R"({"error":"shadow run: proposals are scored, not carried out"})");
  }
  auto row = st->getProposal(testrt::background(), token);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_TRUE(row->approved_at.has_value());
  EXPECT_FALSE(row->executed_at.has_value());

  // A signature alert's runbook action is recorded, not run.
  http::Request hook(testrt::background());
  hook.method = "POST";
  hook.path = hook.target = "/hooks/alert";
  hook.body = webhook("pod_crashloop");
  http::Response w;
  router.handleWebhook(hook, w);
  ASSERT_EQ(w.status, 200) << w.body;  // what it records is written before the answer

  rig.runToEnd(id);
  std::filesystem::remove(token_file);

  // Only the fault reached the cluster: its injection and its revert.
  {
    std::lock_guard lock(rig.cluster.mu);
    EXPECT_EQ(rig.cluster.applied.size(), 1u);
    EXPECT_EQ(rig.cluster.deleted.size(), 1u);
    EXPECT_TRUE(rig.cluster.calls.empty()) << rig.cluster.calls.front();
    EXPECT_TRUE(rig.cluster.scaled.empty());
  }
  EXPECT_EQ(actions.value({"k8s.rollout_undo", "ai-approved", "ok"}), 0);

  core::Json run = rig.getRun(id);
  EXPECT_EQ(run["run"]["shadow"], true);
  std::vector<std::string> shadow_actions;
  int not_scheduled = 0;
  for (const core::Json& e : run["events"]) {
    const core::Json& p = e["payload"];
    if (e["kind"] == "action" && p.value("shadow", false)) {
      EXPECT_EQ(p["executed"], false);
      shadow_actions.push_back(e["actor"].get<std::string>() + " " +
                               p["action_id"].get<std::string>());
    } else if (e["kind"] == "action" && e["actor"] != "platform") {
      ADD_FAILURE() << "an action was carried out: " << e.dump();
    }
    if (e["kind"] == "note" && p.value("auto_approval", "") == "not scheduled") {
      ++not_scheduled;
      EXPECT_EQ(p["auto_approve_after_s"], 30);
    }
  }
  EXPECT_EQ(shadow_actions, (std::vector<std::string>{"ai-approved k8s.rollout_undo",
                                                      "ai-approved k8s.rollout_undo",
                                                      "runbook k8s.rollout_restart"}));
  EXPECT_EQ(not_scheduled, 1);

  // The verdict scores the proposal; the AI never acted, so the layer stays 1.
  ASSERT_TRUE(run["verdicts"].is_array() && run["verdicts"].size() == 1) << run.dump();
  const core::Json& v = run["verdicts"][0];
  EXPECT_EQ(v["layer_actual"], 1);
  EXPECT_EQ(v["recovered"], false);
  EXPECT_EQ(v["proposal_action"], "k8s.rollout_undo");
  EXPECT_EQ(v["proposal_match"], true);
  ASSERT_TRUE(v["proposal_s"].is_number() && v["proposal_approved_s"].is_number()) << v.dump();
  EXPECT_GE(v["proposal_approved_s"].get<double>(), v["proposal_s"].get<double>());
  EXPECT_EQ(v["recovered_before_approval"], false);
}

}  // namespace
}  // namespace campaign
