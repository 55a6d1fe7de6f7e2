/*
 * Calls the route handlers directly with request and response objects, without a running server,
 * and checks status, headers and body. The handlers for scenarios and metrics take what they show
 * as an argument, so each test builds its own map or registry and nothing carries over to the
 * next.
 */
#include "shell/shell_routes.h"

#include "metrics/registry.h"
#include "shell/service_metrics.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(ShellRoutes, HealthzAnswersOkWithoutContentType) {
  http::Request req(testrt::background());
  http::Response w;
  handleHealthz(req, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok\n");
  // The server labels a body without a type as plain UTF-8 text.
  EXPECT_EQ(w.header("Content-Type"), "");
}

// Each id is both the map's key and the scenario's own id. The array must follow the ids' bytes,
// with "A" before "a", and not the order of insertion.
TEST(ShellRoutes, ScenariosAreSortedByIdBytes) {
  scenario::ScenarioMap scenarios;
  for (const char* id : {"b-1", "a-2", "A-3"}) {
    scenario::Scenario sc;
    sc.id = id;
    sc.inject.method = "none";
    sc.revert.method = "none";
    scenarios[id] = sc;
  }
  http::Response w;
  handleScenarios(scenarios, w);
  ASSERT_EQ(w.status, 200);
  auto body = core::parseJSON(w.body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 3u);
  EXPECT_EQ((*body)[0]["scenario_id"], "A-3");
  EXPECT_EQ((*body)[1]["scenario_id"], "a-2");
  EXPECT_EQ((*body)[2]["scenario_id"], "b-1");
}

// An empty map gives an empty array and not null, so a reader can loop over the answer without a
// special case.
TEST(ShellRoutes, NoScenariosIsAnEmptyArray) {
  http::Response w;
  handleScenarios({}, w);
  EXPECT_EQ(w.body, "[]\n");
}

TEST(ShellRoutes, ServiceMetricsRegisterOnceAndExpose) {
  metrics::Registry registry;
  const ServiceMetrics m = newServiceMetrics();
  ASSERT_TRUE(registerServiceMetrics(registry, m));
  EXPECT_FALSE(registerServiceMetrics(registry, m)) << "a second registration must fail";
  EXPECT_FALSE(registerServiceMetrics(registry, newServiceMetrics()))
      << "metrics of the same names must not register twice";
  // Set after the registration and still visible in the output, so the registry exposes the live
  // metric and not a copy of its first value.
  m.runs_active->set(1);
  http::Response w;
  handleMetrics(registry, w);
  EXPECT_EQ(w.header("Content-Type"), metrics::kTextContentType);
  EXPECT_NE(w.body.find("# HELP harness_runs_active 1 while a run is executing\n"),
            std::string::npos);
  EXPECT_NE(w.body.find("harness_runs_active 1\n"), std::string::npos);
  EXPECT_NE(w.body.find("harness_injections_unreverted 0\n"), std::string::npos);
  // A fault's series appears with its injection and reads 0 once it was reverted.
  EXPECT_EQ(w.body.find("harness_fault_active"), std::string::npos);
  // Label values are given as scenario, then method, but the text prints the labels sorted by
  // name. The psql series therefore precedes the ssh one, although it was set later.
  m.fault_active->set({"lab-demo-latency", "ssh"}, 1);
  m.fault_active->set({"lab-replica-replay-pause", "psql"}, 1);
  m.fault_active->set({"lab-replica-replay-pause", "psql"}, 0);
  handleMetrics(registry, w);
  EXPECT_NE(
      w.body.find("# TYPE harness_fault_active gauge\n"
                  "harness_fault_active{method=\"psql\",scenario=\"lab-replica-replay-pause\"} 0\n"
                  "harness_fault_active{method=\"ssh\",scenario=\"lab-demo-latency\"} 1\n"),
      std::string::npos)
      << w.body;
}

}  // namespace
}  // namespace shell
