#include "shell/app.h"

#include "campaign/run_handlers.h"
#include "core/context.h"
#include "core/log.h"
#include "http/client.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "report/report_handlers.h"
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
      series_(http::defaultHttpClient(), cfg_.MimirURL),
      runs_(std::make_unique<campaign::RunManager>(runnerSettings(cfg_), *store_, scen_, steps_,
                                                   judge_, *serviceMetrics().runs_active)) {}

http::Router App::routes() {
  http::Router r;
  r.handle("GET", "/healthz", handleHealthz);
  r.handle("GET", "/metrics", [](const http::Request&, http::Response& w) {
    handleMetrics(metrics::Registry::global(), w);
  });
  r.handle("GET", "/scenarios",
           [this](const http::Request&, http::Response& w) { handleScenarios(scen_, w); });
  campaign::registerRunRoutes(r, *runs_);
  std::vector<report::SloSeries> slos;
  for (const auto& q : campaign::objectiveQueries()) {
    slos.push_back({q.name, q.expr, q.threshold});
  }
  report::registerReportRoutes(r, *store_, series_, std::move(slos));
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

  auto* router = new http::Router(app->routes());
  http::Server server(http::logging(router->handler()));
  core::Status st = server.listen(cfg.Addr);
  if (st) {
    st = server.serve();
  }
  core::fatal(st ? std::string("http server stopped") : st.error().message());
}

}  // namespace shell
