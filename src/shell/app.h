// App: everything that lives as long as the process, built once at start-up and shared by
// every handler and task.
#pragma once

#include "alerts/alert_router.h"
#include "alerts/diagnosis_client.h"
#include "campaign/run_manager.h"
#include "campaign/slo_judge.h"
#include "clients/aws_sts.h"
#include "clients/gce_compute.h"
#include "clients/google_auth.h"
#include "clients/k8s_cluster_ops.h"
#include "clients/libssh_runner.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "effectors/step_runner.h"
#include "http/router.h"
#include "metricsquery/prometheus_client.h"
#include "metricsquery/range_query.h"
#include "platform/runtime.h"
#include "remediation/action_executor.h"
#include "remediation/remediation.h"
#include "scenario/scenario.h"
#include "shell/adapters.h"
#include "shell/config.h"
#include "shell/service_metrics.h"
#include "store/durable_store.h"
#include "store/pg_store.h"
#include "store/run_leases.h"
#include "store/run_locks.h"
#include "store/store.h"

#include <memory>
#include <string>
#include <string_view>

namespace shell {

class App {
 public:
  // Wires the subsystems over an opened store and the loaded scenarios, on rt: every
  // subsystem waits, reads time and runs work on its clock, timers and pool, and shares its
  // metrics registry and HTTP client. The App keeps rt until it goes.
  App(Config cfg, std::unique_ptr<platform::Runtime> rt, std::unique_ptr<store::PgStore> store,
      scenario::ScenarioMap scenarios);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& cfg() const { return cfg_; }
  const core::Runtime& runtime() const { return rt_->core(); }
  // Adds the service's own metrics to the runtime's registry; fails when one is there.
  [[nodiscard]] core::Status registerMetrics();
  store::Store& store() { return *store_; }
  const scenario::ScenarioMap& scen() const { return scen_; }
  campaign::RunManager& runs() { return *runs_; }
  alerts::AlertRouter& alertRouter() { return *alerts_; }
  // For a stop of the service: cuts the diagnosis calls short and waits, until `deadline`
  // on the steady clock, for their failures to be recorded. False when time ran out.
  bool stopAlerts(core::SteadyTime deadline);

  // Judges runs by objectives (checked against the query API first: an expression it refuses
  // fails, an unreachable API is only logged). Before routes() and before runs start.
  [[nodiscard]] core::Status useObjectives(campaign::Objectives objectives);

  // The route table, each route bound to this App, which must outlive the router.
  http::Router routes();

 private:
  const Config cfg_;
  // Before the subsystems, which keep references to it.
  const std::unique_ptr<platform::Runtime> rt_;
  const ServiceMetrics metrics_ = newServiceMetrics();
  // The executor of work that waits on other services for long (diagnosis calls,
  // escalations, runbook actions, auto-approvals): never the threads that answer requests or
  // fire timers. Before the subsystems that run tasks on it, so that it outlives them.
  core::TaskPool outbound_;
  std::unique_ptr<store::PgStore> store_;
  const scenario::ScenarioMap scen_;
  // The outside backends: metrics queries, cloud identity, Compute Engine, SSH and the
  // cluster. Each client reads its secrets anew at every call.
  metricsquery::PrometheusClient prom_;
  clients::GoogleAuth google_;
  clients::AwsSts sts_;
  clients::GceCompute compute_;
  clients::LibsshRunner ssh_;  // resolves instance references through compute_
  clients::K8sClusterOps cluster_;
  effectors::StepRunner steps_;
  campaign::SloJudge judge_;
  metricsquery::PromRangeQuery series_;  // the report pages' SLO series
  // The session that holds the executing run's locks in the measurement database, and the
  // runs' leases on the store's pool.
  std::unique_ptr<store::RunLocks> locks_;
  std::unique_ptr<store::RunLeases> leases_;
  // The write queue of a run's record over the store: the run's own writes, and the events of
  // alerts and remediation, so that a database outage does not lose them and a verdict waits
  // for them like for the run's own. Before its three writers, so that it outlives them; the
  // run manager, the last of them to go, closes it.
  store::DurableStore durable_;
  std::unique_ptr<campaign::RunManager> runs_;
  remediation::ActionExecutor executor_;
  RunbookActions runbook_{executor_};  // runbook entries other than "observe"
  std::unique_ptr<RunManagerRuns> active_run_;
  std::unique_ptr<alerts::HttpDiagnosisClient> ai_;
  // Reads the run manager; the judge reads its firing set.
  std::unique_ptr<alerts::AlertRouter> alerts_;
  // After runs_: it reads the active run through it, so it goes first.
  std::unique_ptr<remediation::Remediation> remediation_;
};

// The start-up routine: configuration, metrics, measurement database, scenarios, App,
// routes, then serving until the listener fails or a stop signal ends the process, while the
// runs left behind by an instance that is gone are recovered beside it (runs are refused with
// 503 until the first search for them is done, which is repeated every minute). Every
// failure before serving logs one line and ends the process with status 1; so does a
// listener failure. SIGTERM or SIGINT refuses new runs ("shutting down", 503), aborts the
// active run and gives it SHUTDOWN_GRACE_S to revert, clear and be recorded, then ends the
// process with status 0; a second signal ends it at once with status 1.
[[noreturn]] void runService();

}  // namespace shell
