#include "shell/app.h"

#include "campaign/run_active_metric.h"
#include "campaign/run_handlers.h"
#include "core/context.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "remediation/approvals_handlers.h"
#include "remediation/remediation_handlers.h"
#include "report/export_handlers.h"
#include "report/report_handlers.h"
#include "shell/selfcheck.h"
#include "shell/service_metrics.h"
#include "shell/shell_routes.h"
#include "store/pg_store.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace shell {
namespace {

// SIGTERM and SIGINT, which the signal thread takes with sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string activeRunID(App& app) {
  auto run = app.runs().current();
  return run ? run->run_id : std::string();
}

// The App once start-up has built it; the signal thread reads it.
std::atomic<App*> g_app{nullptr};

// The first stop signal refuses new runs, aborts the active run and waits up to the grace
// for it to revert, clear and be recorded, then ends the process with status 0; before the
// App exists there is nothing to wait for. A second signal ends the process at once with
// status 1.
void watchStopSignals() {
  std::thread([] {
    const sigset_t set = stopSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) {
      return;
    }
    App* app = g_app.load();
    if (app == nullptr) {
      core::logf("received SIG{} during start-up: exiting", sigabbrev_np(sig));
      std::_Exit(0);
    }
    const int64_t grace = std::max<int64_t>(app->cfg().shutdown_grace_s, 0);
    core::logf(
        "received SIG{}: shutting down: refusing new runs, aborting the active run, waiting up "
        "to {} s",
        sigabbrev_np(sig), grace);
    const core::SteadyTime deadline = app->runtime().clock().now() + core::secondsDuration(grace);
    app->runs().shutdown();
    std::thread([app, grace, deadline] {
      if (!app->stopAlerts(deadline)) {
        core::logf("diagnosis calls cut short by the stop could not all be recorded");
      }
      if (app->runs().waitIdle(
              std::max(deadline - app->runtime().clock().now(), core::Duration(0)))) {
        core::logf("harness runner stopped");
      } else {
        core::logf("run {} did not end within the {} s grace and could not be recorded as ended",
                   activeRunID(*app), grace);
      }
      std::_Exit(0);
    }).detach();
    if (sigwait(&set, &sig) == 0) {
      const std::string id = activeRunID(*app);
      if (id.empty()) {
        core::logf("received SIG{} again: exiting now", sigabbrev_np(sig));
      } else {
        core::logf("received SIG{} again: exiting now; run {} could not be recorded as ended",
                   sigabbrev_np(sig), id);
      }
      std::_Exit(1);
    }
  }).detach();
}

campaign::RunnerSettings runnerSettings(const Config& cfg) {
  campaign::RunnerSettings s;
  s.observe_max = cfg.observe_max;
  s.judge_every = cfg.judge_every;
  s.runs_token_file = cfg.runs_token_file;
  s.human_token_file = cfg.human_token_file;
  s.write_retry_for = core::secondsDuration(std::max<int64_t>(cfg.measure_write_retry_s, 0));
  return s;
}

// Most outbound calls (diagnoses, escalations, runbook actions) waiting on other services at
// once; more wait in the executor's queue.
constexpr size_t kOutboundThreads = 64;

alerts::AlertRouterSettings alertSettings(const Config& cfg) {
  alerts::AlertRouterSettings s;
  s.dedupe_s = cfg.alert_dedupe_s;
  s.webhook_token_file = cfg.webhook_token_file;
  return s;
}

effectors::StepSettings stepSettings(const Config& cfg) {
  effectors::StepSettings s;
  s.db_password_file = cfg.db_pass_file;
  s.db_ssl_root_cert = cfg.dbssl_root_cert;
  return s;
}

clients::GoogleAuthSettings googleSettings(const Config& cfg) {
  clients::GoogleAuthSettings s;
  s.metadata_host = cfg.gce_metadata_host;
  s.credentials_file = cfg.google_cred_file;
  return s;
}

clients::ComputeSettings computeSettings(const Config& cfg) {
  clients::ComputeSettings s;
  s.project = cfg.gcp_project;
  s.api_base = cfg.gcp_compute_url;
  s.mig_region = [] { return core::env("GCP_REGION", "asia-northeast1"); };
  return s;
}

clients::SshSettings sshSettings(const Config& cfg) {
  clients::SshSettings s;
  s.user = cfg.ssh_user;
  s.key_file = cfg.ssh_key_file;
  s.known_hosts_file = core::env("SSH_KNOWN_HOSTS_FILE", "");
  return s;
}

clients::K8sSettings k8sSettings(const Config& cfg) {
  return {.api_url = cfg.k8s_api, .token_file = cfg.k8s_token_file, .ca_file = cfg.k8s_ca_file};
}

}  // namespace

App::App(Config cfg, std::unique_ptr<platform::Runtime> rt, std::unique_ptr<store::PgStore> store,
         scenario::ScenarioMap scenarios)
    : cfg_(std::move(cfg)),
      rt_(std::move(rt)),
      outbound_(std::chrono::seconds(30), kOutboundThreads),
      store_(std::move(store)),
      scen_(std::move(scenarios)),
      prom_(rt_->http(), cfg_.mimir_url),
      google_(rt_->http(), googleSettings(cfg_), rt_->core().clock()),
      sts_(
          rt_->http(), google_,
          {.role_arn = cfg_.aws_role_arn, .region = cfg_.aws_region, .endpoint = cfg_.sts_endpoint},
          rt_->core().clock()),
      compute_(rt_->http(), google_, prom_, computeSettings(cfg_),
               [this] {
                 // Busy marks belong to the scenario the active run executes.
                 auto run = runs_ ? runs_->current() : std::nullopt;
                 return run && !run->scenario_id.empty() ? run->run_id + "/" + run->scenario_id
                                                         : std::string();
               }),
      ssh_(sshSettings(cfg_), compute_),
      cluster_(rt_->http(), k8sSettings(cfg_), rt_->core().clock()),
      steps_(rt_->core(), stepSettings(cfg_), ssh_, cluster_, compute_),
      judge_(prom_),
      series_(rt_->http(), cfg_.mimir_url),
      locks_(std::make_unique<store::RunLocks>(rt_->core(), cfg_.measure_dsn)),
      leases_(std::make_unique<store::RunLeases>(store_->pool(), runnerSettings(cfg_).lease_ttl)),
      durable_(*store_, rt_->core(),
               store::DurableOptions{.give_up_after = runnerSettings(cfg_).write_retry_for}),
      runs_(std::make_unique<campaign::RunManager>(
          rt_->core(), runnerSettings(cfg_), *store_, durable_, scen_, steps_, judge_,
          *metrics_.runs_active, locks_.get(), leases_.get(),
          metrics_.injections_unreverted.get())),
      executor_(rt_->core(), cluster_, compute_, stepSettings(cfg_)),
      active_run_(std::make_unique<RunManagerRuns>(*runs_)),
      ai_(std::make_unique<alerts::HttpDiagnosisClient>(rt_->http(), cfg_.ai_diagnose_url)),
      alerts_(std::make_unique<alerts::AlertRouter>(
          // Its events join the run's write queue: an outage does not lose them, and a
          // verdict waits for them like for the run's own.
          alertSettings(cfg_), durable_, scen_, *active_run_, *ai_, &runbook_, *metrics_.alerts,
          rt_->core(), outbound_)),
      remediation_(std::make_unique<remediation::Remediation>(
          remediation::Settings{.human_token_file = cfg_.human_token_file,
                                .agent_token_file = cfg_.agent_token_file},
          // Its events join the run's write queue, so an outage does not lose them.
          durable_, executor_, *metrics_.actions, [this] { return runs_->current(); }, rt_->core(),
          &outbound_)) {
  judge_.setFiringSource(alerts_.get());
  // checkConfig refused a window that does not parse before the service was built.
  judge_.setRangeSource(&series_, restoreWindow(cfg_).value_or(campaign::kDefaultRestoreWindow));
  // No auto-approval acts for a run or scenario that has ended or is being stopped.
  runs_->onFault([this](const scenario::Scenario& sc, bool live) {
    metrics_.fault_active->set({sc.id, sc.inject.method}, live ? 1 : 0);
  });
  runs_->onEnd(
      [this](const std::string& run_id, const std::string& scenario_id, const std::string& why) {
        remediation_->endAutoApprovals(run_id, scenario_id, why);
      });
}

App::~App() = default;

core::Status App::useObjectives(campaign::Objectives objectives) {
  RETURN_IF_ERROR(campaign::checkRecoveryObjectives(objectives, scen_));
  RETURN_IF_ERROR(
      campaign::checkExpressions(rt_->core().background(), prom_, objectives,
                                 restoreWindow(cfg_).value_or(campaign::kDefaultRestoreWindow)));
  compute_.setBusyQuery(objectives.busy_instance_query);
  judge_.setObjectives(std::move(objectives));
  return {};
}

bool App::stopAlerts(core::SteadyTime deadline) {
  alerts_->shutdown();
  const auto left = [this, deadline] {
    return std::max(deadline - rt_->core().clock().now(), core::Duration(0));
  };
  if (!alerts_->waitIdle(left())) {
    return false;
  }
  return durable_.flush(rt_->core().background().withTimeout(left()));
}

core::Status App::registerMetrics() {
  RETURN_IF_ERROR(registerServiceMetrics(rt_->metrics(), metrics_));
  RETURN_IF_ERROR(rt_->metrics().add(alerts_->skippedDiagnoses()));
  // Read when scraped; the manager outlives the registry's use.
  return rt_->metrics().add(
      std::make_shared<campaign::RunActiveMetric>([this] { return runs_->current(); }));
}

http::Router App::routes() {
  http::Router r;
  r.handle("GET", "/healthz", handleHealthz, {.unlogged = true});
  r.handle("GET", "/metrics",
           [this](const http::Request&, http::Response& w) { handleMetrics(rt_->metrics(), w); },
           {.unlogged = true});
  r.handle("GET", "/scenarios",
           [this](const http::Request&, http::Response& w) { handleScenarios(scen_, w); });
  r.handle("GET", "/selfcheck", [this](const http::Request& req, http::Response& w) {
    handleSelfcheck(req, w,
                    {.ping_db = [this](const core::Context& ctx) { return store_->ping(ctx); },
                     .cluster = cluster_,
                     .sts = sts_,
                     .compute = compute_,
                     .metrics = prom_,
                     .client = rt_->http(),
                     .rt = rt_->core(),
                     .alb_dns = cfg_.albdns,
                     .probe_query = judge_.objectives().selfcheck_probe,
                     .unreverted = [this](const core::Context& ctx) -> core::Result<core::Json> {
                       store::List<store::OpenInjection> open = runs_->unrevertedInjections(ctx);
                       if (!open.ok()) {
                         return std::unexpected(std::move(*open.err));
                       }
                       core::Json list = core::Json::array();
                       for (const store::OpenInjection& i : open.rows) {
                         list.push_back(store::toJSON(i));
                       }
                       return list;
                     }});
  });
  campaign::registerRunRoutes(r, *runs_);
  remediation::registerRemediationRoutes(r, *remediation_);
  // The webhook reads cut bodies itself, to answer them as undecodable payloads.
  r.handle(
      "POST", "/hooks/alert",
      [this](const http::Request& req, http::Response& w) { alerts_->handleWebhook(req, w); },
      http::RouteOptions{.accepts_cut_body = true});
  std::vector<report::SloSeries> slos = objectiveCharts(judge_.objectives());
  report::ExpectedLayers expected;
  for (const auto& [id, sc] : scen_) {
    expected.emplace(id, sc.expected_layer);
  }
  report::registerReportRoutes(r, *store_, series_, std::move(slos), rt_->core(),
                               std::move(expected));
  report::registerExportRoutes(r, *store_, remediation_->settings().human_token_file);
  remediation::registerApprovalRoutes(r, *store_, *remediation_,
                                      remediation_->settings().human_token_file);
  return r;
}

void runService() {
  // Before any thread starts, so that every thread inherits the mask and only the signal
  // thread takes the stop signals.
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  watchStopSignals();

  // Log lines carry the date and time prefix from the first line on (core::logf).
  Config cfg = loadConfig();
  if (auto st = checkConfig(cfg); !st) {
    core::fatal(st.error().message());
  }
  // The process's runtime; the App keeps it, and the App lives until the process ends.
  auto rt = std::make_unique<platform::Runtime>(static_cast<size_t>(cfg.max_threads));
  const core::Runtime& core_rt = rt->core();

  auto objectives = campaign::loadObjectives(cfg.objectives_file);
  if (!objectives) {
    core::fatal("objectives: " + objectives.error().message());
  }

  auto store = store::newStore(core_rt, core_rt.background(), cfg.measure_dsn);
  if (!store) {
    core::fatal("measure db: " + store.error().message());
  }

  auto scenarios = scenario::loadScenarios(cfg.scenario_dir);
  if (!scenarios) {
    core::fatal("scenarios: " + scenarios.error().message());
  }
  if (auto st = (*store)->upsertScenarios(core_rt.background(), *scenarios); !st) {
    core::fatal("scenarios upsert: " + st.error().message());
  }

  size_t count = scenarios->size();
  // The App lives until the process ends; nothing is freed before.
  auto* app = new App(cfg, std::move(rt), std::move(*store), std::move(*scenarios));
  if (auto st = app->registerMetrics(); !st) {
    core::fatal(st.error().message());
  }
  if (auto st = app->useObjectives(std::move(*objectives)); !st) {
    core::fatal("objectives: " + st.error().message());
  }
  g_app.store(app);

  auto* router = new http::Router(app->routes());
  http::Server server(http::logging(*router), app->runtime());
  // Listening before the start-up lines, so that a listener failure is the only line of a
  // failed start.
  if (auto listening = server.listen(cfg.addr); !listening) {
    core::fatal(listening.error().message());
  }

  // Beside serving, never before it: faults that an instance that is gone left behind are
  // reverted by a first pass at once (runs are refused until it is done), and a surviving
  // instance keeps looking for them.
  app->runs().recoverPeriodically();

  core::logf("harness runner up: {} scenarios, alb={}, k8s={}", count, cfg.albdns, cfg.k8s_api);
  if (cfg.runs_token_file.empty()) {
    core::logf("RUNS_TOKEN_FILE is not set: starting, finishing and aborting runs need no token");
  }
  if (cfg.agent_token_file.empty()) {
    core::logf("AGENT_TOKEN_FILE is not set: proposals need no token");
  }
  if (cfg.webhook_token_file.empty()) {
    core::logf("WEBHOOK_TOKEN_FILE is not set: POST /hooks/alert accepts alerts from anyone");
  }

  core::Status st = server.serve();
  core::fatal(st ? std::string("http server stopped") : st.error().message());
}

}  // namespace shell
