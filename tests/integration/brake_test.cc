// The brake under crashes and database trouble, against the real binary: service processes
// on a measurement database of their own cluster (which the tests stop, start and freeze),
// running a scenario whose fault is a table on a second PostgreSQL server (the shared test
// server, never touched otherwise). Fixed cases first, then a random schedule driven by a
// seed (HARNESS_TORTURE_SEED, HARNESS_TORTURE_ITERATIONS; scripts/torture runs a long one).
//
// After every case and iteration the invariants hold: no fault left; every injection cleared
// by a revert that succeeded or by hand, or flagged with its revert error and listed by
// /selfcheck; never two instances acting on one run (the inject and revert notes of one
// epoch all name one instance, and epochs never go back); no run left "running".
#include "core/context.h"
#include "core/json.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "pg/conn_string.h"
#include "pg/connection.h"
#include "service_process.h"
#include "support/scratch_cluster.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : def;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The measurement database's cluster: scripts/pg-server in a folder of its own, on its own
// loopback address and a free port, which the tests stop, start and freeze.
class TortureCluster {
 public:
  TortureCluster(fs::path dir, std::string addr)
      : dir_(std::move(dir)), addr_(std::move(addr)), port_(testdb::freePort(addr_.c_str())) {}
  ~TortureCluster() {
    thaw();
    stop();
  }
  TortureCluster(const TortureCluster&) = delete;
  TortureCluster& operator=(const TortureCluster&) = delete;

  bool start() {
    if (!run("start")) {
      return false;
    }
    const std::string key = "export HARNESS_TEST_PG_DSN='";
    std::istringstream env(readFile(dir_ / "env"));
    for (std::string line; std::getline(env, line);) {
      if (line.rfind(key, 0) == 0) {
        dsn_ = line.substr(key.size(), line.size() - key.size() - 1);
      }
    }
    return !dsn_.empty();
  }
  bool stop() { return run("stop"); }

  // Stops the postmaster and every process it started (SIGSTOP): connections are accepted by
  // the kernel but nothing answers.
  void freeze() {
    std::ifstream pidfile(dir_ / "data" / "postmaster.pid");
    pid_t postmaster = 0;
    pidfile >> postmaster;
    if (postmaster <= 0) {
      ADD_FAILURE() << "no postmaster.pid in " << dir_;
      return;
    }
    // The postmaster first, so that it starts nothing new while its children are collected.
    if (::kill(postmaster, SIGSTOP) == 0) {
      frozen_.push_back(postmaster);
    }
    for (pid_t child : childrenOf(postmaster)) {
      if (::kill(child, SIGSTOP) == 0) {
        frozen_.push_back(child);
      }
    }
  }
  void thaw() {
    for (pid_t pid : frozen_) {
      ::kill(pid, SIGCONT);
    }
    frozen_.clear();
  }

  // URL of the cluster's "harness" database.
  const std::string& dsn() const { return dsn_; }

 private:
  // The processes whose parent is pid, from /proc.
  static std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
      return out;
    }
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const std::string stat = readFile(fs::path("/proc") / name / "stat");
      // pid (comm) state ppid ...: comm may hold blanks, so parse after its last ')'.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid) {
        out.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    ::closedir(d);
    return out;
  }

  bool run(const std::string& action) {
    // The folder comes from the build and the address from the test's settings.
    const std::string cmd = fmt::format("PG_LISTEN_ADDR='{}' PG_PORT={} '{}' {} '{}' >/dev/null",
                                        addr_, port_, PG_SERVER_SCRIPT, action, dir_.string());
    return std::system(cmd.c_str()) == 0;
  }

  fs::path dir_;
  std::string addr_;
  int port_;
  std::string dsn_;
  std::vector<pid_t> frozen_;
};

// How many advisory locks the sessions on the measurement database hold.
constexpr const char* kAdvisoryLocks =
    "SELECT count(*)::text FROM pg_locks WHERE locktype='advisory' AND database=(SELECT oid FROM "
    "pg_database WHERE datname=current_database())";

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  core::Json json() const { return core::parseJSON(body).value_or(core::Json()); }
};

Reply send(int port, const std::string& method, const std::string& path,
           const std::string& body = "", std::chrono::milliseconds timeout = 10s,
           const std::string& bearer = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.body = body;
  req.timeout = timeout;
  if (!bearer.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + bearer);
  }
  auto res = testrt::httpClient().send(testrt::background(), req);
  if (!res) {
    return {};
  }
  return {res->status, res->body};
}

// One service process and the port it listens on.
struct Instance {
  int port = 0;
  std::unique_ptr<itest::ServiceProcess> proc;
  bool alive() const { return proc != nullptr && !proc->waitExit(0ms).has_value(); }
};

class BrakeTest : public ::testing::Test {
 protected:
  static constexpr const char* kHumanToken = "brake-test-operator-token";
  static constexpr const char* kScenario = "brake-fault";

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
    fault_db_ = std::move(*db);
    // The fault: a table. The revert reads revert_gate first, so that a test can make the
    // target refuse (drop it) or hang (lock it). Each act is counted in acts and lasts a
    // second, so that the schedule can strike in its middle.
    ASSERT_EQ(faultQuery("CREATE TABLE revert_gate ()"), "<none>");
    ASSERT_EQ(faultQuery("CREATE TABLE acts (kind text, at timestamptz DEFAULT clock_timestamp())"),
              "<none>");

    dir_ = fs::temp_directory_path() /
           fmt::format("hr-brake-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "scenarios");
    std::ofstream(dir_ / "scenarios" / "brake-fault.yaml")
        << "id: brake-fault\npath: x\nasset: y\nexpected_layer: 1\nground_truth_label: z\n"
           "ground_truth_action: k8s.rollback\ninject:\n  method: psql\n  host: "
        << host << "\n  database: " << fault_db_->name()
        << "\n  sql: \"DO $$BEGIN CREATE TABLE IF NOT EXISTS fault_applied (); INSERT INTO acts "
           "(kind) VALUES ('inject'); PERFORM pg_sleep(1); END$$\"\n"
           "revert:\n  method: psql\n  host: "
        << host << "\n  database: " << fault_db_->name()
        << "\n  sql: \"DO $$BEGIN PERFORM 1 FROM revert_gate; INSERT INTO acts (kind) VALUES "
           "('revert'); PERFORM pg_sleep(1); DROP TABLE IF EXISTS fault_applied; END$$\"\n";
    std::ofstream(dir_ / "human-token") << kHumanToken << "\n";
    fs::permissions(dir_ / "human-token", fs::perms::owner_read | fs::perms::owner_write);

    cluster_ = std::make_unique<TortureCluster>(envOr("HARNESS_TORTURE_PG_DIR", BRAKE_PG_DIR),
                                                envOr("HARNESS_TORTURE_PG_ADDR", "127.0.0.27"));
    ASSERT_TRUE(cluster_->start()) << "scripts/pg-server start failed";
    meas_name_ = fmt::format("brake_{}_{}", getpid(), std::random_device()() % 1000000);
    ASSERT_TRUE(measExec(cluster_->dsn(), "CREATE DATABASE " + meas_name_));
    meas_dsn_ = testdb::withDatabase(cluster_->dsn(), meas_name_);
  }

  void TearDown() override {
    for (Instance* i : {&a_, &b_, &c_}) {
      i->proc.reset();
    }
    if (cluster_) {
      cluster_->thaw();
      if (!meas_name_.empty()) {
        (void)measExec(cluster_->dsn(), "DROP DATABASE IF EXISTS " + meas_name_ + " WITH (FORCE)");
      }
      cluster_.reset();
    }
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  std::map<std::string, std::string> env(int port, const std::string& dsn_query = "") {
    auto e = itest::serviceEnv(meas_dsn_ + (dsn_query.empty() ? "" : "&" + dsn_query),
                               (dir_ / "scenarios").string(), port);
    // Every outside service points at a closed loopback port.
    e.insert({{"MIMIR_URL", "http://127.0.0.1:1/prometheus"},
              {"K8S_API", "https://127.0.0.1:1"},
              {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"},
              {"GCP_COMPUTE_URL", "http://127.0.0.1:1/"},
              {"GCE_METADATA_HOST", "127.0.0.1:1"},
              {"AI_DIAGNOSE_URL", "http://127.0.0.1:1/diagnose"},
              {"HUMAN_TOKEN_FILE", (dir_ / "human-token").string()}});
    return e;
  }

  // Starts (or restarts) i on a new port and waits until it serves.
  void start(Instance& i, const std::string& dsn_query = "") {
    i.proc.reset();
    i.port = itest::freePort();
    i.proc = std::make_unique<itest::ServiceProcess>(HARNESS_RUNNER_BIN, env(i.port, dsn_query));
    ASSERT_TRUE(i.proc->waitForLog("harness runner up: ", 90s)) << i.proc->stderrText();
  }
  static void kill9(Instance& i) {
    i.proc->signal(SIGKILL);
    ASSERT_TRUE(i.proc->waitExit(30s).has_value());
  }

  // Starts a run of the fault on i; its id.
  std::string startRun(const Instance& i, int baseline_s) {
    const std::string body = fmt::format(
        R"({{"campaign":"brake","baseline_s":{},"observe_timeout_s":1,"min_observe_s":0,)"
        R"("scenario_ids":["{}"]}})",
        baseline_s, kScenario);
    Reply r;
    // Just after a restart the first recovery pass may still be on its way (503).
    const bool accepted = fakes::waitUntil(
        [&] {
          r = send(i.port, "POST", "/runs", body);
          if (r.status == 503) {
            std::this_thread::sleep_for(100ms);
          }
          return r.status != 503;
        },
        60s);
    EXPECT_TRUE(accepted && r.status == 202) << r.status << " " << r.body;
    return r.json().value("run_id", "");
  }

  // One value of the fault's database, as text (see testdb::TestDatabase::value).
  std::string faultQuery(const std::string& sql) { return fault_db_->value(sql); }
  bool faultLive() {
    return faultQuery("SELECT (to_regclass('fault_applied') IS NOT NULL)::text") == "true";
  }
  // Whether the act whose statement holds needle runs on the fault's server now.
  bool actRunning(const std::string& needle) {
    return faultQuery(
               "SELECT count(*)::text FROM pg_stat_activity WHERE datname=current_database() "
               "AND state='active' AND pid<>pg_backend_pid() AND query LIKE '%" +
               needle + "%'") != "0";
  }
  int acts(const std::string& kind) {
    return std::stoi(faultQuery("SELECT count(*)::text FROM acts WHERE kind='" + kind + "'"));
  }

  // One statement on a cluster database; false when it failed (the cluster may be down).
  static bool measExec(const std::string& url, const std::string& sql) {
    return measValue(url, sql).has_value();
  }
  // The first value of sql's first row on url, as text ("<none>" without a row, "<null>" for
  // NULL); absent when the database did not answer within a few seconds.
  static std::optional<std::string> measValue(const std::string& url, const std::string& sql) {
    auto params = pg::parseConnString(url);
    if (!params) {
      return std::nullopt;
    }
    auto ctx = testrt::shared().timeout(10s);
    auto conn = pg::Connection::open(testrt::shared().rt(), ctx, *params, 5s);
    if (!conn) {
      return std::nullopt;
    }
    auto rows = conn->exec(ctx, sql);
    if (!rows) {
      return std::nullopt;
    }
    if (rows->rows() == 0) {
      return "<none>";
    }
    auto v = rows->row(0).get<std::optional<std::string>>(0);
    return v && *v ? **v : "<null>";
  }
  std::string meas(const std::string& sql) { return measValue(meas_dsn_, sql).value_or("<error>"); }
  // Rows of sql as a JSON array of objects.
  core::Json measRows(const std::string& sql) {
    return core::parseJSON(meas("SELECT coalesce(json_agg(t), '[]')::text FROM (" + sql + ") t"))
        .value_or(core::Json());
  }
  bool waitMeas(const std::string& sql, const std::string& want,
                std::chrono::milliseconds limit = 120s) {
    return fakes::waitUntil(
        [&] {
          if (meas(sql) == want) {
            return true;
          }
          std::this_thread::sleep_for(50ms);
          return false;
        },
        limit);
  }

  // Whether GET /selfcheck of i lists injection id among the unreverted ones.
  static bool listedBySelfcheck(const Instance& i, const std::string& id) {
    const core::Json check = send(i.port, "GET", "/selfcheck", "", 90s).json();
    if (!check.contains("unreverted_injections") || !check["unreverted_injections"].is_array()) {
      return false;
    }
    for (const core::Json& inj : check["unreverted_injections"]) {
      if (std::to_string(inj.value("id", int64_t{0})) == id) {
        return true;
      }
    }
    return false;
  }

  // The injection id of run id (its first), as text.
  std::string injectionOf(const std::string& id) {
    return meas("SELECT min(id)::text FROM injections WHERE run_id='" + id + "'");
  }
  // The instance named by the run's inject note.
  std::string injectedBy(const std::string& id) {
    return meas("SELECT payload->>'instance' FROM events WHERE run_id='" + id +
                "' AND kind='note' AND payload->>'phase'='inject' AND payload ? 'epoch' "
                "ORDER BY ts, id LIMIT 1");
  }

  // Waits until nothing is left to settle: no run "running", no injection uncleared unless
  // its revert failed and was flagged. ends: whether flagged injections may remain.
  bool settled(std::chrono::milliseconds limit, bool flagged_ok = false) {
    const std::string open =
        flagged_ok ? "t_clear IS NULL AND revert_error IS NULL" : "t_clear IS NULL";
    return waitMeas(
        "SELECT ((SELECT count(*) FROM runs WHERE status='running') + (SELECT "
        "count(*) FROM injections WHERE " +
            open + "))::text",
        "0", limit);
  }

  // The invariants over every run of the measurement database; live: an instance whose
  // /selfcheck must list the flagged injections.
  void checkInvariants(const Instance* live) {
    SCOPED_TRACE("invariants");
    EXPECT_FALSE(faultLive()) << "the fault is still live";
    EXPECT_EQ(meas("SELECT count(*)::text FROM runs WHERE status='running'"), "0");
    core::Json flagged_ids = core::Json::array();
    for (const core::Json& inj :
         measRows("SELECT id, run_id, t_clear IS NOT NULL AS cleared, cleared_by, revert_error "
                  "FROM injections ORDER BY id")) {
      const std::string run = inj.value("run_id", "");
      SCOPED_TRACE("run " + run + " injection " + std::to_string(inj.value("id", 0)));
      if (!inj.value("cleared", false)) {
        EXPECT_TRUE(inj["revert_error"].is_string()) << "uncleared and not flagged";
        flagged_ids.push_back(inj["id"]);
        continue;
      }
      if (inj["cleared_by"].is_string()) {
        continue;
      }
      // Cleared without an operator: a revert succeeded, or the inject call failed before
      // anything reached the target (its note then carries the error and nothing was sent).
      const std::string where = " FROM events WHERE run_id='" + run + "' AND kind='note' AND ";
      const bool reverted = meas("SELECT count(*)::text" + where +
                                 "payload->>'phase'='revert' AND NOT payload ? 'error'") != "0";
      const bool failed_inject = meas("SELECT count(*)::text" + where +
                                      "payload->>'phase'='inject' AND payload ? 'error'") != "0";
      EXPECT_TRUE(reverted || failed_inject) << "cleared without a successful revert";
    }
    for (const core::Json& id : flagged_ids) {
      if (live != nullptr) {
        EXPECT_TRUE(listedBySelfcheck(*live, std::to_string(id.get<int64_t>())))
            << "not in /selfcheck: " << id;
      }
    }
    // One instance per epoch, and epochs never going back in the order of the acts.
    for (const core::Json& run : measRows("SELECT run_id FROM runs ORDER BY started_at")) {
      const std::string id = run.value("run_id", "");
      SCOPED_TRACE("run " + id);
      std::map<int64_t, std::string> owner_of;
      int64_t last = 0;
      for (const core::Json& note :
           measRows("SELECT (payload->>'epoch')::bigint AS epoch, payload->>'instance' AS "
                    "instance, payload->>'phase' AS phase FROM events WHERE run_id='" +
                    id + "' AND kind='note' AND payload ? 'epoch' ORDER BY ts, id")) {
        const int64_t epoch = note.value("epoch", int64_t{0});
        const std::string instance = note.value("instance", "");
        auto [it, fresh] = owner_of.emplace(epoch, instance);
        EXPECT_EQ(it->second, instance) << "two instances acted under epoch " << epoch;
        EXPECT_GE(epoch, last) << note.value("phase", "") << " note of an older epoch";
        last = std::max(last, epoch);
      }
    }
  }

  std::unique_ptr<testdb::TestDatabase> fault_db_;
  fs::path dir_;
  std::unique_ptr<TortureCluster> cluster_;
  std::string meas_name_;
  std::string meas_dsn_;
  Instance a_, b_, c_;
};

// Fault 1: the database goes away during the baseline. Nothing is injected while it is
// away; an abort then ends the run with nothing injected; a run that waits injects once the
// database is back.
TEST_F(BrakeTest, DatabaseDownInTheBaselineDefersTheInjection) {
  ASSERT_NO_FATAL_FAILURE(start(a_));
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted while waiting" : "waiting");
    const std::string id = startRun(a_, 8);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(cluster_->stop());
    ASSERT_TRUE(a_.proc->waitForLog(
        "run " + id + ": the injection cannot be recorded yet, the fault waits", 60s))
        << a_.proc->stderrText();
    EXPECT_FALSE(faultLive());
    EXPECT_EQ(acts("inject"), 0);
    if (abort) {
      EXPECT_EQ(send(a_.port, "POST", "/runs/" + id + "/abort").status, 202);
      ASSERT_TRUE(cluster_->start());
      ASSERT_TRUE(waitMeas("SELECT status FROM runs WHERE run_id='" + id + "'", "aborted"))
          << a_.proc->stderrText();
      EXPECT_FALSE(faultLive());
      EXPECT_EQ(acts("inject"), 0);
      EXPECT_EQ(meas("SELECT count(*)::text FROM injections WHERE run_id='" + id + "'"), "0");
    } else {
      ASSERT_TRUE(cluster_->start());
      ASSERT_TRUE(fakes::waitUntil([&] { return faultLive(); }, 60s)) << a_.proc->stderrText();
      EXPECT_EQ(acts("inject"), 1);
      EXPECT_EQ(send(a_.port, "POST", "/runs/" + id + "/abort").status, 202);
      ASSERT_TRUE(settled(120s)) << a_.proc->stderrText();
      EXPECT_EQ(meas("SELECT status FROM runs WHERE run_id='" + id + "'"), "aborted");
    }
  }
  checkInvariants(&a_);
}

// Faults 2 and 5: an executing run marked finished, then its instance killed. Until the
// fault is reverted the other instance refuses runs, naming the run; then it takes the run
// over, reverts the fault and clears the injection.
TEST_F(BrakeTest, FinishedThenKilledRunIsRevertedByTheOtherInstance) {
  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_NO_FATAL_FAILURE(start(b_));
  const std::string id = startRun(a_, 0);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fakes::waitUntil([&] { return faultLive(); }, 60s)) << a_.proc->stderrText();
  ASSERT_TRUE(waitMeas(
      "SELECT count(*)::text FROM events WHERE run_id='" + id + "' AND payload->>'phase'='inject'",
      "1"));
  EXPECT_EQ(send(a_.port, "POST", "/runs/" + id + "/finish", "{}").status, 200);
  EXPECT_EQ(meas("SELECT status FROM runs WHERE run_id='" + id + "'"), "finished");
  const std::string a_name = injectedBy(id);
  ASSERT_NO_FATAL_FAILURE(kill9(a_));
  // Once the server has ended the dead process's sessions (and so its locks).
  ASSERT_TRUE(waitMeas(kAdvisoryLocks, "0", 30s));

  const Reply refused =
      send(b_.port, "POST", "/runs", R"({"campaign":"brake","scenario_ids":["brake-fault"]})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""), "a fault of an earlier run may still be live");
  EXPECT_EQ(refused.json().value("run_id", ""), id) << refused.body;
  EXPECT_EQ(std::to_string(refused.json().value("injection_id", int64_t{0})), injectionOf(id));
  EXPECT_TRUE(faultLive());

  ASSERT_TRUE(settled(150s)) << b_.proc->stderrText();
  EXPECT_FALSE(faultLive());
  const core::Json reverts = measRows(
      "SELECT payload->>'instance' AS instance, (payload->>'epoch')::int AS epoch "
      "FROM events WHERE run_id='" +
      id + "' AND payload->>'phase'='revert' AND NOT payload ? 'error'");
  ASSERT_EQ(reverts.size(), 1u) << reverts.dump();
  EXPECT_NE(reverts[0].value("instance", ""), a_name);
  EXPECT_EQ(reverts[0].value("epoch", 0), 2);
  checkInvariants(&b_);
}

// Faults 3, 5 and 6: the revert target refuses while an abandoned run is recovered. The
// injection stays uncleared and flagged, /selfcheck and /metrics show it, and runs are
// refused naming it. A later start whose first pass hangs in the revert serves /healthz at
// once and refuses runs as recovering; once the target answers, the fault is reverted.
TEST_F(BrakeTest, RevertRefusedDuringRecoveryStaysFlaggedUntilTheTargetIsBack) {
  ASSERT_NO_FATAL_FAILURE(start(a_));
  const std::string id = startRun(a_, 0);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fakes::waitUntil([&] { return faultLive(); }, 60s)) << a_.proc->stderrText();
  ASSERT_EQ(faultQuery("DROP TABLE revert_gate"), "<none>");
  ASSERT_NO_FATAL_FAILURE(kill9(a_));

  ASSERT_NO_FATAL_FAILURE(start(b_));
  const std::string inj = injectionOf(id);
  const std::string where = " FROM injections WHERE id=" + inj;
  ASSERT_TRUE(waitMeas("SELECT (revert_error IS NOT NULL)::text" + where, "true", 150s))
      << b_.proc->stderrText();
  EXPECT_EQ(meas("SELECT (t_clear IS NULL)::text" + where), "true");
  EXPECT_TRUE(faultLive());
  ASSERT_TRUE(waitMeas("SELECT status FROM runs WHERE run_id='" + id + "'", "aborted"));

  const Reply refused =
      send(b_.port, "POST", "/runs", R"({"campaign":"brake","scenario_ids":["brake-fault"]})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""), "a fault of an earlier run may still be live");
  EXPECT_EQ(refused.json().value("run_id", ""), id);
  EXPECT_EQ(std::to_string(refused.json().value("injection_id", int64_t{0})), inj) << refused.body;
  EXPECT_TRUE(fakes::waitUntil(
      [&] {
        return send(b_.port, "GET", "/metrics").body.find("harness_injections_unreverted 1") !=
               std::string::npos;
      },
      90s));
  EXPECT_TRUE(listedBySelfcheck(b_, inj));
  // Clearing it by hand takes the operators' token.
  EXPECT_EQ(send(b_.port, "POST", "/injections/" + inj + "/clear", R"({"by":"test"})", 10s,
                 "not-the-token")
                .status,
            401);
  EXPECT_EQ(meas("SELECT (t_clear IS NULL)::text" + where), "true");

  // B is killed between two attempts, holding nothing: stopped first, so that it starts no
  // attempt while the run's owner is read. Then the target hangs instead of refusing: a
  // session holds the lock the revert waits for.
  const std::string unowned = "SELECT (owner IS NULL)::text FROM runs WHERE run_id='" + id + "'";
  ASSERT_TRUE(fakes::waitUntil(
      [&] {
        b_.proc->signal(SIGSTOP);
        // A statement sent just before the stop lands within moments: read twice.
        if (meas(unowned) == "true") {
          std::this_thread::sleep_for(200ms);
          if (meas(unowned) == "true") {
            return true;
          }
        }
        b_.proc->signal(SIGCONT);
        std::this_thread::sleep_for(500ms);
        return false;
      },
      60s));
  ASSERT_NO_FATAL_FAILURE(kill9(b_));
  auto gate = fault_db_->connect();
  ASSERT_TRUE(gate) << gate.error().message();
  const core::Context bg = testrt::background();
  ASSERT_TRUE(gate->exec(bg, "CREATE TABLE revert_gate ()"));
  ASSERT_TRUE(gate->exec(bg, "BEGIN"));
  ASSERT_TRUE(gate->exec(bg, "LOCK TABLE revert_gate IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(waitMeas("SELECT (revert_next_at <= now())::text" + where, "true", 90s));

  ASSERT_NO_FATAL_FAILURE(start(c_));
  ASSERT_TRUE(fakes::waitUntil([&] { return actRunning("PERFORM 1 FROM revert_gate"); }, 60s))
      << c_.proc->stderrText();
  const Reply health = send(c_.port, "GET", "/healthz", "", 3s);
  EXPECT_EQ(health.status, 200) << "the listener waits for recovery";
  const Reply recovering =
      send(c_.port, "POST", "/runs", R"({"campaign":"brake","scenario_ids":["brake-fault"]})");
  EXPECT_EQ(recovering.status, 503) << recovering.body;
  EXPECT_EQ(recovering.json().value("error", ""), "recovering abandoned runs") << recovering.body;
  EXPECT_TRUE(faultLive());

  ASSERT_TRUE(gate->exec(bg, "COMMIT"));
  ASSERT_TRUE(settled(90s)) << c_.proc->stderrText();
  EXPECT_FALSE(faultLive());
  EXPECT_EQ(meas("SELECT (cleared_by IS NULL)::text" + where), "true");
  checkInvariants(&c_);
}

// Fault 4: the database restarts while A executes a run. B never takes it; A completes it
// with exactly one revert, under epoch 1.
TEST_F(BrakeTest, DatabaseRestartNeverHandsALiveRunOver) {
  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_NO_FATAL_FAILURE(start(b_));
  const std::string id = startRun(a_, 0);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fakes::waitUntil([&] { return faultLive(); }, 60s)) << a_.proc->stderrText();
  ASSERT_TRUE(cluster_->stop());
  ASSERT_TRUE(cluster_->start());
  ASSERT_TRUE(waitMeas("SELECT status FROM runs WHERE run_id='" + id + "'", "finished", 150s))
      << a_.proc->stderrText();
  ASSERT_TRUE(settled(60s));
  EXPECT_EQ(acts("revert"), 1);
  EXPECT_EQ(meas("SELECT epoch::text FROM runs WHERE run_id='" + id + "'"), "1");
  EXPECT_EQ(b_.proc->stderrText().find("left by an instance that is gone"), std::string::npos)
      << b_.proc->stderrText();
  EXPECT_TRUE(a_.alive() && b_.alive());
  checkInvariants(&a_);
}

// Fault 7: with the database stopped (SIGSTOP), webhooks and /healthz still answer within
// the pool's short limits; once it runs again, the alerts held for it land.
TEST_F(BrakeTest, FrozenDatabaseCostsRequestsTheirDeadlineNotTheService) {
  ASSERT_NO_FATAL_FAILURE(start(a_, "pool_answer_timeout=2s&pool_acquire_timeout=2s"));
  cluster_->freeze();
  constexpr int kHooks = 70;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::map<std::string, int> outcomes;  // status and whole seconds taken, e.g. "200 in 2 s"
  std::vector<std::thread> senders;
  for (int i = 0; i < kHooks; ++i) {
    senders.emplace_back([&, i] {
      const std::string body =
          fmt::format(R"({{"alerts":[{{"status":"firing","labels":{{"alertname":"Frozen{}"}},)"
                      R"("startsAt":"2026-12-17T10:00:00Z","fingerprint":"fp-{}"}}]}})",
                      i, i);
      const auto sent = std::chrono::steady_clock::now();
      const int status = send(a_.port, "POST", "/hooks/alert", body, 20s).status;
      if (status == 200) {
        answered.fetch_add(1);
      }
      const auto took =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent);
      std::lock_guard lock(mu);
      ++outcomes[fmt::format("{} in {} s", status, took.count())];
    });
  }
  // While the webhooks wait on the database, the liveness probe answers.
  EXPECT_EQ(send(a_.port, "GET", "/healthz", "", 10s).status, 200);
  for (std::thread& t : senders) {
    t.join();
  }
  EXPECT_EQ(answered.load(), kHooks) << core::toJSON(core::Json(outcomes));
  EXPECT_EQ(send(a_.port, "GET", "/healthz", "", 10s).status, 200);
  if (HasFailure()) {
    ADD_FAILURE() << "the service while the database was frozen:\n" << a_.proc->stderrText();
  }
  cluster_->thaw();
  EXPECT_TRUE(
      waitMeas("SELECT count(DISTINCT payload->>'alertname')::text FROM events WHERE "
               "kind='alert'",
               std::to_string(kHooks), 120s))
      << a_.proc->stderrText();
  EXPECT_TRUE(a_.alive());
}

// The random schedule: each iteration starts a run on one of two instances, strikes at a
// random moment of it with one kind of trouble, lets recovery settle and checks the
// invariants. The seed and the count come from HARNESS_TORTURE_SEED and
// HARNESS_TORTURE_ITERATIONS; every iteration's draw is printed, so a failing schedule can
// be run again.
enum class Moment : uint8_t { kBaseline, kInjectCall, kInjected, kObservationEnd, kRevert };
constexpr const char* kMoments[] = {"in the baseline", "during the inject call",
                                    "after the inject call", "at the end of the observation",
                                    "during the revert"};
enum class Trouble : uint8_t {
  kKill,
  kDatabaseRestart,
  kDatabaseFreeze,
  kAbort,
  kKillWhileDatabaseDown,
  kKillWhileDatabaseFrozen,
  kAbortWhileDatabaseDown,
};
constexpr const char* kTroubles[] = {"kill -9",
                                     "database stop/start",
                                     "database SIGSTOP/SIGCONT",
                                     "abort",
                                     "kill -9 while the database is stopped",
                                     "kill -9 while the database is frozen",
                                     "abort while the database is stopped"};

TEST_F(BrakeTest, RandomSchedule) {
  const uint64_t seed = std::stoull(envOr("HARNESS_TORTURE_SEED", "26"));
  const int iterations = std::stoi(envOr("HARNESS_TORTURE_ITERATIONS", "4"));
  fmt::print("torture: seed {}, {} iterations\n", seed, iterations);
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_NO_FATAL_FAILURE(start(b_));
  Instance* instances[] = {&a_, &b_};
  const std::string fault_sql = "CREATE TABLE IF NOT EXISTS fault_applied";
  const std::string revert_sql = "PERFORM 1 FROM revert_gate";
  for (int it = 1; it <= iterations && !HasFailure(); ++it) {
    const int which = pick(2);
    Instance& owner = *instances[which];
    const auto moment = static_cast<Moment>(pick(5));
    const auto trouble = static_cast<Trouble>(pick(7));
    const auto outage = std::chrono::milliseconds(1000 + pick(6000));
    const int baseline_s = 2 + pick(3);
    const std::string draw = fmt::format(
        "iteration {}/{}: {} {} on instance {} (outage {} ms, baseline {} s)", it, iterations,
        kTroubles[static_cast<int>(trouble)], kMoments[static_cast<int>(moment)],
        which == 0 ? "A" : "B", outage.count(), baseline_s);
    fmt::print("torture: {}\n", draw);
    std::fflush(stdout);
    SCOPED_TRACE(draw);
    const auto began = std::chrono::steady_clock::now();

    const int reverts_before = acts("revert");
    const std::string id = startRun(owner, baseline_s);
    ASSERT_FALSE(id.empty());
    bool reached = true;
    switch (moment) {
      case Moment::kBaseline:
        break;
      case Moment::kInjectCall:
        // A call that was over before a look found it running is struck right after.
        reached = fakes::waitUntil([&] { return actRunning(fault_sql) || faultLive(); }, 60s);
        break;
      case Moment::kInjected:
        reached = fakes::waitUntil([&] { return faultLive(); }, 60s);
        break;
      case Moment::kObservationEnd:
        reached = waitMeas(
            "SELECT count(*)::text FROM events WHERE run_id='" + id + "' AND kind='timeout'", "1",
            120s);
        break;
      case Moment::kRevert:
        reached = fakes::waitUntil(
            [&] { return actRunning(revert_sql) || acts("revert") > reverts_before; }, 120s);
        break;
    }
    ASSERT_TRUE(reached) << owner.proc->stderrText();

    switch (trouble) {
      case Trouble::kKill:
        ASSERT_NO_FATAL_FAILURE(kill9(owner));
        ASSERT_NO_FATAL_FAILURE(start(owner));
        break;
      case Trouble::kDatabaseRestart:
        ASSERT_TRUE(cluster_->stop());
        std::this_thread::sleep_for(outage);  // the outage's length, drawn above
        ASSERT_TRUE(cluster_->start());
        break;
      case Trouble::kDatabaseFreeze:
        cluster_->freeze();
        std::this_thread::sleep_for(outage);
        cluster_->thaw();
        break;
      case Trouble::kAbort:
        send(owner.port, "POST", "/runs/" + id + "/abort");
        break;
      case Trouble::kKillWhileDatabaseDown:
      case Trouble::kAbortWhileDatabaseDown:
        ASSERT_TRUE(cluster_->stop());
        std::this_thread::sleep_for(outage / 2);
        if (trouble == Trouble::kKillWhileDatabaseDown) {
          ASSERT_NO_FATAL_FAILURE(kill9(owner));
        } else {
          send(owner.port, "POST", "/runs/" + id + "/abort");
        }
        std::this_thread::sleep_for(outage / 2);
        ASSERT_TRUE(cluster_->start());
        if (trouble == Trouble::kKillWhileDatabaseDown) {
          ASSERT_NO_FATAL_FAILURE(start(owner));
        }
        break;
      case Trouble::kKillWhileDatabaseFrozen:
        cluster_->freeze();
        std::this_thread::sleep_for(outage / 2);
        ASSERT_NO_FATAL_FAILURE(kill9(owner));
        std::this_thread::sleep_for(outage / 2);
        cluster_->thaw();
        ASSERT_NO_FATAL_FAILURE(start(owner));
        break;
    }

    const bool done = settled(240s);
    for (Instance* i : instances) {
      EXPECT_TRUE(i->alive()) << "an instance ended by itself:\n" << i->proc->stderrText();
    }
    if (!done) {
      ADD_FAILURE() << "did not settle: runs "
                    << measRows("SELECT run_id, status, owner, epoch, lease_until FROM runs").dump()
                    << "\ninjections "
                    << measRows("SELECT id, run_id, t_clear, revert_error FROM injections").dump()
                    << "\nA:\n"
                    << a_.proc->stderrText() << "\nB:\n"
                    << b_.proc->stderrText();
    }
    checkInvariants(&owner);
    fmt::print(
        "torture: iteration {} settled after {} s\n", it,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count());
    std::fflush(stdout);
  }
  if (HasFailure()) {
    ADD_FAILURE() << "A:\n" << a_.proc->stderrText() << "\nB:\n" << b_.proc->stderrText();
  }
}

}  // namespace
