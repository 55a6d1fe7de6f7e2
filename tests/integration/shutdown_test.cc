// Stop signals against the real service process: the active run is aborted, reverted,
// cleared and recorded before the process exits 0; new runs are refused meanwhile; the grace
// bounds the wait and a second signal ends the process at once.
#include "core/context.h"
#include "core/json.h"
#include "fakes/fake_diagnosis_service.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "service_process.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The inject step does nothing but wait, so a run sits in it until it is aborted.
constexpr const char* kWaitScenario = R"(id: wait-long
path: x
asset: y
expected_layer: 1
ground_truth_label: z
ground_truth_action: k8s.rollback
inject:
  method: none
  wait_s: 600
revert:
  method: none
)";

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    dir_ = fs::temp_directory_path() /
           ("hr-shutdown-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "wait-long.yaml") << kWaitScenario;
    port_ = itest::freePort();
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  std::map<std::string, std::string> env(const std::string& grace) {
    auto e = itest::serviceEnv(db_->dsn(), dir_.string(), port_);
    e["SHUTDOWN_GRACE_S"] = grace;
    return e;
  }

  http::ClientResponse send(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    req.timeout = 10s;
    auto res = testrt::httpClient().send(testrt::background(), req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // Posts body to path once the service takes connections; the answer, or status 0 when
  // none came.
  http::ClientResponse postWhenUp(const std::string& path, const std::string& body) {
    http::ClientResponse answer;
    fakes::waitUntil([&] {
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
      req.body = body;
      req.timeout = 10s;
      auto res = testrt::httpClient().send(testrt::background(), req);
      if (res) {
        answer = *res;
      }
      return res.has_value();
    });
    return answer;
  }

  // Starts a run of the given scenario once the service answers, and waits until its
  // scenario is under way.
  std::string startRunOf(itest::ServiceProcess& svc, const std::string& scenario_id) {
    EXPECT_TRUE(svc.waitForLog("harness runner up: ", 60s)) << svc.stderrText();
    http::ClientResponse created = postWhenUp(
        "/runs", R"({"campaign":"c","baseline_s":0,"scenario_ids":[")" + scenario_id + R"("]})");
    EXPECT_EQ(created.status, 202) << created.body;
    auto doc = core::parseJSON(created.body);
    if (!doc) {
      return "";
    }
    const std::string id = doc->value("run_id", "");
    EXPECT_TRUE(fakes::waitUntil([&] {
      auto list = core::parseJSON(send("GET", "/runs").body);
      return list && (*list)["active"].is_object() &&
             (*list)["active"]["ScenarioID"] == scenario_id;
    })) << "the run's scenario did not start";
    return id;
  }

  // One value of the test database, as text.
  std::string query(const std::string& sql) { return db_->value(sql); }

  std::unique_ptr<testdb::TestDatabase> db_;
  fs::path dir_;
  int port_ = 0;
};

TEST_F(ShutdownTest, StopSignalAbortsTheRunAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    itest::ServiceProcess svc(HARNESS_RUNNER_BIN, env("25"));
    const std::string id = startRunOf(svc, "wait-long");
    ASSERT_FALSE(id.empty());

    svc.signal(sig);
    auto status = svc.waitExit(30s);
    ASSERT_TRUE(status.has_value()) << svc.stderrText();
    EXPECT_EQ(*status, 0) << svc.stderrText();
    const std::string log = svc.stderrText();
    EXPECT_NE(log.find(sig == SIGTERM ? "received SIGTERM: shutting down" : "received SIGINT"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("run " + id + " aborted\n"), std::string::npos) << log;
    EXPECT_NE(log.find("harness runner stopped\n"), std::string::npos) << log;

    // Recorded as after an abort: the injection cleared and a verdict marked aborted.
    const std::string where = " WHERE run_id='" + id + "'";  // id made by the service
    EXPECT_EQ(query("SELECT status FROM runs" + where), "aborted");
    EXPECT_EQ(query("SELECT (finished_at IS NOT NULL)::text FROM runs" + where), "true");
    EXPECT_EQ(query("SELECT (t_clear IS NOT NULL)::text FROM injections" + where), "true");
    EXPECT_EQ(query("SELECT right(notes, 9) FROM verdicts" + where), " aborted;");
  }
}

TEST_F(ShutdownTest, GraceBoundsTheWaitAndASecondSignalExitsAtOnce) {
  const char* host = std::getenv("HARNESS_TEST_PG_HOST");
  const char* port = std::getenv("HARNESS_TEST_PG_PORT");
  if (host == nullptr || port == nullptr || std::string(port) != "5432") {
    GTEST_SKIP() << "SQL steps reach port 5432 only; the test server is elsewhere";
  }
  // The revert holds the shutdown for half a minute.
  std::ofstream(dir_ / "slow-revert.yaml")
      << "id: slow-revert\npath: x\nasset: y\nexpected_layer: 1\nground_truth_label: z\n"
         "ground_truth_action: k8s.rollback\ninject:\n  method: none\n  wait_s: 600\n"
         "revert:\n  method: psql\n  host: "
      << host << "\n  database: harness\n  sql: SELECT pg_sleep(30)\n";

  struct Case {
    const char* name;
    const char* grace;
    bool second_signal;
    int status;
    const char* line;
  };
  const Case kCases[] = {
      {.name = "the grace runs out",
       .grace = "2",
       .second_signal = false,
       .status = 0,
       .line = "did not end within the 2 s grace and could not be recorded as ended\n"},
      {.name = "a second signal",
       .grace = "25",
       .second_signal = true,
       .status = 1,
       .line = "received SIGTERM again: exiting now; run "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A measurement database of its own: the run the case before left under its lease (its
    // fault not reverted) would hold starts off until recovery took it.
    auto fresh = testdb::TestDatabase::create();
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(*fresh);
    itest::ServiceProcess svc(HARNESS_RUNNER_BIN, env(c.grace));
    const std::string id = startRunOf(svc, "slow-revert");
    ASSERT_FALSE(id.empty());
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.waitForLog("shutting down", 10s)) << svc.stderrText();

    // While the revert runs, new runs are refused and reads still answer.
    http::ClientResponse refused =
        send("POST", "/runs", R"({"campaign":"c","scenario_ids":["wait-long"]})");
    EXPECT_EQ(refused.status, 503);
    auto refusal = core::parseJSON(refused.body);
    ASSERT_TRUE(refusal) << refused.body;
    EXPECT_EQ(core::toJSON(*refusal), R"({"error":"shutting down"})");
    EXPECT_EQ(send("GET", "/healthz").status, 200);

    const auto t0 = std::chrono::steady_clock::now();
    if (c.second_signal) {
      svc.signal(SIGTERM);
    }
    auto status = svc.waitExit(20s);
    ASSERT_TRUE(status.has_value()) << svc.stderrText();
    EXPECT_EQ(*status, c.status) << svc.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // not the revert's 30 s
    const std::string log = svc.stderrText();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(query("SELECT status FROM runs WHERE run_id='" + id + "'"), "running");
  }
}

TEST_F(ShutdownTest, DiagnosisCallsCutShortAreRecordedAsFailures) {
  fakes::FakeDiagnosisService ai;
  ai.hang();
  auto e = env("25");
  e["AI_DIAGNOSE_URL"] = ai.url();
  itest::ServiceProcess svc(HARNESS_RUNNER_BIN, e);
  ASSERT_TRUE(svc.waitForLog("harness runner up: ", 60s)) << svc.stderrText();
  const std::string body =
      R"({"alerts":[{"status":"firing","labels":{"alertname":"A"},"fingerprint":"a"},)"
      R"({"status":"firing","labels":{"alertname":"B"},"fingerprint":"b"}]})";
  http::ClientResponse posted = postWhenUp("/hooks/alert", body);
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_TRUE(fakes::waitUntil([&] { return ai.waiting() >= 2; }));
  ASSERT_EQ(ai.waiting(), 2u);

  svc.signal(SIGTERM);
  auto status = svc.waitExit(30s);
  ASSERT_TRUE(status.has_value()) << svc.stderrText();
  EXPECT_EQ(*status, 0) << svc.stderrText();
  EXPECT_EQ(query("SELECT string_agg(payload->>'alertname' || ': ' || (payload->>'error'), ', ' "
                  "ORDER BY payload->>'alertname') FROM events WHERE kind = 'diagnosis'"),
            "A: cancelled: shutting down, B: cancelled: shutting down");
}

}  // namespace
