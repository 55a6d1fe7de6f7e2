// Runs cut short or disturbed: an abort or the inject limit during the inject step's wait,
// an abort during an evaluation, a client that goes away while its run is recorded, the
// service shutting down, numbers beyond their columns. Against the real measurement store on
// a fresh test database.
#include "campaign/run_fixture.h"
#include "fakes/wait.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace campaign {
namespace {

using namespace campaign::testing;

scenario::ScenarioMap faultScenarios() {
  scenario::ScenarioMap m;
  scenario::Scenario net = chaosScenario("Net-Delay");
  m[net.id] = net;

  scenario::Scenario wait_inject = chaosScenario("wait-inject");
  wait_inject.inject.wait_s = 30;
  m[wait_inject.id] = wait_inject;

  scenario::Scenario slow_revert = chaosScenario("slow-revert");
  slow_revert.revert = {.method = "kubectl_scale",
                        .k8s_namespace = "demo",
                        .deployment = "orders",
                        .replicas = 1,
                        .wait_s = 1};
  m[slow_revert.id] = slow_revert;
  return m;
}

class RunFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(testrt::shared().timeout(seconds(60)), faultScenarios());
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
    rig_ = std::make_unique<RunRig>(*store_, faultScenarios());
  }

  void TearDown() override {
    rig_.reset();
    store_.reset();
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  std::unique_ptr<RunRig> rig_;
};

// The effector's call succeeded and only the step's wait was cut: the fault is live, so the
// scenario is reverted, cleared and judged.
TEST_F(RunFaultsTest, AbortDuringTheInjectWaitRevertsClearsAndJudges) {
  RunRig& r = *rig_;
  r.start();
  const std::string id =
      r.startRun(R"({"campaign":"c","scenario_ids":["wait-inject","Net-Delay"],"baseline_s":0,)"
                 R"("cooldown_s":0})");
  ASSERT_TRUE(fakes::waitUntil([&] { return r.applied() == 1; }));
  EXPECT_EQ(r.call("POST", "/runs/" + id + "/abort").status, 202);
  r.waitIdle(milliseconds(10000));  // well before the 30-second wait

  core::Json run = r.getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_EQ(RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert"}));
  const std::string object_name = effectors::chaosObjectName("wait-inject", id);
  EXPECT_EQ(run["events"][1]["payload"]["params"]["name"], object_name);
  ASSERT_EQ(run["injections"].size(), 1u);
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_FALSE(run["injections"][0]["params"].contains("error"));
  ASSERT_EQ(run["verdicts"].size(), 1u);
  const std::string notes = run["verdicts"][0]["notes"];
  EXPECT_TRUE(notes.starts_with("last_slo=")) << notes;
  EXPECT_TRUE(notes.ends_with(" aborted;")) << notes;
  std::lock_guard lock(r.cluster.mu);
  ASSERT_EQ(r.cluster.deleted.size(), 1u);
  EXPECT_EQ(r.cluster.deleted[0]["name"], object_name);
}

// The inject limit ends the step's wait: that scenario is reverted, cleared and judged as
// cut short, and the run goes on with the next one.
TEST_F(RunFaultsTest, InjectLimitCutsTheWaitNotTheRun) {
  RunRig& r = *rig_;
  r.settings.inject_timeout = milliseconds(300);
  r.start();
  const std::string id =
      r.startRun(R"({"campaign":"c","scenario_ids":["wait-inject","Net-Delay"],"baseline_s":0,)"
                 R"("cooldown_s":0,"min_observe_s":0})");
  r.waitIdle();

  core::Json run = r.getRun(id);
  EXPECT_EQ(run["run"]["status"], "finished");
  EXPECT_EQ(RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert",
                                      "note:baseline", "note:inject", "recovered", "note:revert"}));
  ASSERT_EQ(run["injections"].size(), 2u);
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_FALSE(run["injections"][1]["t_clear"].is_null());
  ASSERT_EQ(run["verdicts"].size(), 2u);
  EXPECT_TRUE(run["verdicts"][0]["notes"].get<std::string>().ends_with(" aborted;"));
  EXPECT_EQ(run["verdicts"][0]["recovered"], false);
  EXPECT_EQ(run["verdicts"][1]["recovered"], true);
  std::lock_guard lock(r.cluster.mu);
  EXPECT_EQ(r.cluster.deleted.size(), 2u);
}

// An abort that lands while an evaluation waits for the metrics store ends the observation
// without a "timeout" event, and the cut evaluation does not reach the verdict.
TEST_F(RunFaultsTest, AbortDuringAnEvaluationWritesNoTimeout) {
  RunRig& r = *rig_;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  r.prom.server().on("GET", "/prometheus/api/v1/query",
                     [gate](const httplib::Request&, httplib::Response& res) {
                       std::unique_lock lock(gate->mu);
                       ++gate->arrived;
                       gate->cv.notify_all();
                       gate->cv.wait_for(lock, seconds(10), [&] { return gate->open; });
                       res.status = 200;
                       res.set_content(sampleBody("0.9"), "application/json");
                     });
  r.start();
  // The window is over at the first evaluation, so a completed one would time out.
  const std::string id = r.startRun(
      R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":0,"observe_timeout_s":0})");
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, seconds(10), [&] { return gate->arrived > 0; }));
  }
  EXPECT_EQ(r.call("POST", "/runs/" + id + "/abort").status, 202);
  r.waitIdle();
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();

  core::Json run = r.getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_EQ(RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert"}));
  ASSERT_EQ(run["verdicts"].size(), 1u);
  const std::string notes = run["verdicts"][0]["notes"];
  EXPECT_TRUE(notes.ends_with(" aborted;")) << notes;
  EXPECT_EQ(notes.find("context canceled"), std::string::npos) << notes;
}

TEST_F(RunFaultsTest, ARunIsRecordedOnlyWhenItExecutes) {
  RunRig& r = *rig_;
  r.start();
  // A client that has gone away by the time its run is recorded does not cut the record:
  // the run is recorded and executes.
  core::Context gone = testrt::background().withCancel();
  gone.cancel();
  Reply created = r.call("POST", "/runs",
                         R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":60})", gone);
  ASSERT_EQ(created.status, 202) << created.body.dump();
  const std::string id = created.body["run_id"];
  EXPECT_EQ(r.manager->current()->run_id, id);
  EXPECT_EQ(r.getRun(id)["run"]["status"], "running");
  EXPECT_EQ(r.call("POST", "/runs/" + id + "/abort").status, 202);
  r.waitIdle();
  EXPECT_EQ(r.getRun(id)["run"]["status"], "aborted");

  // A run that cannot be recorded is not left active.
  auto conn = db_->connect();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec(testrt::background(), "ALTER TABLE runs RENAME TO runs_gone"));
  Reply failed = r.call("POST", "/runs", R"({"campaign":"c","scenario_ids":["Net-Delay"]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.size(), 1u);
  EXPECT_FALSE(r.manager->current().has_value());
  EXPECT_EQ(r.gauge.value(), 0);
}

TEST_F(RunFaultsTest, ShutdownRefusesNewRunsAndAbortsTheActiveRun) {
  RunRig& r = *rig_;
  r.prom.set("probe", {200, emptyBody()});  // never recovers
  r.start();
  const std::string id = r.startRun(
      R"({"campaign":"c","scenario_ids":["slow-revert","Net-Delay"],"baseline_s":0,"cooldown_s":0})");
  ASSERT_TRUE(r.waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));

  r.manager->shutdown();
  // The revert takes a second; meanwhile, and after, new runs are refused.
  Reply refused = r.call("POST", "/runs", R"({"campaign":"c2","scenario_ids":["Net-Delay"]})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(core::toJSON(refused.body), R"({"error":"shutting down"})");
  r.waitIdle();
  EXPECT_EQ(r.call("POST", "/runs", R"({"campaign":"c2","scenario_ids":["Net-Delay"]})").status,
            503);

  core::Json run = r.getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_FALSE(run["run"]["finished_at"].is_null());
  EXPECT_EQ(RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert"}));
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_TRUE(run["verdicts"][0]["notes"].get<std::string>().ends_with(" aborted;"));
  std::lock_guard lock(r.cluster.mu);
  EXPECT_EQ(r.cluster.scaled, std::vector<std::string>{"demo/orders=1"});
  EXPECT_EQ(r.cluster.applied.size(), 1u);
}

// Numbers stored in 32-bit columns are checked before they reach the database.
TEST_F(RunFaultsTest, NumbersBeyondTheirColumnsAnswer400) {
  RunRig& r = *rig_;
  r.start();
  ASSERT_TRUE(store_->createRun(testrt::background(), "run-old", "c", 3, "", "", "", std::nullopt));
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  constexpr Case kCases[] = {
      {.path = "/runs",
       .body = R"({"campaign":"c","scenario_ids":["Net-Delay"],"drift_before":2147483648})",
       .error = "drift_before must be between -2147483648 and 2147483647"},
      {.path = "/runs",
       .body = R"({"campaign":"c","scenario_ids":["Net-Delay"],"auto_approve_after_s":1e10})",
       .error = nullptr},  // not an integer: the decoder's message
      {.path = "/runs",
       .body =
           R"({"campaign":"c","scenario_ids":["Net-Delay"],"auto_approve_after_s":10000000000})",
       .error = "auto_approve_after_s must be between -2147483648 and 2147483647"},
      {.path = "/runs/run-old/finish",
       .body = R"({"drift_after":-2147483649})",
       .error = "drift_after must be between -2147483648 and 2147483647"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Reply reply = r.call("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 400);
    ASSERT_TRUE(reply.body.is_object());
    EXPECT_EQ(reply.body.size(), 1u);
    if (c.error != nullptr) {
      EXPECT_EQ(reply.body["error"], c.error);
    }
  }
  EXPECT_FALSE(r.manager->current().has_value());
  core::Json old = r.getRun("run-old");
  EXPECT_EQ(old["run"]["status"], "running");
  EXPECT_TRUE(old["run"]["drift_after"].is_null());
}

}  // namespace
}  // namespace campaign
