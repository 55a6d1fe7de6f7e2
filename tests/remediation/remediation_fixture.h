// A Remediation over the real measurement store on a fresh test database (its events through
// the durable write queue, as the application wires it), in-memory fakes
// of the cluster and compute backends, a run snapshot the test sets, and its routes, which
// the tests call through the router as the server would. The service runs on a FakeClock:
// an auto-approval falls due when the test moves clock_ past its delay.
//
//   class MyTest : public RemediationFixture {};
//   TEST_F(MyTest, X) {
//     setRun("run-1", "Net-Delay", milliseconds(50));   // optional: an active run
//     Reply r = call("POST", "/proposals", R"({"action_id":"k8s.scale","target":{"replicas":1}})");
//     clock_.advance(milliseconds(50));                  // its auto-approval falls due
//     ... events("run-1") ...
//   }
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "fakes/fake_backends.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "http/router.h"
#include "metrics/registry.h"
#include "remediation/remediation.h"
#include "remediation/remediation_handlers.h"
#include "store/durable_store.h"
#include "store/pg_store.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace remediation {

inline constexpr const char* kHumanToken = "human-secret-0123456789";
inline constexpr const char* kAgentToken = "agent-secret-9876543210";

struct HttpReply {
  int status = 0;
  core::Json body;
  std::string www_authenticate;
};

class RemediationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    openStore(db_->dsn());
    ASSERT_TRUE(store_->createRun(testrt::background(), "run-1", "c", std::nullopt, "", "", "",
                                  std::nullopt));
    ASSERT_TRUE(store_->createRun(testrt::background(), "run-2", "c", std::nullopt, "", "", "",
                                  std::nullopt));
    dir_ = std::filesystem::temp_directory_path() /
           ("remediation-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    writeFile("human-token", std::string(kHumanToken) + "\n");
    settings_.human_token_file = (dir_ / "human-token").string();
    start();
  }

  void TearDown() override {
    rem_.reset();  // drops pending auto-approvals and waits for running ones
    router_.reset();
    if (durable_) {
      // What the test wrote lands before the queue goes (which would give it up).
      EXPECT_TRUE(durable_->flush(testrt::shared().timeout(std::chrono::seconds(60))));
    }
    durable_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The store of the database at dsn and the write queue in front of it.
  void openStore(const std::string& dsn) {
    auto st = store::newStore(testrt::shared().rt(), testrt::background(), dsn);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    durable_ = std::make_unique<store::DurableStore>(
        *store_, real_rt_,
        store::DurableOptions{.give_up_after = std::chrono::seconds(60),
                              .first_backoff = std::chrono::milliseconds(20),
                              .max_backoff = std::chrono::milliseconds(200)});
  }

  // (Re)builds the service and its routes with the current settings.
  void start() {
    router_.reset();
    rem_.reset();
    rem_ = std::make_unique<Remediation>(
        settings_, *durable_, executor_, actions_, [this] { return run(); }, rt_);
    router_ = std::make_unique<http::Router>();
    registerRemediationRoutes(*router_, *rem_);
  }

  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  }

  // The active run that the service sees; none by default.
  void setRun(const std::string& run_id, const std::string& scenario_id,
              core::Duration auto_after = core::Duration::zero()) {
    campaign::ActiveRun a;
    a.run_id = run_id;
    a.scenario_id = scenario_id;
    a.auto_approve_after = auto_after;
    std::lock_guard lock(run_mu_);
    run_ = a;
  }
  void clearRun() {
    std::lock_guard lock(run_mu_);
    run_.reset();
  }
  std::optional<campaign::ActiveRun> run() {
    std::lock_guard lock(run_mu_);
    return run_;
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& bearer = "") {
    http::Request req(testrt::background());
    req.method = method;
    req.path = path;
    req.target = path;
    req.body = body;
    req.remote_addr = "127.0.0.1:1";
    if (!bearer.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + bearer);
    }
    req.ctx = testrt::shared().background();  // as the server's requests are
    http::Response w;
    router_->serve(req, w);
    EXPECT_TRUE(http::collectStream(w));
    HttpReply r;
    r.status = w.status;
    r.www_authenticate = w.header("WWW-Authenticate");
    auto doc = core::parseJSON(w.body);
    EXPECT_TRUE(doc) << w.body;
    if (doc) {
      r.body = *doc;
    }
    return r;
  }

  // Posts a proposal and returns its token.
  std::string propose(const std::string& body, const std::string& bearer = "") {
    HttpReply r = call("POST", "/proposals", body, bearer);
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body.value("token", "");
  }

  HttpReply approve(const std::string& token, const std::string& body = "") {
    return call("POST", "/proposals/" + token + "/approve", body, kHumanToken);
  }
  HttpReply reject(const std::string& token, const std::string& body = "") {
    return call("POST", "/proposals/" + token + "/reject", body, kHumanToken);
  }
  HttpReply execute(const std::string& action_id, const std::string& token,
                    const std::string& extra = R"("target":{"deployment":"orders","replicas":2})") {
    core::Json b = core::parseJSON("{" + extra + "}").value();
    b["action_id"] = action_id;
    b["token"] = token;
    return call("POST", "/actions/execute", core::toJSON(b));
  }

  // The events of a run, in order.
  std::vector<store::EventRow> events(const std::string& run_id) {
    // Through the queue, which first waits for the writes queued before.
    auto list = durable_->events(testrt::background(), run_id, "");
    EXPECT_TRUE(list.ok()) << list.err->message();
    return list.rows;
  }
  // Every event of the database, in order (also those without a run).
  std::vector<store::EventRow> allEvents() {
    std::vector<store::EventRow> out;
    EXPECT_TRUE(durable_->flush(testrt::background()));
    auto conn = db_->connect();
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) {
      return out;
    }
    auto res = conn->exec(testrt::shared().timeout(std::chrono::seconds(30)),
                          "SELECT id, kind, actor, payload::text, COALESCE(run_id, ''), "
                          "COALESCE(scenario_id, '') FROM events ORDER BY id");
    EXPECT_TRUE(res) << res.error().message();
    if (!res) {
      return out;
    }
    for (int i = 0; i < res->rows(); ++i) {
      store::EventRow e;
      e.id = res->row(i).get<int64_t>(0).value();
      e.kind = res->row(i).get<std::string>(1).value();
      e.actor = res->row(i).get<std::string>(2).value();
      e.payload = res->row(i).get<std::string>(3).value();
      std::string run_id = res->row(i).get<std::string>(4).value();
      std::string scenario_id = res->row(i).get<std::string>(5).value();
      if (!run_id.empty()) {
        e.run_id = run_id;
      }
      if (!scenario_id.empty()) {
        e.scenario_id = scenario_id;
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  static size_t count(const std::vector<store::EventRow>& evs, const std::string& kind,
                      const std::string& actor = "") {
    size_t n = 0;
    for (const auto& e : evs) {
      n += e.kind == kind && (actor.empty() || e.actor == actor) ? 1 : 0;
    }
    return n;
  }

  store::ProposalRow row(const std::string& token) {
    auto r = store_->getProposal(testrt::background(), token);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(store::ProposalRow{});
  }

  double counter(const std::string& action_id, const std::string& actor,
                 const std::string& result) {
    return actions_.value({action_id, actor, result});
  }

  // The service's runtime, on a clock that moves only when the test moves it.
  core::FakeClock clock_;
  testrt::TestRuntime fake_rt_{clock_};
  const core::Runtime& rt_ = fake_rt_.rt();
  core::TimerService& timers_ = fake_rt_.timers();
  // The write queue's: the waits between its retries are the real time a database outage
  // takes.
  const core::Runtime& real_rt_ = testrt::shared().rt();
  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  std::unique_ptr<store::DurableStore> durable_;
  std::filesystem::path dir_;
  effectors::FakeClusterOps cluster_;
  effectors::FakeComputeOps compute_;
  ActionExecutor executor_{testrt::shared().rt(), cluster_, compute_, effectors::StepSettings{}};
  metrics::CounterFamily actions_{
      "harness_actions_total", "actions", {"action_id", "actor", "result"}};
  Settings settings_;
  std::mutex run_mu_;
  std::optional<campaign::ActiveRun> run_;  // guarded by run_mu_
  std::unique_ptr<Remediation> rem_;
  std::unique_ptr<http::Router> router_;
};

}  // namespace remediation
