#include "shell/app.h"

#include "campaign/run_handlers.h"
#include "core/context.h"
#include "core/log.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "http/client.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "shell/service_metrics.h"
#include "shell/shell_routes.h"
#include "store/pg_store.h"

namespace shell {
namespace {

campaign::RunnerSettings runnerSettings(const Config& cfg) {
  campaign::RunnerSettings s;
  s.observe_max = cfg.ObserveMax;
  s.judge_every = cfg.JudgeEvery;
  s.runs_token_file = cfg.RunsTokenFile;
  return s;
}

alerts::AlertRouterSettings alertSettings(const Config& cfg) {
  alerts::AlertRouterSettings s;
  s.dedupe_s = cfg.AlertDedupeS;
  s.webhook_token_file = cfg.WebhookTokenFile;
  return s;
}

effectors::StepSettings stepSettings(const Config& cfg) {
  effectors::StepSettings s;
  s.db_password_file = cfg.DBPassFile;
  s.db_ssl_root_cert = cfg.DBSSLRootCert;
  return s;
}

}  // namespace

App::App(Config cfg, std::unique_ptr<store::Store> store, scenario::ScenarioMap scenarios)
    : cfg_(std::move(cfg)),
      store_(std::move(store)),
      scen_(std::move(scenarios)),
      steps_(stepSettings(cfg_), ssh_, cluster_, compute_),
      judge_(http::defaultHttpClient(), cfg_.MimirURL),
      runs_(std::make_unique<campaign::RunManager>(runnerSettings(cfg_), *store_, scen_, steps_,
                                                   judge_, *serviceMetrics().runs_active)),
      active_run_(std::make_unique<alerts::RunManagerRuns>(*runs_)),
      ai_(std::make_unique<alerts::HttpDiagnosisClient>(http::defaultHttpClient(),
                                                        cfg_.AIDiagnoseURL)),
      alerts_(std::make_unique<alerts::AlertRouter>(
          alertSettings(cfg_), *store_, scen_, *active_run_, *ai_, nullptr,
          *serviceMetrics().alerts, core::TimerService::global(), core::TaskPool::global())) {
  judge_.setFiringSource(alerts_.get());
}

http::Router App::routes() {
  http::Router r;
  r.handle("GET", "/healthz", handleHealthz);
  r.handle("GET", "/metrics", [](const http::Request&, http::Response& w) {
    handleMetrics(metrics::Registry::global(), w);
  });
  r.handle("GET", "/scenarios",
           [this](const http::Request&, http::Response& w) { handleScenarios(scen_, w); });
  campaign::registerRunRoutes(r, *runs_);
  // The webhook reads cut bodies itself, to answer them as undecodable payloads.
  r.handle(
      "POST", "/hooks/alert",
      [this](const http::Request& req, http::Response& w) { alerts_->handleWebhook(req, w); },
      http::RouteOptions{.accepts_cut_body = true});
  return r;
}

void runService() {
  // Log lines carry the date and time prefix from the first line on (core::logf).
  Config cfg = loadConfig();

  if (auto st = registerServiceMetrics(metrics::Registry::global()); !st) {
    core::fatal(st.error().message());
  }

  auto store = store::NewStore(core::Context::background(), cfg.MeasureDSN);
  if (!store) {
    core::fatal("measure db: " + store.error().message());
  }

  auto scenarios = scenario::LoadScenarios(cfg.ScenarioDir);
  if (!scenarios) {
    core::fatal("scenarios: " + scenarios.error().message());
  }
  if (auto st = (*store)->UpsertScenarios(core::Context::background(), *scenarios); !st) {
    core::fatal("scenarios upsert: " + st.error().message());
  }

  size_t count = scenarios->size();
  // The App lives until the process ends; nothing is freed before.
  auto* app = new App(cfg, std::move(*store), std::move(*scenarios));

  core::logf("harness runner up: {} scenarios, alb={}, k8s={}", count, cfg.ALBDNS, cfg.K8sAPI);
  if (cfg.RunsTokenFile.empty()) {
    core::logf("RUNS_TOKEN_FILE is not set: starting, finishing and aborting runs need no token");
  }
  if (cfg.WebhookTokenFile.empty()) {
    core::logf("WEBHOOK_TOKEN_FILE is not set: POST /hooks/alert accepts alerts from anyone");
  }

  auto* router = new http::Router(app->routes());
  http::Server server(http::logging(router->handler()));
  core::Status st = server.listen(cfg.Addr);
  if (st) {
    st = server.serve();
  }
  core::fatal(st ? std::string("http server stopped") : st.error().message());
}

}  // namespace shell
