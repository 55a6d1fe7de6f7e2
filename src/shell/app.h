// App: everything that lives as long as the process, built once at start-up and shared by
// every handler and task.
#pragma once

#include "campaign/run_manager.h"
#include "campaign/slo_judge.h"
#include "effectors/step_runner.h"
#include "effectors/unavailable_backends.h"
#include "http/router.h"
#include "report/range_query.h"
#include "scenario/scenario.h"
#include "shell/config.h"
#include "store/store.h"

#include <memory>

namespace shell {

class App {
 public:
  // Wires the subsystems over an opened store and the loaded scenarios.
  App(Config cfg, std::unique_ptr<store::Store> store, scenario::ScenarioMap scenarios);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& cfg() const { return cfg_; }
  store::Store& store() { return *store_; }
  const scenario::ScenarioMap& scen() const { return scen_; }
  campaign::RunManager& runs() { return *runs_; }

  // The route table, each route bound to this App, which must outlive the router.
  http::Router routes();

 private:
  const Config cfg_;
  std::unique_ptr<store::Store> store_;
  const scenario::ScenarioMap scen_;
  // Backends whose real implementations are not part of this build yet; steps that need
  // them fail with an error naming the missing backend.
  effectors::UnavailableCommandRunner ssh_;
  effectors::UnavailableClusterOps cluster_;
  effectors::UnavailableComputeOps compute_;
  effectors::StepRunner steps_;
  campaign::SloJudge judge_;
  report::PromRangeQuery series_;  // the report pages' SLO series
  std::unique_ptr<campaign::RunManager> runs_;
};

// The start-up routine: configuration, metrics, measurement database, scenarios, App,
// routes, then serving until the listener fails. Every failure before serving logs one line
// and ends the process with status 1; so does a listener failure.
[[noreturn]] void runService();

}  // namespace shell
