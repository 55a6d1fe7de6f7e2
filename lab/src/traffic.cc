// The lab's traffic generator: open-loop load on both routes of the demo application, and a
// record of every request, the lab's own account of when the service answered well.
//
// Requests go out on a fixed schedule whatever the answers: a slow answer holds one worker,
// not the schedule, so a latency fault shows at its full weight instead of slowing the load
// down. A request that cannot start on time (every worker busy, or the schedule itself behind
// by more than TRAFFIC_MAX_LATE_MS, after a stall of the machine) is not sent late, which would
// bunch requests up; it is counted and recorded as not sent. SIGTERM or SIGINT end the
// schedule; requests under way finish and are recorded before the program exits.
//
//   TRAFFIC_TARGET      base URL of the demo application (default http://127.0.0.40:8081)
//   TRAFFIC_RATE        requests per second on each route (default 10)
//   TRAFFIC_TIMEOUT_MS  time limit of each request (default 4000, below the 5 s that the lab
//                       gives each program to stop)
//   TRAFFIC_WORKERS     concurrent requests at most (default: enough for every request of
//                       one time limit to be outstanding at once, plus a few)
//   TRAFFIC_MAX_LATE_MS how far behind its time a request may still start (default 250, at
//                       least one interval of the schedule)
//   TRAFFIC_RECORD      the record, one JSON object per line, appended (default
//                       traffic.jsonl in the working directory)
//
// Each line of the record: "start" (wall clock, seconds since the epoch; for a request not
// sent, when it was due), "route", "status" (the HTTP status, 0 without an answer),
// "duration_s" (from start to the whole answer or the failure), "late_s" (start behind the
// schedule), and "error" only without an answer ("not sent: ..." when it was not sent).
#include "core/context.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "http/client.h"
#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct Job {
  const char* route = nullptr;
  SteadyClock::time_point due{};
  WallClock::time_point due_wall{};
};

double epochSeconds(WallClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double secondsOf(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Appends one JSON line per request and flushes it, so the record is complete up to the
// last request whenever the generator is stopped.
class Recorder {
 public:
  explicit Recorder(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }
  bool ok() const { return file_ != nullptr; }

  void write(const core::Json& line) {
    const std::string text = line.dump() + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  std::FILE* file_;  // guarded by mu_
};

struct Counts {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> ok{0};       // 2xx and 3xx
  std::atomic<int64_t> failing{0};  // any other status
  std::atomic<int64_t> unanswered{0};
  std::atomic<int64_t> not_sent{0};
};

// A fixed set of workers. offer() hands a job only to an idle worker, so nothing queues
// behind a slow request.
class Pool {
 public:
  Pool(platform::Runtime& rt, int64_t workers, std::string target,
       std::chrono::milliseconds timeout, Recorder& record, Counts& counts)
      : client_(rt.http()),
        root_(rt.core().background()),
        target_(std::move(target)),
        timeout_(timeout),
        record_(record),
        counts_(counts),
        idle_(workers) {
    for (int64_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
  }

  // False when every worker is busy.
  bool offer(const Job& job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ == 0) {
        return false;
      }
      --idle_;
      jobs_.push_back(job);
    }
    cv_.notify_one();
    return true;
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          return;
        }
        job = jobs_.front();
        jobs_.pop_front();
      }
      send(job);
      std::lock_guard lock(mu_);
      ++idle_;
    }
  }

  void send(const Job& job) {
    http::ClientRequest req;
    req.url = target_ + job.route;
    req.timeout = timeout_;
    const auto start_wall = WallClock::now();
    const auto start = SteadyClock::now();
    auto resp = client_.send(root_, req);
    const auto end = SteadyClock::now();
    core::Json line = {{"start", epochSeconds(start_wall)},
                       {"route", job.route},
                       {"status", resp ? resp->status : 0},
                       {"duration_s", secondsOf(end - start)},
                       {"late_s", secondsOf(start - job.due)}};
    counts_.done.fetch_add(1);
    if (!resp) {
      line["error"] = resp.error().message();
      counts_.unanswered.fetch_add(1);
    } else if (resp->status < 400) {
      counts_.ok.fetch_add(1);
    } else {
      counts_.failing.fetch_add(1);
    }
    record_.write(line);
  }

  http::HttpClient& client_;
  const core::Context root_;  // of the requests, which only their time limit ends
  const std::string target_;
  const std::chrono::milliseconds timeout_;
  Recorder& record_;
  Counts& counts_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t idle_;          // guarded by mu_
  std::deque<Job> jobs_;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::vector<std::thread> threads_;
};

void recordNotSent(Recorder& record, Counts& counts, const Job& job, const char* why) {
  counts.not_sent.fetch_add(1);
  record.write({{"start", epochSeconds(job.due_wall)},
                {"route", job.route},
                {"status", 0},
                {"duration_s", 0.0},
                {"late_s", secondsOf(SteadyClock::now() - job.due)},
                {"error", std::string("not sent: ") + why}});
}

}  // namespace

int main() {
  // SIGTERM and SIGINT end the schedule; requests already under way finish (each within its
  // time limit) and are recorded. Blocked before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string target = core::env("TRAFFIC_TARGET", "http://127.0.0.40:8081");
  const int64_t rate = std::clamp<int64_t>(core::envInt("TRAFFIC_RATE", 10), 1, 1000);
  const auto timeout = std::chrono::milliseconds(
      std::clamp<int64_t>(core::envInt("TRAFFIC_TIMEOUT_MS", 4000), 1, 600'000));
  // Two routes at rate each: 2 * rate requests a second, each outstanding up to the timeout.
  const int64_t enough = (2 * rate * timeout.count() + 999) / 1000 + 4;
  const int64_t workers = std::clamp<int64_t>(core::envInt("TRAFFIC_WORKERS", enough), 1, 4096);
  const std::string path = core::env("TRAFFIC_RECORD", "traffic.jsonl");

  Recorder record(path);
  if (!record.ok()) {
    core::logf("traffic: cannot open the record {}", path);
    return 1;
  }
  core::logf("traffic: {} requests/s on each route of {}, {} ms limit, {} workers, record {}", rate,
             target, timeout.count(), workers, path);

  platform::Runtime rt;
  const auto run = rt.core().background().withCancel();
  std::thread signal_waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    run.cancel();
  });

  Counts counts;
  auto summary = [&] {
    core::logf("traffic: {} done ({} ok, {} error status, {} unanswered), {} not sent on time",
               counts.done.load(), counts.ok.load(), counts.failing.load(),
               counts.unanswered.load(), counts.not_sent.load());
  };
  {
    Pool pool(rt, workers, target, timeout, record, counts);
    const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / (2 * rate);
    const auto max_late = std::max<std::chrono::nanoseconds>(
        interval, std::chrono::milliseconds(
                      std::clamp<int64_t>(core::envInt("TRAFFIC_MAX_LATE_MS", 250), 0, 60'000)));
    const char* const routes[] = {"/api/orders", "/api/price"};
    const auto t0 = SteadyClock::now();
    const auto t0_wall = WallClock::now();
    const int64_t per_minute = 2 * rate * 60;
    for (int64_t k = 0; !run.done(); ++k) {
      // Due times come from the start, never from the last send: no drift, no catching up.
      const auto due = t0 + interval * k;
      if (!core::sleepCtx(run, due - SteadyClock::now())) {
        break;
      }
      const Job job{routes[k % 2], due,
                    t0_wall + std::chrono::duration_cast<WallClock::duration>(due - t0)};
      if (SteadyClock::now() - due > max_late) {
        recordNotSent(record, counts, job, "schedule behind");
      } else if (!pool.offer(job)) {
        recordNotSent(record, counts, job, "every worker busy");
      }
      if (k > 0 && k % per_minute == 0) {
        summary();
      }
    }
  }  // the pool's workers finish what they hold
  signal_waiter.join();
  summary();
  return 0;
}
