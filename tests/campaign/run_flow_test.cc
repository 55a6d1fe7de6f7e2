// Whole runs through the run endpoints, against the real measurement store on a fresh test
// database, a fake of the metrics store's query API behind the real HTTP client, and
// in-memory fakes of the cluster backend. The runs execute on simulated time: the test
// moves a FakeClock to the end of each sleep of the run, so seconds of a run take no real
// time and the intervals between its steps are exact.
#include "campaign/run_fixture.h"
#include "campaign/run_handlers.h"
#include "campaign/run_manager.h"
#include "campaign/slo_judge.h"
#include "campaign/verdict.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "effectors/step_runner.h"
#include "fakes/fake_backends.h"
#include "fakes/prometheus_fake.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "http/router.h"
#include "metrics/registry.h"
#include "store/pg_store.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace campaign {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::kPatience;

scenario::ScenarioMap labScenarios() {
  scenario::ScenarioMap m;
  scenario::Scenario net = testing::chaosScenario("Net-Delay");
  m[net.id] = net;

  scenario::Scenario slow_revert = net;
  slow_revert.id = "slow-revert";
  slow_revert.revert = {.method = "kubectl_scale",
                        .k8s_namespace = "demo",
                        .deployment = "orders",
                        .replicas = 1,
                        .wait_s = 1};
  m[slow_revert.id] = slow_revert;

  scenario::Scenario no_revert = net;
  no_revert.id = "no-revert";
  no_revert.revert = {.method = "none", .wait_s = 30};
  m[no_revert.id] = no_revert;

  scenario::Scenario bad = net;
  bad.id = "bad-inject";
  bad.inject = {.method = "reboot"};
  m[bad.id] = bad;
  return m;
}

using testing::Reply;
using testing::RunRig;

class RunFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(testrt::shared().timeout(seconds(60)), scenarios_);
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
    rig_ = std::make_unique<RunRig>(*store_, scenarios_, testing::RigClock::kFake);
    range_ = std::make_unique<metricsquery::PromRangeQuery>(testrt::httpClient(), rig_->prom.url());
  }

  void TearDown() override {
    rig_.reset();  // cancels a run still going and waits for it
    range_.reset();
    store_.reset();
  }

  // Builds the manager and its routes; the rig's settings may be changed before.
  void start() { rig_->start(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const core::Context& ctx = testrt::background()) {
    return rig_->call(method, path, body, ctx, token);
  }

  std::string startRun(const std::string& body) { return rig_->startRun(body); }
  core::Json getRun(const std::string& id) { return rig_->getRun(id); }
  void waitIdle(const std::string& id) { rig_->waitEnded(id); }
  core::Duration finishNextSleep() { return rig_->finishNextSleep(); }
  std::vector<core::Duration> runToEnd(const std::string& id) { return rig_->runToEnd(id); }
  static core::Duration total(const std::vector<core::Duration>& sleeps) {
    return RunRig::total(sleeps);
  }
  template <class F>
  bool waitActive(F cond) {
    return rig_->waitActive(cond);
  }
  static std::vector<std::string> kinds(const core::Json& run) { return RunRig::kinds(run); }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  const scenario::ScenarioMap scenarios_ = labScenarios();
  std::unique_ptr<RunRig> rig_;
  std::unique_ptr<metricsquery::PromRangeQuery> range_;  // see measuresTheRestore()
};

TEST_F(RunFlowTest, WholeRunRecovers) {
  start();
  rig_->prom.set("probe", {200, emptyBody()});  // not recovered until the test says so
  Reply created =
      call("POST", "/runs",
           R"({"campaign":"c1","scenario_ids":["Net-Delay"],"baseline_s":0,)"
           R"("min_observe_s":0,"model":"m-1","auto_approve_after_s":30,"git_sha":"abc"})");
  ASSERT_EQ(created.status, 202) << created.body.dump();
  const std::string id = created.body["run_id"];
  EXPECT_EQ(core::toJSON(created.body), R"({"auto_approve_after_s":30,"model":"m-1","run_id":")" +
                                            id +
                                            R"(","scenario_ids":["Net-Delay"],"shadow":false})");
  EXPECT_TRUE(id.starts_with("run-"));
  EXPECT_EQ(id.size(), std::string("run-20270115-080000-0a1b2c3d").size());

  // While observing, the snapshot names the scenario and the gauge is up.
  ASSERT_TRUE(waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));
  EXPECT_EQ(rig_->gauge.value(), 1);
  Reply list = call("GET", "/runs");
  ASSERT_EQ(list.status, 200);
  const core::Json& active = list.body["active"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : active.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"RunID", "Campaign", "Model", "AutoApproveAfter",
                                            "Shadow", "ScenarioID", "Scenario", "TInject",
                                            "ScenarioIDs", "Judge"}));
  EXPECT_EQ(active["RunID"], id);
  EXPECT_EQ(active["AutoApproveAfter"], 30'000'000'000LL);
  EXPECT_EQ(active["ScenarioID"], "Net-Delay");
  EXPECT_EQ(active["Scenario"]["scenario_id"], "Net-Delay");
  EXPECT_NE(active["TInject"], "0001-01-01T00:00:00Z");
  ASSERT_TRUE(list.body["runs"].is_array());
  EXPECT_EQ(list.body["runs"][0]["status"], "running");

  // Nothing is evaluated before the clock moves; the first evaluation then sees recovery.
  rig_->prom.setHealthy();
  EXPECT_EQ(runToEnd(id), std::vector<core::Duration>{milliseconds(100)});
  EXPECT_EQ(rig_->gauge.value(), 0);
  Reply idle = call("GET", "/runs");
  EXPECT_TRUE(idle.body["active"].is_null());

  core::Json run = getRun(id);
  EXPECT_EQ(run["run"]["status"], "finished");
  EXPECT_EQ(run["run"]["model"], "m-1");
  EXPECT_EQ(run["run"]["git_sha"], "abc");
  EXPECT_EQ(run["run"]["auto_approve_after_s"], 30);
  // The timing the run executed with: the request's, and the rig's limit and interval.
  EXPECT_EQ(run["run"]["baseline_s"], 0.0);
  EXPECT_EQ(run["run"]["min_observe_s"], 0.0);
  EXPECT_EQ(run["run"]["observe_timeout_s"], 5.0);
  EXPECT_EQ(run["run"]["judge_every_s"], 0.1);
  EXPECT_EQ(core::toJSON(run["run"]["objectives"]),
            R"({"source":"built-in","sha256":null,"names":["probe","p95","p95_1m","errors"]})");
  EXPECT_FALSE(run["run"]["finished_at"].is_null());
  EXPECT_EQ(testing::RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "recovered", "note:revert"}));
  const core::Json& ev = run["events"];
  EXPECT_EQ(core::toJSON(ev[0]["payload"]), R"({"phase":"baseline","seconds":0})");
  EXPECT_EQ(ev[3]["actor"], "runner");
  EXPECT_EQ(ev[2]["actor"], "judge");
  EXPECT_EQ(ev[2]["payload"]["recovered"], true);
  const std::string object_name = "net-delay-" + id.substr(id.size() - 6);
  EXPECT_EQ(ev[1]["payload"]["params"]["name"], object_name);
  EXPECT_TRUE(ev[1]["payload"]["t_inject"].is_string());
  EXPECT_EQ(ev[3]["payload"]["result"], core::Json::parse(R"({"method":"chaos_delete"})"));

  ASSERT_TRUE(run["injections"].is_array());
  ASSERT_EQ(run["injections"].size(), 1u);
  EXPECT_EQ(run["injections"][0]["method"], "chaos");
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_EQ(run["injections"][0]["params"]["name"], object_name);

  ASSERT_EQ(run["verdicts"].size(), 1u);
  const core::Json& v = run["verdicts"][0];
  EXPECT_EQ(v["recovered"], true);
  EXPECT_EQ(v["layer_actual"], 1);
  EXPECT_DOUBLE_EQ(v["mttr_s"].get<double>(), 0.1);  // one evaluation interval
  EXPECT_TRUE(v["mttd_s"].is_null());
  EXPECT_TRUE(v["notes"].get<std::string>().starts_with(R"(last_slo={"at":")"));
  EXPECT_NE(v["notes"].get<std::string>().find(R"("recovered":true)"), std::string::npos);

  // The revert got the inject step's result.
  ASSERT_EQ(rig_->cluster.deleted.size(), 1u);
  EXPECT_EQ(rig_->cluster.deleted[0]["name"], object_name);
}

TEST_F(RunFlowTest, MinimumObservationAndWindow) {
  start();
  struct Case {
    const char* name;
    const char* timing;  // JSON members
    bool healthy;
    const char* end_kind;
    milliseconds observed;  // simulated time from the inject to the end event
  };
  // Evaluations come every 100 ms; the window ends at the first evaluation beyond it.
  const Case kCases[] = {
      {.name = "recovery waits for the minimum",
       .timing = R"("min_observe_s":1,"observe_timeout_s":5)",
       .healthy = true,
       .end_kind = "recovered",
       .observed = milliseconds(1000)},
      {.name = "minimum beyond the window times out",
       .timing = R"("min_observe_s":600,"observe_timeout_s":1)",
       .healthy = true,
       .end_kind = "timeout",
       .observed = milliseconds(1100)},
      {.name = "zero window, recovered at the first evaluation",
       .timing = R"("min_observe_s":0,"observe_timeout_s":0)",
       .healthy = true,
       .end_kind = "recovered",
       .observed = milliseconds(100)},
      {.name = "zero window, timeout at the first evaluation",
       .timing = R"("min_observe_s":0,"observe_timeout_s":0)",
       .healthy = false,
       .end_kind = "timeout",
       .observed = milliseconds(100)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rig_->prom.setHealthy();
    if (!c.healthy) {
      rig_->prom.set("p95", {200, sampleBody("0.9")});
    }
    const std::string id =
        startRun(std::string(R"({"campaign":"c","scenario_ids":["Net-Delay"],)") +
                 R"("baseline_s":0,)" + c.timing + "}");
    const std::vector<core::Duration> sleeps = runToEnd(id);
    // Only the evaluation interval was slept (baseline 0, nothing after the end event).
    EXPECT_EQ(total(sleeps), c.observed);
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(c.observed / milliseconds(100)));
    core::Json run = getRun(id);
    EXPECT_EQ(testing::RunRig::kinds(run), (std::vector<std::string>{"note:baseline", "note:inject",
                                                                     c.end_kind, "note:revert"}));
    const bool recovered = std::string(c.end_kind) == "recovered";
    EXPECT_EQ(run["verdicts"][0]["recovered"], recovered);
    if (recovered) {
      EXPECT_DOUBLE_EQ(run["verdicts"][0]["mttr_s"].get<double>(), core::seconds(c.observed));
    }
    EXPECT_EQ(run["run"]["status"], "finished");
  }
}

TEST_F(RunFlowTest, AbortInTheBaseline) {
  start();
  const std::string id =
      startRun(R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":60})");
  ASSERT_TRUE(waitActive([](const ActiveRun&) { return true; }));
  Reply other = call("POST", "/runs/run-not-this-one/abort");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(core::toJSON(other.body), R"({"error":"run not active"})");

  Reply r = call("POST", "/runs/" + id + "/abort");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(core::toJSON(r.body), R"({"run_id":")" + id + R"(","status":"aborting"})");
  // The abort ends the 60-second baseline at once: the run ends without the clock moving.
  const core::SteadyTime before = rig_->clock.now();
  waitIdle(id);
  EXPECT_EQ(rig_->clock.now(), before);
  core::Json run = getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_EQ(testing::RunRig::kinds(run), std::vector<std::string>{"note:baseline"});
  EXPECT_EQ(run["events"][0]["payload"]["seconds"], 60);
  EXPECT_TRUE(run["injections"].is_null());
  EXPECT_TRUE(run["verdicts"].is_null());
  EXPECT_TRUE(rig_->cluster.applied.empty());
  EXPECT_EQ(call("POST", "/runs/" + id + "/abort").status, 404);
}

TEST_F(RunFlowTest, AbortDuringObservationStillRevertsAndJudges) {
  start();
  rig_->prom.set("probe", {200, emptyBody()});
  const std::string id = startRun(
      R"({"campaign":"c","scenario_ids":["slow-revert","Net-Delay"],"baseline_s":0,"cooldown_s":0})");
  ASSERT_TRUE(waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));
  // A couple of evaluations.
  EXPECT_EQ(finishNextSleep(), milliseconds(100));
  EXPECT_EQ(finishNextSleep(), milliseconds(100));

  EXPECT_EQ(call("POST", "/runs/" + id + "/abort").status, 202);
  // The revert step waits a second and is not cut by the abort: until the clock moves past
  // that second, the run stays active.
  ASSERT_TRUE(rig_->clock.nextSleep(kPatience).has_value());
  EXPECT_EQ(call("POST", "/runs/" + id + "/abort").status, 202);
  Reply busy = call("POST", "/runs", R"({"campaign":"c2","scenario_ids":["Net-Delay"]})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(core::toJSON(busy.body), R"({"error":"a run is active","run_id":")" + id + R"("})");

  EXPECT_EQ(runToEnd(id), std::vector<core::Duration>{seconds(1)});
  core::Json run = getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  // No recovered or timeout event; the second scenario never starts.
  EXPECT_EQ(testing::RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert"}));
  ASSERT_EQ(run["verdicts"].size(), 1u);
  const std::string notes = run["verdicts"][0]["notes"];
  EXPECT_TRUE(notes.ends_with("} aborted;")) << notes;
  EXPECT_EQ(run["verdicts"][0]["recovered"], false);
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_EQ(rig_->cluster.applied.size(), 1u);
  EXPECT_EQ(rig_->cluster.scaled, std::vector<std::string>{"demo/orders=1"});
}

TEST_F(RunFlowTest, InjectionFailureMovesOnToTheNextScenario) {
  start();
  const std::string id =
      startRun(R"({"campaign":"c","scenario_ids":["bad-inject","Net-Delay"],"baseline_s":0,)"
               R"("cooldown_s":0,"min_observe_s":0,"skip_revert":true})");
  // The failed scenario observes nothing: one evaluation interval, of the second one.
  EXPECT_EQ(runToEnd(id), std::vector<core::Duration>{milliseconds(100)});
  core::Json run = getRun(id);
  EXPECT_EQ(run["run"]["status"], "finished");
  EXPECT_EQ(testing::RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject!", "note:baseline",
                                      "note:inject", "recovered"}));
  EXPECT_EQ(run["events"][1]["payload"]["error"], R"(unknown step method "reboot")");

  ASSERT_EQ(run["injections"].size(), 2u);
  // Injections are listed in their order; the failed one sent nothing, so it is cleared
  // without a revert: no fault of it can be live.
  EXPECT_EQ(run["injections"][0]["scenario_id"], "bad-inject");
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_EQ(run["injections"][0]["params"]["error"], R"(unknown step method "reboot")");
  EXPECT_FALSE(run["injections"][1]["t_clear"].is_null());  // skip_revert still clears

  ASSERT_EQ(run["verdicts"].size(), 2u);
  const core::Json& failed = run["verdicts"][0];
  EXPECT_EQ(failed["scenario_id"], "bad-inject");
  EXPECT_EQ(failed["notes"], R"(injection failed: unknown step method "reboot")");
  EXPECT_EQ(failed["recovered"], false);
  EXPECT_TRUE(failed["layer_actual"].is_null());
  EXPECT_EQ(run["verdicts"][1]["recovered"], true);
  EXPECT_TRUE(rig_->cluster.deleted.empty());  // skip_revert
}

TEST_F(RunFlowTest, RevertMethodNoneRunsNoStep) {
  start();
  const std::string id =
      startRun(R"({"campaign":"c","scenario_ids":["no-revert"],"baseline_s":0,"min_observe_s":0})");
  // One evaluation; the revert's 30-second wait never happens.
  EXPECT_EQ(runToEnd(id), std::vector<core::Duration>{milliseconds(100)});
  core::Json run = getRun(id);
  EXPECT_EQ(testing::RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "recovered"}));
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_EQ(run["verdicts"].size(), 1u);
}

TEST_F(RunFlowTest, CooldownsBetweenScenariosOnly) {
  start();
  const std::string id = startRun(
      R"({"campaign":"c","scenario_ids":["Net-Delay","Net-Delay","Net-Delay"],"baseline_s":0,)"
      R"("cooldown_s":1,"min_observe_s":0,"skip_revert":true})");
  // Each scenario recovers at its first evaluation; a cooldown follows all but the last.
  EXPECT_EQ(runToEnd(id),
            (std::vector<core::Duration>{milliseconds(100), seconds(1), milliseconds(100),
                                         seconds(1), milliseconds(100)}));
  core::Json run = getRun(id);
  EXPECT_EQ(run["run"]["status"], "finished");
  EXPECT_EQ(testing::RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "recovered", "note:baseline",
                                      "note:inject", "recovered", "note:baseline", "note:inject",
                                      "recovered"}));
  EXPECT_EQ(run["verdicts"].size(), 3u);
}

TEST_F(RunFlowTest, ConcurrentStartsStartExactlyOneRun) {
  start();
  constexpr int kClients = 12;
  std::latch go(kClients);
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] =
          call("POST", "/runs", R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":30})");
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::string winner;
  int accepted = 0;
  for (const Reply& r : replies) {
    if (r.status == 202) {
      ++accepted;
      winner = r.body["run_id"];
    }
  }
  ASSERT_EQ(accepted, 1);
  for (const Reply& r : replies) {
    if (r.status != 202) {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.body["run_id"], winner);
    }
  }
  Reply list = call("GET", "/runs");
  ASSERT_EQ(list.body["runs"].size(), 1u);
  EXPECT_EQ(call("POST", "/runs/" + winner + "/abort").status, 202);
  waitIdle(winner);
}

TEST_F(RunFlowTest, RequestErrors) {
  start();
  struct Case {
    const char* body;
    int status;
    const char* error;  // nullptr: any decoder message
  };
  const Case kCases[] = {
      {"", 400, "EOF"},
      {"{\"campaign\":", 400, nullptr},
      {R"({"campaign":"c"})", 400, "campaign and scenario_ids are required"},
      {R"({"campaign":"c","scenario_ids":["Net-Delay","bad-inject","nope"],"model":"a/b"})", 400,
       R"(unknown scenario "nope")"},
      {R"({"campaign":"c","scenario_ids":["Net-Delay"],"model":"a b"})", 400,
       "model must match [A-Za-z0-9._:-]{1,64}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/runs", c.body);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.body.is_object());
    EXPECT_EQ(r.body.size(), 1u);
    if (c.error != nullptr) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  EXPECT_FALSE(rig_->manager->current().has_value());

  // A run that cannot be recorded: run_faults_test.cc (the client's context no longer
  // reaches the record).

  Reply missing = call("GET", "/runs/run-none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(core::toJSON(missing.body), R"({"error":"run not found"})");
  Reply empty = call("GET", "/runs");
  EXPECT_EQ(core::toJSON(empty.body), R"({"active":null,"runs":null})");
}

TEST_F(RunFlowTest, FinishKeepsAStoredDriftWithoutABody) {
  start();
  ASSERT_TRUE(store_->createRun(testrt::background(), "run-old", "c", 3, "", "", "", std::nullopt));
  core::Json before = getRun("run-old");
  EXPECT_TRUE(before["events"].is_null());
  EXPECT_TRUE(before["injections"].is_null());
  EXPECT_TRUE(before["verdicts"].is_null());
  EXPECT_TRUE(before["run"]["git_sha"].is_null());

  struct Case {
    const char* body;
    const char* answer_drift;
    const char* stored_drift;
  };
  const Case kCases[] = {
      {R"({"drift_after":7})", "7", "7"},
      {"", "null", "7"},
      {"not json", "null", "7"},
      {R"({"Drift_After":-2})", "-2", "-2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/runs/run-old/finish", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(core::toJSON(r.body),
              std::string(R"({"drift_after":)") + c.answer_drift + R"(,"run_id":"run-old"})");
    core::Json run = getRun("run-old");
    EXPECT_EQ(run["run"]["status"], "finished");
    EXPECT_EQ(core::toJSON(run["run"]["drift_after"]), c.stored_drift);
    EXPECT_EQ(run["run"]["drift_before"], 3);
  }
  // A run id without a row still answers 200.
  EXPECT_EQ(call("POST", "/runs/run-ghost/finish").status, 200);
}

TEST_F(RunFlowTest, ExperimenterTokenGuardsTheChangingRoutes) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("runs_token_" + db_->name());
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "token").string();
  std::ofstream(file) << "  s3cret-token\n";
  rig_->settings.runs_token_file = file;
  start();

  const std::string body = R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":30})";
  struct Case {
    const char* method;
    const char* path;
    const char* token;
  };
  const Case kRefused[] = {
      {"POST", "/runs", ""},
      {"POST", "/runs", "wrong"},
      {"POST", "/runs", "s3cret-token "},
      {"POST", "/runs/x/finish", ""},
      {"POST", "/runs/x/abort", "nope"},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.token);
    Reply r = call(c.method, c.path, body, c.token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(core::toJSON(r.body), R"({"error":"experimenter token required"})");
  }
  EXPECT_FALSE(rig_->manager->current().has_value());
  EXPECT_EQ(call("GET", "/runs").status, 200);  // reads stay open

  Reply ok = call("POST", "/runs", body, "s3cret-token");
  ASSERT_EQ(ok.status, 202) << ok.body.dump();
  const std::string id = ok.body["run_id"];
  EXPECT_EQ(call("GET", "/runs/" + id).status, 200);
  EXPECT_EQ(call("POST", "/runs/" + id + "/abort", "", "s3cret-token").status, 202);
  waitIdle(id);

  // A missing or empty token file refuses everything.
  std::ofstream(file, std::ios::trunc) << "\n";
  EXPECT_EQ(call("POST", "/runs", body, "s3cret-token").status, 401);
  std::filesystem::remove(file);
  EXPECT_EQ(call("POST", "/runs/" + id + "/finish", "", "s3cret-token").status, 401);
}

// Once the observation ends, the short signals are read from the start of the inject step to
// the end of the observation (five steps of 5 s here: the objectives hold from the start, the
// observation lasts its minimum of 20 s) and their restore lands in the verdict; a failed
// query, or an impairment that lasts to the end, leaves a note instead.
TEST_F(RunFlowTest, MeasuresTheRestoreOnceTheObservationEnds) {
  rig_->judge.setRangeSource(range_.get(), seconds(30));  // steps of 5 s
  rig_->settings.judge_every = seconds(5);
  rig_->settings.observe_max = seconds(60);
  start();
  struct Case {
    const char* name;
    std::vector<double> p95;  // per step, from the start of the inject step
    bool fail_errors = false;
    std::optional<int> impaired_from_s = std::nullopt;  // from the start of the inject step
    std::optional<int> restored_at_s = std::nullopt;
    std::vector<std::string> end_kinds = {};  // the events after the revert
    const char* note_result = nullptr;        // the restore note's "result"
  };
  const Case kCases[] = {
      {.name = "healthy throughout", .p95 = {0.1, 0.1, 0.1, 0.1, 0.1}},
      // Healthy again at 15 s; the window's start, 15 s - 30 s, is before the dip began.
      {.name = "one dip", .p95 = {0.1, 2, 3, 0.2, 0.1}, .impaired_from_s = 5, .restored_at_s = 5},
      {.name = "impaired to the end",
       .p95 = {0.1, 0.1, 2, 3, 4},
       .impaired_from_s = 10,
       .end_kinds = {"note:restore"},
       .note_result = "not restored by the end of the observation"},
      {.name = "failed query",
       .p95 = {0.1, 2, 3, 0.2, 0.1},
       .fail_errors = true,
       .end_kinds = {"note:restore!"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rig_->prom.setRange("probe", {1, 1, 1, 1, 1});
    rig_->prom.setRange("p95", c.p95);
    rig_->prom.setRange("errors", {});
    if (c.fail_errors) {
      rig_->prom.failRange("errors", {503, "overloaded"});
    }
    const std::string id =
        startRun(R"({"campaign":"c1","scenario_ids":["Net-Delay"],"baseline_s":0,)"
                 R"("min_observe_s":20})");
    EXPECT_EQ(runToEnd(id), std::vector<core::Duration>(4, seconds(5)));

    core::Json run = getRun(id);
    std::vector<std::string> want = {"note:baseline", "note:inject", "recovered", "note:revert"};
    want.insert(want.end(), c.end_kinds.begin(), c.end_kinds.end());
    EXPECT_EQ(testing::RunRig::kinds(run), want);
    const core::Json& inject = run["events"][1]["payload"];
    ASSERT_TRUE(inject["started_at"].is_string());
    EXPECT_EQ(inject["returned_at"], inject["t_inject"]);
    const core::Time started = core::parseTime(inject["started_at"].get<std::string>()).value();
    // The simulated clock stands still while the step runs.
    EXPECT_EQ(inject["started_at"], inject["returned_at"]);

    ASSERT_EQ(run["verdicts"].size(), 1u);
    const core::Json& v = run["verdicts"][0];
    EXPECT_EQ(v["recovered"], true);
    EXPECT_DOUBLE_EQ(v["mttr_s"].get<double>(), 20.0);  // unchanged by the restore
    auto at = [&](std::optional<int> s) {
      return s ? core::Json(core::formatTime(started + seconds(*s))) : core::Json(nullptr);
    };
    // The database keeps microseconds: a stored time is off by less than one.
    auto near = [&](const core::Json& got, std::optional<int> s) {
      if (!s || got.is_null()) {
        return got.is_null() && !s;
      }
      auto t = core::parseTime(got.get<std::string>());
      return t && std::chrono::abs(*t - (started + seconds(*s))) < std::chrono::microseconds(1);
    };
    EXPECT_TRUE(near(v["impaired_from"], c.impaired_from_s)) << v.dump();
    EXPECT_TRUE(near(v["restored_at"], c.restored_at_s)) << v.dump();
    EXPECT_EQ(v["ttr_s"], c.restored_at_s ? core::Json(double(*c.restored_at_s)) : core::Json());
    if (!c.end_kinds.empty()) {
      const core::Json& note = run["events"][4]["payload"];
      if (c.note_result) {
        EXPECT_EQ(note["result"], c.note_result);
        EXPECT_EQ(note["impaired_from"], at(c.impaired_from_s));
      } else {
        EXPECT_TRUE(note["error"].get<std::string>().starts_with("errors: query_range 503"))
            << note.dump();
      }
    }
  }
}

// The scenario's events cannot be read when its verdict is due: they are read again until
// the time the run's writes are kept for has passed. A read that then succeeds gives the
// verdict; one that still fails gives no verdict but a note that says why. The test puts a
// view in the place of the events table that fails its first reads for want of the
// database (SQLSTATE class 08) and lets writes through to the table.
TEST_F(RunFlowTest, UnreadableEventsAreReadAgainThenGiveNoVerdictButANote) {
  rig_->settings.write_retry_for = seconds(30);
  start();
  auto conn = db_->connect();
  ASSERT_TRUE(conn) << conn.error().message();
  const core::Context ctx = testrt::shared().timeout(seconds(30));
  ASSERT_TRUE(conn->execSimple(ctx, R"(
    ALTER TABLE events RENAME TO events_kept;
    CREATE SEQUENCE event_reads;
    CREATE TABLE failing_reads (n bigint);
    INSERT INTO failing_reads VALUES (0);
    CREATE FUNCTION events_readable() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
    BEGIN
      IF nextval('event_reads') <= (SELECT n FROM failing_reads) THEN
        RAISE EXCEPTION 'events cannot be read' USING ERRCODE = '08006';
      END IF;
      RETURN true;
    END $$;
    CREATE VIEW events AS SELECT * FROM events_kept WHERE (SELECT events_readable());
  )"));
  struct Case {
    const char* name;
    int64_t failing_reads;
    bool verdict;
  };
  constexpr Case kCases[] = {
      {"the fourth read succeeds", 3, true},
      {"every read fails", 1'000'000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string reset =
        "SELECT setval('event_reads', 1, false); "
        "UPDATE failing_reads SET n = " +
        std::to_string(c.failing_reads);
    ASSERT_TRUE(conn->execSimple(ctx, reset));
    const std::string id = startRun(
        R"({"campaign":"c1","scenario_ids":["Net-Delay"],"baseline_s":0,"min_observe_s":0})");
    const std::vector<core::Duration> sleeps = runToEnd(id);
    ASSERT_TRUE(conn->execSimple(ctx, "UPDATE failing_reads SET n = 0"));

    core::Json run = getRun(id);
    EXPECT_EQ(run["run"]["status"], "finished");
    std::vector<std::string> want = {"note:baseline", "note:inject", "recovered", "note:revert"};
    if (c.verdict) {
      // Waits of 0.1, 0.2 and 0.4 s between the reads, after the one evaluation.
      EXPECT_EQ(total(sleeps), milliseconds(800));
      EXPECT_EQ(run["verdicts"].size(), 1u);
    } else {
      // Read again until the 30 s had passed, then given up.
      EXPECT_EQ(total(sleeps), milliseconds(100) + seconds(30));
      EXPECT_EQ(run["verdicts"].size(), 0u);
      want.emplace_back("note:verdict!");
    }
    EXPECT_EQ(kinds(run), want);
    if (!c.verdict && kinds(run) == want) {
      const core::Json& note = run["events"][4]["payload"];
      EXPECT_EQ(note["error"], "ERROR: events cannot be read (SQLSTATE 08006)");
      EXPECT_EQ(note["result"], "no verdict: the scenario's events could not be read");
    }
  }
}

// A run cut short during its observation measures no restore.
TEST_F(RunFlowTest, NoRestoreAfterAnAbort) {
  rig_->judge.setRangeSource(range_.get(), seconds(30));
  start();
  rig_->prom.set("probe", {200, emptyBody()});  // never recovers
  rig_->prom.setRange("p95", {2, 2, 2});
  const std::string id =
      startRun(R"({"campaign":"c1","scenario_ids":["Net-Delay"],"baseline_s":0})");
  ASSERT_TRUE(waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));
  EXPECT_EQ(call("POST", "/runs/" + id + "/abort").status, 202);
  waitIdle(id);
  core::Json run = getRun(id);
  EXPECT_EQ(testing::RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert"}));
  ASSERT_EQ(run["verdicts"].size(), 1u);
  EXPECT_TRUE(run["verdicts"][0]["ttr_s"].is_null());
  EXPECT_TRUE(run["verdicts"][0]["impaired_from"].is_null());
  for (const auto& req : rig_->prom.server().requests()) {
    EXPECT_EQ(req.path.find("query_range"), std::string::npos);
  }
}

TEST_F(RunFlowTest, VerdictFromStoredEvents) {
  start();
  ASSERT_TRUE(store_->createRun(testrt::background(), "run-v", "c", std::nullopt, "", "", "",
                                std::nullopt));
  const core::Context bg = testrt::background();
  const core::Time t_inject = core::nowUTC() - milliseconds(500);
  // Distinct time stamps, 5 ms apart, from half a second after the injection.
  core::Time at = t_inject + milliseconds(500);
  auto ev = [&](const std::string& run, const std::string& sc, const std::string& kind,
                const std::string& actor, const char* payload) {
    ASSERT_TRUE(store_->eventAt(bg, at, run, sc, kind, actor, core::Json::parse(payload)));
    at += milliseconds(5);
  };
  ev("run-v", "Net-Delay", "alert", "grafana", R"({"status":"firing","alertname":"HighLatency"})");
  ev("run-v", "Net-Delay", "diagnosis", "ai",
     R"({"root_cause_label":"latency-spike","proposed_action":"k8s.rollback"})");
  ev("run-v", "Net-Delay", "proposal", "ai", "{}");
  ev("run-v", "Net-Delay", "approval", "auto", "{}");
  ev("run-v", "Net-Delay", "action", "ai-approved", "{}");
  // Other scenarios and runs do not count.
  ev("run-v", "slow-revert", "action", "human", "{}");
  ev("run-other", "Net-Delay", "misjudge", "", "{}");

  const scenario::Scenario& sc = scenarios_.at("Net-Delay");
  const InjectTimes inject{.started = t_inject, .returned = t_inject};
  auto built = buildVerdict(bg, *store_, "run-v", sc, inject, std::nullopt, SLOState{});
  ASSERT_TRUE(built) << built.error().message();
  const store::Verdict& v = *built;
  EXPECT_EQ(v.layer_actual, 2);
  ASSERT_TRUE(v.mttd_s.has_value());
  EXPECT_GT(*v.mttd_s, 0.4);
  EXPECT_LT(*v.mttd_s, 5);
  ASSERT_TRUE(v.mtta_s.has_value());
  EXPECT_GT(*v.mtta_s, 0);
  EXPECT_EQ(v.diagnosis_score, 0.5);
  EXPECT_EQ(v.action_match, true);
  EXPECT_EQ(v.misjudge_count, 0);
  EXPECT_FALSE(v.recovered);

  // A failed event query gives no verdict, not that of an empty log.
  core::Context cancelled = bg.withCancel();
  cancelled.cancel();
  auto failed = buildVerdict(cancelled, *store_, "run-v", sc, inject, std::nullopt, SLOState{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "context canceled");
}

}  // namespace
}  // namespace campaign
