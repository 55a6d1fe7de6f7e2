// Event insert throughput of the store: Store::Event from 1, 8 and 32 threads for a fixed
// time each, on one pool of 32 connections, then the process's resident memory. The figures
// are compared with pgbench running the same INSERT by bench/store/run.
//
//   bench_store DSN SECONDS CLIENTS...
//
// Prints one line per client count: "store clients=N events=E seconds=S events_per_s=R",
// then "rss_kib=K pool_conns=C".
#include "core/context.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "store/pg_store.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The payload pgbench sends too (bench/store/run passes the same text).
constexpr const char* kPayload = R"({"note":"bench","n":42,"tags":["a","b"]})";

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DSN SECONDS CLIENTS...\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  const int seconds = std::atoi(argv[2]);
  std::vector<int> clients;
  int max_clients = 1;
  for (int i = 3; i < argc; ++i) {
    clients.push_back(std::atoi(argv[i]));
    max_clients = std::max(max_clients, clients.back());
  }
  std::string sep = dsn.find('?') == std::string::npos ? "?" : "&";
  std::string pool_dsn = dsn + sep + "pool_max_conns=" + std::to_string(max_clients) +
                         "&pool_min_conns=" + std::to_string(max_clients);
  core::TaskPool pool;
  core::TimerService timers(pool);
  const core::Runtime rt(timers);
  auto opened = store::newStore(rt, rt.background(), pool_dsn);
  if (!opened) {
    std::fprintf(stderr, "measure db: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& st = **opened;
  const core::Json payload = core::parseJSON(kPayload).value();

  for (int n : clients) {
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        long mine = 0;
        const std::optional<std::string> run = "bench-run", scn = "bench-scenario";
        while (!stop.load(std::memory_order_relaxed)) {
          st.event(rt.background(), run, scn, "note", "runner", payload);
          ++mine;
        }
        total += mine;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) {
      t.join();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("store clients=%d events=%ld seconds=%.3f events_per_s=%.1f\n", n, total.load(),
                secs, static_cast<double>(total.load()) / secs);
    std::fflush(stdout);
  }
  std::printf("rss_kib=%ld pool_conns=%d\n", residentKiB(), st.poolForTest().stats().total);
  return 0;
}
