// Pieces for tests that drive whole runs through the run endpoints: a run manager over a
// real measurement store, the fake of the metrics store's query API behind the real HTTP
// client, and in-memory fakes of the backends. Intervals are fixed settings the tests
// shorten, so the tests can move onto a replaceable clock without changing their shape.
#pragma once

#include "campaign/prometheus_fake.h"
#include "campaign/run_handlers.h"
#include "campaign/run_manager.h"
#include "campaign/slo_judge.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/timer_service.h"
#include "effectors/fake_backends.h"
#include "effectors/step_runner.h"
#include "http/client.h"
#include "http/router.h"
#include "metrics/registry.h"
#include "store/pg_store.h"
#include "store/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace campaign::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

struct Reply {
  int status = 0;
  core::Json body;
};

// One request through the routes in this process, as the server would hand it over, and its
// JSON answer (a streamed answer collected first). token, when not empty, goes in as a bearer
// token.
inline Reply callRoutes(const http::Router& router, const std::string& method,
                        const std::string& path, const std::string& body = "",
                        const std::string& token = "",
                        const core::Context& ctx = core::Context::background()) {
  http::Request req;
  req.ctx = ctx;
  req.method = method;
  req.path = path;
  req.target = path;
  req.body = body;
  req.remote_addr = "127.0.0.1:1";
  if (!token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  http::Response w;
  router.serve(req, w);
  EXPECT_TRUE(http::collectStream(w));
  Reply r;
  r.status = w.status;
  auto doc = core::parseJSON(w.body);
  EXPECT_TRUE(doc) << w.body;
  if (doc) {
    r.body = *doc;
  }
  return r;
}

// The run machinery over a store the test opened. Call start() once the settings are as the
// test wants them; the manager goes first when the fixture goes away.
class RunRig {
 public:
  explicit RunRig(store::Store& st, scenario::ScenarioMap scenario_map)
      : store(st), scenarios(std::move(scenario_map)) {
    settings.judge_every = milliseconds(100);
    settings.inject_timeout = seconds(5);
    settings.revert_timeout = seconds(5);
    settings.observe_max = seconds(5);
  }
  ~RunRig() { manager.reset(); }

  void start() {
    manager =
        std::make_unique<RunManager>(rt, settings, store, scenarios, steps, judge, gauge, locks);
    router = std::make_unique<http::Router>();
    registerRunRoutes(*router, *manager);
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const core::Context& ctx = core::Context::background()) {
    return callRoutes(*router, method, path, body, "", ctx);
  }

  std::string startRun(const std::string& body) {
    Reply r = call("POST", "/runs", body);
    EXPECT_EQ(r.status, 202) << r.body.dump();
    return r.body.value("run_id", "");
  }

  core::Json getRun(const std::string& id) {
    Reply r = call("GET", "/runs/" + id);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  // Waits until no run is active and the last one's end is recorded.
  void waitIdle(milliseconds limit = milliseconds(15000)) {
    ASSERT_TRUE(manager->waitIdle(limit)) << "run still going";
  }

  // Waits until cond holds on the active run's snapshot.
  template <class F>
  bool waitActive(F cond, milliseconds limit = milliseconds(10000)) {
    return waitFor(
        [&] {
          auto cur = manager->current();
          return cur && cond(*cur);
        },
        limit);
  }

  template <class F>
  static bool waitFor(F cond, milliseconds limit = milliseconds(10000)) {
    auto give_up = steady_clock::now() + limit;
    while (steady_clock::now() < give_up) {
      if (cond()) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return cond();
  }

  // The fault objects the cluster fake has applied so far.
  size_t applied() {
    std::lock_guard lock(cluster.mu);
    return cluster.applied.size();
  }

  // Event kinds of a run's detail, with ":<phase>" for notes and "!" for a note's error.
  static std::vector<std::string> kinds(const core::Json& run) {
    std::vector<std::string> out;
    if (run["events"].is_array()) {
      for (const auto& e : run["events"]) {
        std::string k = e["kind"].get<std::string>();
        if (e["payload"].contains("phase")) {
          k += ":" + e["payload"]["phase"].get<std::string>();
          if (e["payload"].contains("error")) {
            k += "!";
          }
        }
        out.push_back(k);
      }
    }
    return out;
  }

  // The test program's runtime, on the real clock.
  const core::Runtime& rt = testrt::shared().rt();
  store::Store& store;
  const scenario::ScenarioMap scenarios;
  PrometheusFake prom;
  SloJudge judge{testrt::httpClient(), prom.url()};
  effectors::FakeCommandRunner ssh;
  effectors::FakeClusterOps cluster;
  effectors::FakeComputeOps compute;
  effectors::StepRunner steps{effectors::StepSettings{}, ssh, cluster, compute};
  metrics::Gauge gauge{"harness_runs_active", "1 while a run is executing"};
  RunnerSettings settings;
  store::RunLocks* locks = nullptr;  // set before start() to hold runs in the database
  std::unique_ptr<RunManager> manager;
  std::unique_ptr<http::Router> router;
};

// A network-delay scenario: a chaos object applied and deleted again.
// A fresh test database in db with the measurement store over it in st and the scenarios
// stored; fails the calling test (wrap it in ASSERT_NO_FATAL_FAILURE) when any of it cannot
// be made.
inline void openFreshStore(std::unique_ptr<testdb::TestDatabase>& db,
                           std::unique_ptr<store::PgStore>& st,
                           const scenario::ScenarioMap& scenarios) {
  auto made = testdb::TestDatabase::create();
  ASSERT_TRUE(made) << made.error().message();
  db = std::move(*made);
  auto opened = store::newStore(core::Context::background(), db->dsn());
  ASSERT_TRUE(opened) << opened.error().message();
  st = std::move(*opened);
  ASSERT_TRUE(st->upsertScenarios(core::Context::background(), scenarios));
}

inline scenario::Scenario chaosScenario(const std::string& id) {
  scenario::Scenario sc;
  sc.id = id;
  sc.path = "checkout";
  sc.asset = "orders";
  sc.expected_layer = 1;
  sc.ground_truth_label = "network-latency";
  sc.ground_truth_action = "k8s.rollback";
  sc.inject = {.method = "chaos", .manifest = "kind: NetworkChaos\n"};
  sc.revert = {.method = "chaos_delete"};
  return sc;
}

}  // namespace campaign::testing
