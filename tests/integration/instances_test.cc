// Several service processes on one measurement database: a second instance refuses runs
// while the first executes one and leaves its fault alone; after the first is killed with
// SIGKILL mid-scenario, the next start reverts the fault it left, clears the injection and
// ends its run "aborted".
#include "core/context.h"
#include "core/json.h"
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

// How many advisory locks the sessions on the test database hold.
constexpr const char* kAdvisoryLocks =
    "SELECT count(*)::text FROM pg_locks WHERE locktype='advisory' AND database=(SELECT oid FROM "
    "pg_database WHERE datname=current_database())";

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    const char* host = std::getenv("HARNESS_TEST_PG_HOST");
    const char* port = std::getenv("HARNESS_TEST_PG_PORT");
    if (host == nullptr || port == nullptr || std::string(port) != "5432" ||
        std::getenv("HARNESS_TEST_DB_PASSWORD_FILE") == nullptr) {
      GTEST_SKIP() << "SQL steps reach port 5432 only; the test server is elsewhere";
    }
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    dir_ = fs::temp_directory_path() /
           ("hr-instances-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The fault is a table in the test database; the revert drops it. The observation waits
    // 30 s for its first evaluation, so the run sits there when the process is killed.
    std::ofstream(dir_ / "sql-fault.yaml")
        << "id: sql-fault\npath: x\nasset: y\nexpected_layer: 1\nground_truth_label: z\n"
           "ground_truth_action: k8s.rollback\ninject:\n  method: psql\n  host: "
        << host << "\n  database: " << db_->name()
        << "\n  sql: CREATE TABLE fault_applied ()\nrevert:\n  method: psql\n  host: " << host
        << "\n  database: " << db_->name() << "\n  sql: DROP TABLE fault_applied\n";
    // A fault that takes effect at once (a sequence moves outside any transaction) in a
    // statement that then runs for ten minutes: the process dies during the inject call.
    std::ofstream(dir_ / "slow-fault.yaml")
        << "id: slow-fault\npath: x\nasset: y\nexpected_layer: 1\nground_truth_label: z\n"
           "ground_truth_action: k8s.rollback\ninject:\n  method: psql\n  host: "
        << host << "\n  database: " << db_->name()
        << "\n  sql: SELECT nextval('fault_seq'), pg_sleep(600)\nrevert:\n  method: psql\n"
           "  host: "
        << host << "\n  database: " << db_->name()
        << "\n  sql: SELECT setval('fault_seq', 1, false)\n";
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  std::map<std::string, std::string> env(int port) {
    auto e = itest::serviceEnv(db_->dsn(), dir_.string(), port);
    e["MIMIR_URL"] = "http://127.0.0.1:1/prometheus";
    return e;
  }

  static http::ClientResponse send(int port, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.timeout = 10s;
    auto res = testrt::httpClient().send(testrt::background(), req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // One value of the test database, as text.
  std::string query(const std::string& sql) { return db_->value(sql); }

  // Waits until sql answers want.
  bool waitQuery(const std::string& sql, const std::string& want) {
    return fakes::waitUntil([&] { return query(sql) == want; });
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  fs::path dir_;
};

TEST_F(InstancesTest, SecondInstanceRefusesAndAfterSigkillTheNextStartReverts) {
  const int port_a = itest::freePort();
  auto a = std::make_unique<itest::ServiceProcess>(HARNESS_RUNNER_BIN, env(port_a));
  ASSERT_TRUE(a->waitForLog("harness runner up: ", 60s)) << a->stderrText();
  http::ClientResponse created = send(
      port_a, "POST", "/runs", R"({"campaign":"c","baseline_s":0,"scenario_ids":["sql-fault"]})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = core::parseJSON(created.body)->value("run_id", "");
  const std::string where = " WHERE run_id='" + id + "'";  // id made by the service
  const std::string fault = "SELECT (to_regclass('fault_applied') IS NOT NULL)::text";
  // The injection's row goes in before its fault.
  ASSERT_TRUE(waitQuery("SELECT count(*)::text FROM injections" + where, "1")) << a->stderrText();
  ASSERT_TRUE(waitQuery(fault, "true")) << a->stderrText();

  // A second instance on the same database: its start leaves the live run alone, and it
  // refuses runs, naming the one that executes.
  {
    const int port_b = itest::freePort();
    itest::ServiceProcess b(HARNESS_RUNNER_BIN, env(port_b));
    ASSERT_TRUE(b.waitForLog("harness runner up: ", 60s)) << b.stderrText();
    http::ClientResponse refused =
        send(port_b, "POST", "/runs", R"({"campaign":"c","scenario_ids":["sql-fault"]})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              "{\n  \"error\": \"a run is active\",\n  \"run_id\": \"" + id + "\"\n}\n");
    EXPECT_EQ(query("SELECT status FROM runs" + where), "running");
    EXPECT_EQ(query(fault), "true");
    b.signal(SIGTERM);
    ASSERT_TRUE(b.waitExit(30s).has_value());
  }

  // The first dies mid-scenario: nothing reverts, the run stays "running".
  a->signal(SIGKILL);
  ASSERT_TRUE(a->waitExit(30s).has_value());
  a.reset();
  EXPECT_EQ(query("SELECT status FROM runs" + where), "running");
  EXPECT_EQ(query(fault), "true");

  // The next start serves at once and, beside it, reverts, clears and ends the run once the
  // server has ended the dead process's sessions and its lease has run out unrenewed; runs
  // are refused until then.
  ASSERT_TRUE(waitQuery(kAdvisoryLocks, "0"));
  const int port_c = itest::freePort();
  itest::ServiceProcess c(HARNESS_RUNNER_BIN, env(port_c));
  ASSERT_TRUE(c.waitForLog("harness runner up: ", 60s)) << c.stderrText();
  EXPECT_EQ(send(port_c, "GET", "/healthz").status, 200);
  ASSERT_TRUE(c.waitForLog("run " + id + " aborted: the service restarted during the run\n", 90s))
      << c.stderrText();
  EXPECT_EQ(query(fault), "false") << c.stderrText();
  EXPECT_EQ(query("SELECT status FROM runs" + where), "aborted");
  EXPECT_EQ(query("SELECT (t_clear IS NOT NULL)::text FROM injections" + where), "true");
  EXPECT_EQ(query("SELECT payload->>'note' FROM events" + where +
                  " AND payload->>'phase'='revert' AND NOT payload ? 'error'"),
            "the service restarted during the run");
  EXPECT_EQ(
      query("SELECT count(*)::text FROM events" + where + " AND payload->>'phase'='recovery'"),
      "1");
  // And it takes runs again.
  EXPECT_EQ(send(port_c, "POST", "/runs",
                 R"({"campaign":"c","baseline_s":600,"scenario_ids":["sql-fault"]})")
                .status,
            202);
}

// Killed during the inject call itself: the injection was recorded before the call, so the
// next start finds it and reverts.
TEST_F(InstancesTest, SigkillDuringTheInjectCallIsRevertedAtTheNextStart) {
  ASSERT_EQ(query("CREATE SEQUENCE fault_seq"), "<none>");
  const std::string applied = "SELECT is_called::text FROM fault_seq";
  const int port_a = itest::freePort();
  auto a = std::make_unique<itest::ServiceProcess>(HARNESS_RUNNER_BIN, env(port_a));
  ASSERT_TRUE(a->waitForLog("harness runner up: ", 60s)) << a->stderrText();
  http::ClientResponse created = send(
      port_a, "POST", "/runs", R"({"campaign":"c","baseline_s":0,"scenario_ids":["slow-fault"]})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = core::parseJSON(created.body)->value("run_id", "");
  const std::string where = " WHERE run_id='" + id + "'";  // id made by the service
  ASSERT_TRUE(waitQuery(applied, "true")) << a->stderrText();
  ASSERT_TRUE(waitQuery("SELECT params::text FROM injections" + where, R"({"method": "psql"})"));

  a->signal(SIGKILL);
  ASSERT_TRUE(a->waitExit(30s).has_value());
  a.reset();
  // The statement the dead process left on the server would sleep on; it ends here.
  EXPECT_EQ(query("SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity WHERE "
                  "datname=current_database() AND query LIKE '%pg_sleep(600)%' AND "
                  "pid<>pg_backend_pid()"),
            "1");
  EXPECT_EQ(query(applied), "true");
  EXPECT_EQ(query("SELECT status FROM runs" + where), "running");

  ASSERT_TRUE(waitQuery(kAdvisoryLocks, "0"));
  const int port_c = itest::freePort();
  itest::ServiceProcess c(HARNESS_RUNNER_BIN, env(port_c));
  ASSERT_TRUE(c.waitForLog("harness runner up: ", 60s)) << c.stderrText();
  ASSERT_TRUE(c.waitForLog("run " + id + " aborted: the service restarted during the run\n", 90s))
      << c.stderrText();
  EXPECT_EQ(query(applied), "false") << c.stderrText();
  EXPECT_EQ(query("SELECT status FROM runs" + where), "aborted");
  EXPECT_EQ(query("SELECT (t_clear IS NOT NULL)::text FROM injections" + where), "true");
  EXPECT_EQ(query("SELECT payload->>'note' FROM events" + where +
                  " AND payload->>'phase'='revert' AND NOT payload ? 'error'"),
            "the service restarted during the run");
}

}  // namespace
