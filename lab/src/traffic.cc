// The lab's traffic generator: steady load on both routes of the demo application, so that
// its request metrics always have fresh samples.
//
//   TRAFFIC_TARGET   base URL of the demo application (default http://127.0.0.40:8081)
//   TRAFFIC_RATE     requests per second on each route (default 10)
//   TRAFFIC_WORKERS  concurrent workers (default 4), so a slow answer does not stop the load
#include "core/context.h"
#include "core/env.h"
#include "core/log.h"
#include "http/client.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

int main() {
  const std::string target = core::env("TRAFFIC_TARGET", "http://127.0.0.40:8081");
  const int64_t rate = std::max<int64_t>(1, core::envInt("TRAFFIC_RATE", 10));
  const int64_t workers = std::clamp<int64_t>(core::envInt("TRAFFIC_WORKERS", 4), 1, 64);
  // Each worker sends one request to each route per period.
  const auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) * workers / rate;
  core::logf("traffic: {} requests/s on each route of {}", rate, target);

  auto ctx = core::Context::background();
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      core::sleepCtx(ctx, period * i / workers);  // spread the workers over one period
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        for (const char* route : {"/api/orders", "/api/price"}) {
          http::ClientRequest req;
          req.url = target + route;
          req.timeout = std::chrono::seconds(5);
          (void)http::defaultHttpClient().send(ctx, req);
        }
        next += period;
        core::sleepCtx(ctx, next - std::chrono::steady_clock::now());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}
