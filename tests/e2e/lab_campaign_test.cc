// One campaign through the whole lab: a replica replay pause injected by SQL is detected by
// Prometheus, reported by Alertmanager's webhook, diagnosed by the AI service, proposed as
// "db.replay_resume", approved by the harness itself after the run's delay and carried out
// on the real replica; the objectives then hold again and the verdict gives layer 2.
#include "core/context.h"
#include "core/env.h"
#include "core/json.h"
#include "http/client.h"
#include "service_process.h"
#include "support/test_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kLabDir = std::string(HARNESS_BUILD_DIR) + "/e2e-lab";
const std::string kHarness = "127.0.0.67:8080";

// The lab's addresses for this test: apart from scripts/lab's and the unit tests'.
const char* const kLabEnv =
    "LAB_PG_ADDR=127.0.0.61 LAB_REPLICA_ADDR=127.0.0.62 LAB_DEMO_ADDR=127.0.0.63 "
    "LAB_VM_ADDR=127.0.0.64 LAB_MON_ADDR=127.0.0.65 LAB_AI_ADDR=127.0.0.66 "
    "HARNESS_ADDR=127.0.0.67:8080";

std::string stackCommand(const std::string& verb) {
  std::string cmd = std::string(kLabEnv) + " " + HARNESS_SOURCE_DIR + "/scripts/lab-stack " + verb +
                    " " + kLabDir;
  if (verb == "start") {
    cmd += std::string(" ") + HARNESS_BUILD_DIR;
  }
  return cmd + " >" + kLabDir + ".log 2>&1";
}

// The settings lab-stack wrote for the harness: lines of the form export KEY='VALUE'.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export ";
    auto eq = line.find('=');
    if (!line.starts_with(prefix) || eq == std::string::npos || line.size() < eq + 3) {
      continue;
    }
    env[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return env;
}

core::Result<http::ClientResponse> call(const std::string& method, const std::string& path,
                                        const std::string& body = "",
                                        const std::string& token = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://" + kHarness + path;
  req.body = body;
  req.timeout = 30s;
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  return testrt::httpClient().send(core::Context::background(), req);
}

// The events of the detail with the given kind and actor.
std::vector<core::Json> events(const core::Json& detail, const std::string& kind,
                               const std::string& actor = "") {
  std::vector<core::Json> out;
  if (!detail["events"].is_array()) {
    return out;
  }
  for (const auto& e : detail["events"]) {
    if (e["kind"] == kind && (actor.empty() || e["actor"] == actor)) {
      out.push_back(e);
    }
  }
  return out;
}

class LabCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HARNESS_SKIP_E2E") != nullptr) {
      GTEST_SKIP() << "HARNESS_SKIP_E2E is set";
    }
    ASSERT_EQ(std::system(stackCommand("start").c_str()), 0)
        << "scripts/lab-stack start failed; see " << kLabDir << ".log";
    stack_started_ = true;
    env_ = readEnvFile(kLabDir + "/env");
    ASSERT_FALSE(env_.empty());
    harness_ = std::make_unique<itest::ServiceProcess>(HARNESS_RUNNER_BIN, env_);
    ASSERT_TRUE(harness_->waitForLog("harness runner up", 120s)) << harness_->stderrText();
  }

  void TearDown() override {
    if (harness_) {
      std::ofstream(kLabDir + "/harness.log") << harness_->stderrText();
    }
    harness_.reset();
    if (stack_started_) {
      EXPECT_EQ(std::system(stackCommand("stop").c_str()), 0);
    }
  }

  std::map<std::string, std::string> env_;
  std::unique_ptr<itest::ServiceProcess> harness_;
  bool stack_started_ = false;
};

TEST_F(LabCampaign, ReplicaReplayPauseIsRemediedThroughAutoApproval) {
  auto token = core::readFileTrim(env_["RUNS_TOKEN_FILE"]);
  ASSERT_TRUE(token.has_value());
  auto started = call("POST", "/runs",
                      R"({"campaign": "e2e", "model": "lab-rules",
                          "scenario_ids": ["lab-replica-replay-pause"],
                          "baseline_s": 5, "min_observe_s": 30, "observe_timeout_s": 900,
                          "auto_approve_after_s": 3})",
                      *token);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ(started->status, 202) << started->body;
  auto run_id = core::parseJSON(started->body)->at("run_id").get<std::string>();

  // A scenario takes minutes: the objectives look back five minutes and are judged every 30
  // seconds. The limit only guards against a run that never ends.
  core::Json detail;
  auto give_up = std::chrono::steady_clock::now() + 25min;
  for (;;) {
    auto got = call("GET", "/runs/" + run_id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto parsed = core::parseJSON(got->body);
    ASSERT_TRUE(parsed.has_value()) << got->body;
    detail = *parsed;
    if (detail["run"]["status"] != "running") {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "run still running";
    core::sleepCtx(core::Context::background(), 5s);
  }
  SCOPED_TRACE(core::toJSONIndent(detail));

  EXPECT_EQ(detail["run"]["status"], "finished");
  ASSERT_TRUE(detail["injections"].is_array());
  EXPECT_EQ(detail["injections"].size(), 1u);
  EXPECT_FALSE(events(detail, "alert", "grafana").empty());
  EXPECT_FALSE(events(detail, "diagnosis", "ai").empty());
  EXPECT_FALSE(events(detail, "proposal", "ai").empty());
  EXPECT_FALSE(events(detail, "approval", "auto").empty());
  auto actions = events(detail, "action", "ai-approved");
  ASSERT_FALSE(actions.empty());
  const core::Json& payload = actions.front()["payload"];
  EXPECT_EQ(payload["action_id"], "db.replay_resume");
  EXPECT_EQ(payload["error"], "");
  EXPECT_TRUE(payload["result"].is_object() && payload["result"].contains("output"));
  EXPECT_FALSE(events(detail, "recovered", "judge").empty());
  ASSERT_TRUE(detail["verdicts"].is_array());
  ASSERT_EQ(detail["verdicts"].size(), 1u);
  EXPECT_EQ(detail["verdicts"][0]["recovered"], true);
  EXPECT_EQ(detail["verdicts"][0]["layer_actual"], 2);
}

}  // namespace
