// A fault is never left live: an inject call cut short or failing after its request left is
// reverted and cleared; runs left "running" by an instance that is gone are reverted and
// ended by the next one; one run at a time across instances sharing the measurement
// database, each run holding its lock there. Against the real measurement store on a fresh
// test database.
#include "campaign/run_fixture.h"
#include "fakes/wait.h"
#include "store/run_locks.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace campaign {
namespace {

using namespace campaign::testing;

scenario::ScenarioMap revertScenarios() {
  scenario::ScenarioMap m;
  scenario::Scenario vm = chaosScenario("vm-stop");
  vm.inject = {.method = "gcloud", .op = "instance_stop", .instance = "legacy:1"};
  vm.revert = {.method = "gcloud", .op = "instance_start", .instance = "legacy:1"};
  m[vm.id] = vm;

  scenario::Scenario file = chaosScenario("fault-file");
  file.inject = {.method = "ssh", .host = "10.0.0.5", .command = "touch /tmp/FAULT; sleep 20"};
  file.revert = {.method = "ssh", .host = "10.0.0.5", .command = "rm -f /tmp/FAULT"};
  m[file.id] = file;

  m["Net-Delay"] = chaosScenario("Net-Delay");
  return m;
}

class RunRevertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(testrt::shared().timeout(seconds(60)), revertScenarios());
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
  }

  void TearDown() override {
    rigs_.clear();
    leases_.clear();
    locks_.clear();
    store_.reset();
  }

  // A run manager (an instance of the service) with the given scenarios; with locks, it
  // holds its runs in the database.
  RunRig& rig(bool with_locks, scenario::ScenarioMap scenarios = revertScenarios()) {
    rigs_.push_back(std::make_unique<RunRig>(*store_, std::move(scenarios)));
    RunRig& r = *rigs_.back();
    if (with_locks) {
      locks_.push_back(std::make_unique<store::RunLocks>(testrt::shared().rt(), db_->dsn()));
      r.locks = locks_.back().get();
      leases_.push_back(std::make_unique<store::RunLeases>(store_->pool(), r.settings.lease_ttl));
      r.leases = leases_.back().get();
    }
    return r;
  }

  // One value of the test database, as text.
  std::string query(const std::string& sql) { return db_->value(sql); }

  // The advisory lock of run id as the test holds it from a session of its own.
  static std::string runLock(const std::string& id) {
    return std::to_string(store::kRunLockSpace) + ", hashtext('" + id + "')";
  }

  // How many sessions hold the lock of run id.
  static std::string lockHolders(const std::string& id) {
    return "SELECT count(*)::text FROM pg_locks WHERE locktype='advisory' AND database=(SELECT oid "
           "FROM pg_database WHERE datname=current_database()) AND classid=" +
           std::to_string(store::kRunLockSpace) + " AND objid=hashtext('" + id + "')::oid";
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  std::vector<std::unique_ptr<store::RunLocks>> locks_;
  std::vector<std::unique_ptr<store::RunLeases>> leases_;
  std::vector<std::unique_ptr<RunRig>> rigs_;
};

size_t count(std::mutex& mu, const std::vector<std::string>& calls) {
  std::lock_guard lock(mu);
  return calls.size();
}

// An abort, or the inject limit, that ends the inject call itself: the request may have
// taken effect, so the revert runs on a context the abort does not end, its note is
// recorded and the injection cleared. The verdict still says the injection failed.
TEST_F(RunRevertTest, AnInjectCallCutShortIsRevertedAndCleared) {
  struct Case {
    const char* name;
    const char* scenario;
    bool abort;  // else the inject limit ends the call
    const char* status;
    const char* error;
  };
  const Case kCases[] = {
      {"abort during a compute operation", "vm-stop", true, "aborted", "context canceled"},
      {"abort during a remote command", "fault-file", true, "aborted", "context canceled"},
      {"abort during a chaos create", "Net-Delay", true, "aborted", "context canceled"},
      {"inject limit during a compute operation", "vm-stop", false, "finished",
       "context deadline exceeded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRig& r = rig(false);
    r.compute.hold = {"instance_stop"};
    r.ssh.hold = {"touch /tmp/FAULT; sleep 20"};
    r.cluster.hold_apply_until_done = true;
    if (!c.abort) {
      r.settings.inject_timeout = milliseconds(300);
    }
    r.start();
    const std::string id = r.startRun(R"({"campaign":"c","baseline_s":0,"scenario_ids":[")" +
                                      std::string(c.scenario) + R"("]})");
    ASSERT_TRUE(fakes::waitUntil([&] {
      return count(r.compute.mu, r.compute.ops) + count(r.ssh.mu, r.ssh.calls) + r.applied() == 1;
    }));
    if (c.abort) {
      EXPECT_EQ(r.call("POST", "/runs/" + id + "/abort").status, 202);
    }
    r.waitIdle();

    core::Json run = r.getRun(id);
    EXPECT_EQ(run["run"]["status"], c.status);
    EXPECT_EQ(RunRig::kinds(run),
              (std::vector<std::string>{"note:baseline", "note:inject!", "note:revert"}));
    EXPECT_EQ(run["events"][2]["payload"]["result"]["method"],
              r.scenarios.at(c.scenario).revert.method);
    EXPECT_FALSE(run["events"][2]["payload"].contains("error"));
    ASSERT_EQ(run["injections"].size(), 1u);
    EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
    ASSERT_EQ(run["verdicts"].size(), 1u);
    EXPECT_EQ(run["verdicts"][0]["notes"], "injection failed: " + std::string(c.error));
    std::lock_guard compute_lock(r.compute.mu);
    std::lock_guard ssh_lock(r.ssh.mu);
    std::lock_guard cluster_lock(r.cluster.mu);
    if (std::string(c.scenario) == "vm-stop") {
      EXPECT_EQ(r.compute.ops, (std::vector<std::string>{"instance_stop legacy:1  0",
                                                         "instance_start legacy:1  0"}));
    } else if (std::string(c.scenario) == "Net-Delay") {
      // The object the cut create may have made is deleted by its reference.
      ASSERT_EQ(r.cluster.deleted.size(), 1u);
      EXPECT_EQ(r.cluster.deleted[0]["kind"], "NetworkChaos");
      EXPECT_EQ(r.cluster.deleted[0]["name"], effectors::chaosObjectName("Net-Delay", id));
      EXPECT_EQ(r.cluster.deleted[0]["namespace"], "chaos-mesh");
    } else {
      EXPECT_EQ(r.ssh.calls, (std::vector<std::string>{"10.0.0.5 touch /tmp/FAULT; sleep 20",
                                                       "10.0.0.5 rm -f /tmp/FAULT"}));
    }
  }
}

// A failure raised before the request left changed nothing and is not reverted; one raised
// after it (the operation started and then failed) is.
TEST_F(RunRevertTest, OnlyAFailureAfterTheRequestLeftIsReverted) {
  struct Case {
    const char* name;
    const char* error;
    bool reverted;  // the fake reports that the request left
  };
  const Case kCases[] = {
      {"credentials", "google credentials: open /run/secrets/sa.json: no such file", false},
      {"missing setting", "GCP_PROJECT not set", false},
      {"operation failed after it started", "operation operation-7: ZONE_RESOURCE_POOL_EXHAUSTED",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRig& r = rig(false);
    r.compute.fail = c.error;
    r.compute.fail_before_sending = !c.reverted;
    // The fake fails the start as well: the revert is tried again for this long.
    r.settings.write_retry_for = milliseconds(1500);
    r.start();
    const std::string id =
        r.startRun(R"({"campaign":"c","baseline_s":0,"scenario_ids":["vm-stop"]})");
    r.waitIdle();

    core::Json run = r.getRun(id);
    EXPECT_EQ(run["verdicts"][0]["notes"], "injection failed: " + std::string(c.error));
    ASSERT_EQ(run["injections"].size(), 1u);
    const std::vector<std::string> kinds = RunRig::kinds(run);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "note:baseline");
    EXPECT_EQ(kinds[1], "note:inject!");
    if (c.reverted) {
      // Never cleared by a revert that failed: tried again, marked, and the run stops.
      EXPECT_EQ(run["run"]["status"], "aborted");
      EXPECT_TRUE(run["injections"][0]["t_clear"].is_null());
      EXPECT_GE(kinds.size(), 4u);
      for (size_t i = 2; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i], "note:revert!");
      }
      EXPECT_EQ(query("SELECT (revert_attempts>=2 AND revert_error IS NOT NULL)::text FROM "
                      "injections WHERE run_id='" +
                      id + "'"),
                "true");
      EXPECT_EQ(count(r.compute.mu, r.compute.ops), kinds.size() - 1);
    } else {
      // Nothing left the service: nothing to revert, and nothing live to keep recorded.
      EXPECT_EQ(run["run"]["status"], "finished");
      EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
      EXPECT_EQ(kinds.size(), 2u);
      EXPECT_EQ(count(r.compute.mu, r.compute.ops), 1u);
    }
  }
}

// What an instance that died leaves: a run still "running", injections not cleared. The
// next instance reverts each with the scenario loaded now (saying when it changed, or that
// it cannot when the scenario is gone), clears them and ends the run "aborted"; a run whose
// instance still holds its lock is left alone.
TEST_F(RunRevertTest, RecoveryRevertsWhatAGoneInstanceLeft) {
  const core::Context bg = testrt::background();
  const std::string id = "run-20270101-000000-deadbeef";
  ASSERT_TRUE(store_->createRun(bg, id, "c", std::nullopt, "", "", "", std::nullopt));
  // Its instance alive (its session holds the run's lock) until the test lets it go.
  std::optional<pg::Connection> owner;
  {
    auto conn = db_->connect();
    ASSERT_TRUE(conn) << conn.error().message();
    owner.emplace(std::move(*conn));
  }
  ASSERT_TRUE(owner->exec(bg, "SELECT pg_advisory_lock(" + runLock(id) + ")"));
  // Hashes as the dead instance recorded them, from the scenarios it had loaded.
  {
    RunRig& before = rig(true);
    before.start();
    const std::string other =
        before.startRun(R"({"campaign":"c","baseline_s":0,"cooldown_s":0,"min_observe_s":0,)"
                        R"("scenario_ids":["vm-stop","fault-file"]})");
    before.waitIdle();
    ASSERT_EQ(query("UPDATE runs SET scenario_hashes=(SELECT scenario_hashes FROM runs WHERE "
                    "run_id='" +
                    other + "') WHERE run_id='" + id + "' RETURNING 'ok'"),
              "ok");
  }
  auto vm = store_->insertInjection(bg, id, "vm-stop", "gcloud",
                                    core::Json{{"method", "gcloud"}, {"op", "instance_stop"}});
  auto file = store_->insertInjection(bg, id, "fault-file", "ssh", core::Json{{"method", "ssh"}});
  auto gone = store_->insertInjection(bg, id, "retired", "ssh", core::Json{{"method", "ssh"}});
  auto done =
      store_->insertInjection(bg, id, "Net-Delay", "chaos", core::Json{{"method", "chaos"}});
  ASSERT_TRUE(vm && file && gone && done);
  ASSERT_TRUE(store_->clearInjection(bg, *done));

  // The scenarios now loaded: fault-file's revert changed since the run started.
  scenario::ScenarioMap now = revertScenarios();
  now["fault-file"].revert.command = "rm -f /tmp/FAULT /tmp/FAULT.lock";
  RunRig& r = rig(true, now);
  r.start();

  // Its instance alive: nothing happens.
  auto ended = r.manager->recoverAbandoned();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(query("SELECT status FROM runs WHERE run_id='" + id + "'"), "running");
  EXPECT_EQ(count(r.compute.mu, r.compute.ops), 0u);

  // Gone (its session ended): reverted, cleared, ended.
  owner.reset();
  ASSERT_TRUE(fakes::waitUntil([&] { return query(lockHolders(id)) == "0"; }));
  ended = r.manager->recoverAbandoned();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(*r.manager->recoverAbandoned(), 0);  // once

  core::Json run = r.getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_FALSE(run["run"]["finished_at"].is_null());
  for (const auto& inj : run["injections"]) {
    // The fault of a scenario no longer loaded stays recorded, for an operator to clear.
    EXPECT_EQ(inj["t_clear"].is_null(), inj["scenario_id"] == "retired") << inj.dump();
  }
  ASSERT_EQ(run["events"].size(), 4u) << run["events"].dump();
  std::map<std::string, core::Json> notes;
  for (const auto& e : run["events"]) {
    EXPECT_EQ(e["kind"], "note");
    notes[e["scenario_id"].is_null() ? "" : e["scenario_id"].get<std::string>()] = e["payload"];
  }
  EXPECT_EQ(
      core::toJSON(core::sortKeys(notes["vm-stop"]["result"])),
      R"({"instance":"legacy:1","method":"gcloud","op":"instance_start","zone":"asia-northeast1-b"})");
  EXPECT_EQ(notes["vm-stop"]["note"], "the service restarted during the run");
  EXPECT_EQ(notes["fault-file"]["phase"], "revert");
  EXPECT_EQ(notes["fault-file"]["note"],
            "the service restarted during the run; the scenario file changed since the run "
            "started: reverted as it reads now");
  EXPECT_EQ(notes["retired"]["error"],
            R"(scenario "retired" is no longer loaded: the fault cannot be reverted)");
  EXPECT_EQ(core::toJSON(core::sortKeys(notes[""])),
            R"({"note":"the service restarted during the run","phase":"recovery"})");
  std::lock_guard compute_lock(r.compute.mu);
  std::lock_guard ssh_lock(r.ssh.mu);
  EXPECT_EQ(r.compute.ops, std::vector<std::string>{"instance_start legacy:1  0"});
  EXPECT_EQ(r.ssh.calls, std::vector<std::string>{"10.0.0.5 rm -f /tmp/FAULT /tmp/FAULT.lock"});
}

// A run started with skip_revert leaves its faults in place after a restart as it would
// have otherwise: its injections are cleared, none is reverted.
TEST_F(RunRevertTest, RecoveryOfARunThatSkipsRevertsOnlyClears) {
  const core::Context bg = testrt::background();
  const std::string id = "run-20270101-000000-5c1b5c1b";
  RunRig& r = rig(true);
  r.start();
  ASSERT_TRUE(store_->createRun(bg, id, "c", std::nullopt, "", "", "", std::nullopt));
  ASSERT_TRUE(store_->setRunRecovery(bg, id, core::Json::object(), true));
  ASSERT_TRUE(
      store_->insertInjection(bg, id, "vm-stop", "gcloud", core::Json{{"method", "gcloud"}}));
  auto ended = r.manager->recoverAbandoned();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 1);

  core::Json run = r.getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  EXPECT_EQ(RunRig::kinds(run), std::vector<std::string>{"note:recovery"});
  EXPECT_EQ(count(r.compute.mu, r.compute.ops), 0u);
}

// A surviving instance looks again every recover_every, and never takes its own executing
// run for abandoned.
TEST_F(RunRevertTest, ASurvivingInstanceRecoversPeriodicallyButNotItsOwnRun) {
  const core::Context bg = testrt::background();
  RunRig& r = rig(true);
  r.settings.recover_every = milliseconds(50);
  r.prom.set("probe", {200, emptyBody()});  // never recovers
  r.start();
  r.manager->recoverPeriodically();
  const std::string own = r.startRun(
      R"({"campaign":"c","baseline_s":0,"scenario_ids":["Net-Delay"],"observe_timeout_s":600})");
  ASSERT_TRUE(r.waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));

  // Left by an instance whose session the test plays until both rows are in.
  const std::string id = "run-20270101-000000-0badf00d";
  auto owner = db_->connect();
  ASSERT_TRUE(owner) << owner.error().message();
  ASSERT_TRUE(owner->exec(bg, "SELECT pg_advisory_lock(" + runLock(id) + ")"));
  ASSERT_TRUE(store_->createRun(bg, id, "c", std::nullopt, "", "", "", std::nullopt));
  ASSERT_TRUE(
      store_->insertInjection(bg, id, "vm-stop", "gcloud", core::Json{{"method", "gcloud"}}));
  ASSERT_TRUE(owner->exec(bg, "SELECT pg_advisory_unlock(" + runLock(id) + ")"));
  ASSERT_TRUE(fakes::waitUntil(
      [&] { return query("SELECT status FROM runs WHERE run_id='" + id + "'") == "aborted"; }));
  EXPECT_EQ(count(r.compute.mu, r.compute.ops), 1u);

  // The pass that ended it also listed the own run, still "running": it was left alone.
  EXPECT_EQ(r.manager->current()->run_id, own);
  EXPECT_EQ(query("SELECT status FROM runs WHERE run_id='" + own + "'"), "running");
  {
    std::lock_guard lock(r.cluster.mu);
    EXPECT_TRUE(r.cluster.deleted.empty());
  }
  EXPECT_EQ(r.call("POST", "/runs/" + own + "/abort").status, 202);
  r.waitIdle();
  EXPECT_EQ(query("SELECT status FROM runs WHERE run_id='" + own + "'"), "aborted");
}

// Two instances on one database: while one executes a run, the other answers 409 with that
// run's id; once it has ended, the other may start.
TEST_F(RunRevertTest, OneRunAtATimeAcrossInstances) {
  RunRig& a = rig(true);
  RunRig& b = rig(true);
  a.start();
  b.start();
  const std::string id =
      a.startRun(R"({"campaign":"c","baseline_s":600,"scenario_ids":["Net-Delay"]})");
  Reply refused = b.call("POST", "/runs", R"({"campaign":"c","scenario_ids":["Net-Delay"]})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(core::toJSON(refused.body), R"({"error":"a run is active","run_id":")" + id + "\"}");
  EXPECT_FALSE(b.manager->current().has_value());
  EXPECT_EQ(query("SELECT count(*)::text FROM runs"), "1");  // nothing recorded for it
  EXPECT_EQ(a.call("POST", "/runs/" + id + "/abort").status, 202);
  a.waitIdle();
  const std::string next =
      b.startRun(R"({"campaign":"c","baseline_s":600,"scenario_ids":["Net-Delay"]})");
  EXPECT_FALSE(next.empty());
  EXPECT_EQ(b.call("POST", "/runs/" + next + "/abort").status, 202);
  b.waitIdle();
}

// The session holding a run's lock ends while the process lives: a new one takes the lock
// again at once and the run goes on.
TEST_F(RunRevertTest, ALostLockSessionIsReplacedAtOnce) {
  RunRig& a = rig(true);
  RunRig& b = rig(true);
  a.settings.lock_check_every = milliseconds(50);
  a.start();
  b.start();
  const std::string id =
      a.startRun(R"({"campaign":"c","baseline_s":600,"scenario_ids":["Net-Delay"]})");
  const int pid = a.locks->sessionPid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(query("SELECT pg_terminate_backend(" + std::to_string(pid) + ")::text"), "true");
  ASSERT_TRUE(fakes::waitUntil([&] {
    const int now = a.locks->sessionPid();
    return now != 0 && now != pid;
  }));
  const int replaced = a.locks->sessionPid();
  EXPECT_EQ(
      query("SELECT count(*)::text FROM pg_locks WHERE locktype='advisory' AND database=(SELECT "
            "oid FROM pg_database WHERE datname=current_database()) AND granted "
            "AND pid=" +
            std::to_string(replaced)),
      "2");
  EXPECT_EQ(a.manager->current()->run_id, id);
  Reply refused = b.call("POST", "/runs", R"({"campaign":"c","scenario_ids":["Net-Delay"]})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["run_id"], id);
  EXPECT_EQ(a.call("POST", "/runs/" + id + "/abort").status, 202);
  a.waitIdle();
}

// When the lock cannot be taken again (here another session got it first), the run is
// aborted and its fault reverted: another instance could take it for abandoned.
TEST_F(RunRevertTest, ALockThatCannotBeTakenAgainAbortsAndReverts) {
  RunRig& a = rig(true);
  a.settings.lock_check_every = milliseconds(50);
  a.prom.set("probe", {200, emptyBody()});  // never recovers
  a.start();
  const std::string id = a.startRun(
      R"({"campaign":"c","baseline_s":0,"scenario_ids":["Net-Delay"],"observe_timeout_s":600})");
  ASSERT_TRUE(a.waitActive([](const ActiveRun& r) { return r.t_inject.has_value(); }));

  // A session queued for the run's lock gets it the moment the holder's session ends.
  auto other = db_->connect();
  ASSERT_TRUE(other) << other.error().message();
  std::thread waiter([&] {
    EXPECT_TRUE(other->exec(testrt::shared().timeout(seconds(60)),
                            "SELECT pg_advisory_lock(" + runLock(id) + ")"));
  });
  ASSERT_TRUE(fakes::waitUntil([&] {
    return query(
               "SELECT count(*)::text FROM pg_locks WHERE locktype='advisory' AND database=(SELECT "
               "oid FROM pg_database WHERE datname=current_database()) AND NOT "
               "granted") == "1";
  }));
  EXPECT_EQ(
      query("SELECT pg_terminate_backend(" + std::to_string(a.locks->sessionPid()) + ")::text"),
      "true");
  waiter.join();
  a.waitIdle();

  core::Json run = a.getRun(id);
  EXPECT_EQ(run["run"]["status"], "aborted");
  EXPECT_EQ(RunRig::kinds(run),
            (std::vector<std::string>{"note:baseline", "note:inject", "note:revert"}));
  EXPECT_FALSE(run["injections"][0]["t_clear"].is_null());
  std::lock_guard lock(a.cluster.mu);
  EXPECT_EQ(a.cluster.deleted.size(), 1u);
}

}  // namespace
}  // namespace campaign
