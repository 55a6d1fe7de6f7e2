// The lab's demo application: two read routes served from a PostgreSQL replica, with the
// request metrics the harness's service-level objectives read, and fault switches that a
// shell command on the "virtual machine" can set.
//
//   DEMO_ADDR         listen address, the stand-in load balancer (default 127.0.0.40:8081)
//   DEMO_REPLICA_DSN  connection URL of the replica the routes read from
//   DEMO_PRIMARY_DSN  connection URL of the primary; a heartbeat row is written there every
//                     second so that the replica's lag shows when its replay stops
//   DEMO_MAX_LAG_S    replica lag beyond which the routes answer 503 (default 5)
//
// Routes: GET /api/orders, GET /api/price, GET /metrics, GET /healthz, and
// POST /fault/latency?ms=N&for_s=S, which adds N milliseconds to every answer for S seconds
// (ms=0 clears it).
#include "core/context.h"
#include "core/env.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/timer_service.h"
#include "histogram.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "pg/pool.h"
#include "platform/runtime.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Demo {
  platform::Runtime rt;
  std::unique_ptr<pg::Pool> replica;
  std::unique_ptr<pg::Pool> primary;
  double max_lag_s = 5;
  std::atomic<double> lag_s{0};
  std::atomic<int64_t> latency_ms{0};
  std::atomic<int64_t> latency_until_ns{0};  // steady clock
  metrics::Registry registry;
  std::shared_ptr<lab::Histogram> duration = std::make_shared<lab::Histogram>(
      "demo_http_request_duration_seconds", "Request latency by route", "route",
      std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  std::shared_ptr<metrics::CounterFamily> requests = std::make_shared<metrics::CounterFamily>(
      "demo_http_requests_total", "Requests by route and status",
      std::vector<std::string>{"route", "status"});
  std::shared_ptr<metrics::Gauge> lag_gauge =
      std::make_shared<metrics::Gauge>("demo_replica_lag_seconds", "Replay lag of the replica");
};

int64_t queryInt(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      int64_t v = 0;
      auto s = pair.substr(key.size() + 1);
      std::from_chars(s.data(), s.data() + s.size(), v);
      return v;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    pos = amp + 1;
  }
  return 0;
}

// Every second: a heartbeat on the primary, then the replica's replay lag. The lag is the
// age of the last replayed transaction while WAL is waiting to be replayed, else zero.
void watchReplica(Demo& d) {
  const core::Context& ctx = d.rt.core().background();
  (void)d.primary->execSimple(
      ctx, "CREATE TABLE IF NOT EXISTS demo_heartbeat (id int PRIMARY KEY, at timestamptz)");
  for (;;) {
    auto beat = ctx.withTimeout(std::chrono::seconds(2));
    if (auto st = d.primary->execSimple(beat,
                                        "INSERT INTO demo_heartbeat VALUES (1, now()) "
                                        "ON CONFLICT (id) DO UPDATE SET at = excluded.at");
        !st) {
      core::logf("demo: heartbeat: {}", st.error().message());
    }
    auto probe = ctx.withTimeout(std::chrono::seconds(2));
    auto r = d.replica->exec(
        probe,
        "SELECT CASE WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0 "
        "ELSE COALESCE(EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp()), 0) "
        "END::float8");
    if (r && r->rows() == 1) {
      if (auto v = r->row(0).get<double>(0)) {
        d.lag_s = *v;
        d.lag_gauge->set(*v);
      }
    } else if (!r) {
      core::logf("demo: replica lag: {}", r.error().message());
    }
    core::sleepCtx(ctx, std::chrono::seconds(1));
  }
}

// One read route: the replica answers unless it lags too far behind; the latency switch
// delays every answer while it is on.
http::Handler route(Demo& d, std::string name, const std::string& sql) {
  return [&d, name, sql](const http::Request& req, http::Response& w) {
    auto start = Clock::now();
    int status = 200;
    if (d.lag_s.load() > d.max_lag_s) {
      status = 503;
      http::writeErr(w, status, "replica lags behind");
    } else {
      auto r = d.replica->exec(req.ctx.withTimeout(std::chrono::seconds(2)), sql);
      if (!r || r->rows() != 1) {
        status = 503;
        http::writeErr(w, status, r ? "no answer" : r.error().message());
      } else {
        http::writeJSON(w, 200,
                        core::Json{{"route", name}, {"value", std::string(r->row(0).text(0))}});
      }
    }
    if (Clock::now().time_since_epoch().count() < d.latency_until_ns.load()) {
      core::sleepCtx(req.ctx, std::chrono::milliseconds(d.latency_ms.load()));
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    d.duration->observe(name, secs);
    d.requests->inc({name, std::to_string(status)});
  };
}

}  // namespace

int main() {
  auto* d = new Demo();  // lives as long as the process
  d->max_lag_s = static_cast<double>(core::envInt("DEMO_MAX_LAG_S", 5));
  // The pools run on the demo's runtime, which lives as long as the process.
  const core::Runtime& rt = d->rt.core();
  auto replica = pg::Pool::create(rt, core::env("DEMO_REPLICA_DSN", ""));
  auto primary = pg::Pool::create(rt, core::env("DEMO_PRIMARY_DSN", ""));
  if (!replica || !primary) {
    core::fatal("demo: " + (!replica ? replica.error() : primary.error()).message());
  }
  d->replica = std::move(*replica);
  d->primary = std::move(*primary);
  for (const auto& c :
       std::vector<std::shared_ptr<metrics::Collector>>{d->duration, d->requests, d->lag_gauge}) {
    (void)d->registry.add(c);
  }
  std::thread([d] { watchReplica(*d); }).detach();

  auto* router = new http::Router();
  router->handle("GET", "/api/orders",
                 route(*d, "orders", "SELECT count(*) FROM pg_stat_activity"));
  router->handle("GET", "/api/price", route(*d, "price", "SELECT 42.5::text"));
  router->handle("GET", "/healthz",
                 [](const http::Request&, http::Response& w) { w.body = "ok\n"; });
  router->handle("GET", "/metrics", [d](const http::Request&, http::Response& w) {
    w.setHeader("Content-Type", metrics::kTextContentType);
    w.body = d->registry.expose();
  });
  router->handle("POST", "/fault/latency", [d](const http::Request& req, http::Response& w) {
    int64_t ms = queryInt(req.query, "ms");
    int64_t for_s = queryInt(req.query, "for_s");
    d->latency_ms = ms;
    d->latency_until_ns =
        (Clock::now() + std::chrono::seconds(ms > 0 ? for_s : 0)).time_since_epoch().count();
    http::writeJSON(w, 200, core::Json{{"latency_ms", ms}, {"for_s", for_s}});
  });

  std::string addr = core::env("DEMO_ADDR", "127.0.0.40:8081");
  http::Server server(router->handler(), d->rt.core());
  core::Status st = server.listen(addr);
  if (st) {
    core::logf("demo: listening on {}", addr);
    st = server.serve();
  }
  core::fatal("demo: " + (st ? std::string("server stopped") : st.error().message()));
}
