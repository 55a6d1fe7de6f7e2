// Pieces for tests that drive whole runs through the run endpoints: a run manager over a
// real measurement store, the fake of the metrics store's query API behind the real HTTP
// client, and in-memory fakes of the backends. The runs execute on the real clock or on a
// FakeClock that the test moves to the end of each sleep of the run.
#pragma once

#include "campaign/run_handlers.h"
#include "campaign/run_manager.h"
#include "campaign/slo_judge.h"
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
#include "store/durable_store.h"
#include "store/pg_store.h"
#include "support/store_fixture.h"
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
                        const core::Context& ctx = testrt::background()) {
  http::Request req(ctx);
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

// The clock a rig's runs execute on.
enum class RigClock {
  kReal,  // the test program's timer service and the real clock
  kFake,  // a FakeClock with a timer service of its own: the run's time moves when the test
          // moves it, so seconds of a run take no real time and its intervals are exact
};

// Real time a run may take to reach a state; generous for sanitizer builds on busy machines.
inline constexpr milliseconds kPatience(15000);

// The run machinery over a store the test opened. Call start() once the settings are as the
// test wants them; the manager goes first when the fixture goes away.
class RunRig {
 public:
  explicit RunRig(store::Store& st, scenario::ScenarioMap scenario_map,
                  RigClock kind = RigClock::kReal)
      // The tasks run on the test program's pool, whose threads outlive the test: a pool of
      // the test's own would end its threads (and their TLS clean-up in libcrypto) while the
      // process exits.
      : fake_timers(kind == RigClock::kFake
                        ? std::make_unique<core::TimerService>(testrt::shared().pool(), clock)
                        : nullptr),
        rt(fake_timers ? *fake_timers : testrt::shared().timers()),
        store(st),
        scenarios(std::move(scenario_map)) {
    settings.judge_every = milliseconds(100);
    settings.inject_timeout = seconds(5);
    settings.revert_timeout = seconds(5);
    settings.observe_max = seconds(5);
  }
  ~RunRig() { manager.reset(); }

  void start() {
    durable = std::make_unique<store::DurableStore>(
        store, rt, store::DurableOptions{.give_up_after = settings.write_retry_for});
    manager = std::make_unique<RunManager>(rt, settings, store, *durable, scenarios, steps, judge,
                                           gauge, locks, leases, &unreverted);
    router = std::make_unique<http::Router>();
    registerRunRoutes(*router, *manager);
    if (leases != nullptr) {
      // As the service does beside serving: starts wait for a first search for abandoned runs.
      auto first = manager->recoverAbandoned();
      EXPECT_TRUE(first) << first.error().message();
    }
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const core::Context& ctx = testrt::background(), const std::string& token = "") {
    return callRoutes(*router, method, path, body, token, ctx);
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

  // Fake clock only. Moves the clock to the end of the run's next sleep, once the run
  // sleeps, and returns that sleep's length.
  core::Duration finishNextSleep() {
    std::optional<core::SteadyTime> end = clock.nextSleep(kPatience);
    EXPECT_TRUE(end.has_value()) << "the run does not sleep";
    if (!end) {
      return core::Duration::zero();
    }
    const core::Duration d = *end - clock.now();
    clock.advanceTo(*end);
    return d;
  }

  // Fake clock only. Runs the active run to its end on simulated time: whenever it sleeps
  // (baseline, evaluation interval, a step's wait, cooldown), moves the clock to the end of
  // that sleep. Returns the lengths of the sleeps, in order.
  std::vector<core::Duration> runToEnd(const std::string& id) {
    std::vector<core::Duration> sleeps;
    const auto give_up = steady_clock::now() + kPatience;
    while (manager->current() && steady_clock::now() < give_up) {
      if (auto end = clock.nextSleep(milliseconds(5))) {
        sleeps.push_back(*end - clock.now());
        clock.advanceTo(*end);
      }
    }
    waitEnded(id);
    return sleeps;
  }

  // Waits until no run is active and the run's end is recorded, without moving the clock.
  void waitEnded(const std::string& id) {
    waitIdle(kPatience);
    EXPECT_TRUE(
        fakes::waitUntil([&] { return getRun(id)["run"]["status"] != "running"; }, kPatience))
        << "the end of " << id << " is not recorded";
  }

  static core::Duration total(const std::vector<core::Duration>& sleeps) {
    core::Duration sum{0};
    for (core::Duration d : sleeps) {
      sum += d;
    }
    return sum;
  }

  // Waits until cond holds on the active run's snapshot.
  template <class F>
  bool waitActive(F cond, milliseconds limit = kPatience) {
    return fakes::waitUntil(
        [&] {
          auto cur = manager->current();
          return cur && cond(*cur);
        },
        limit);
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

  // Moves only when the test moves it, and only the runs of a fake-clock rig see it.
  core::FakeClock clock;
  std::unique_ptr<core::TimerService> fake_timers;  // null on the real clock
  // What the runs execute on: the test program's timer service and pool on the real clock,
  // or the fake clock's timers on the test program's pool.
  const core::Runtime rt;
  store::Store& store;
  const scenario::ScenarioMap scenarios;
  PrometheusFake prom;
  SloJudge judge{testrt::httpClient(), prom.url()};
  effectors::FakeCommandRunner ssh;
  effectors::FakeClusterOps cluster;
  effectors::FakeComputeOps compute;
  effectors::StepRunner steps{rt, effectors::StepSettings{}, ssh, cluster, compute};
  metrics::Gauge gauge{"harness_runs_active", "1 while a run is executing"};
  RunnerSettings settings;
  store::RunLocks* locks = nullptr;  // set before start() to hold runs in the database
  // Set before start() to put runs under leases (and recover abandoned ones).
  store::RunLeases* leases = nullptr;
  metrics::Gauge unreverted{"harness_injections_unreverted", "injections not reverted"};
  // The run's write queue, as the application makes it: before the manager, which closes it.
  std::unique_ptr<store::DurableStore> durable;
  std::unique_ptr<RunManager> manager;
  std::unique_ptr<http::Router> router;
};

// A network-delay scenario: a chaos object applied and deleted again.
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
