// Runtime: what the subsystems of the process share besides their configuration: the clock
// and timer service that deadlines, waits and delays run on, the task pool, the metrics
// registry and the HTTP client. The application owns one and hands it down; a test builds
// one on a FakeClock and drives time itself.
#pragma once

#include "core/clock.h"
#include "core/context.h"

namespace http {
class HttpClient;
}
namespace metrics {
class Registry;
}

namespace core {

class TaskPool;
class TimerService;

// A set of references; the parts belong to whoever made the runtime. The clock and the pool
// are the timer service's own, so timers, contexts and tasks agree on them.
class Runtime {
 public:
  // Every part must outlive the runtime and every context made from it. The metrics registry
  // and the HTTP client live in libraries above this one; the runtime only carries them.
  Runtime(TimerService& timers, metrics::Registry& metrics, http::HttpClient& http);
  ~Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Clock& clock() const { return clock_; }
  TimerService& timers() const { return timers_; }
  TaskPool& pool() const { return pool_; }
  metrics::Registry& metrics() const { return metrics_; }
  http::HttpClient& http() const { return http_; }

  // The root context of the runtime: it never ends, and the deadlines and waits of every
  // context made from it run on clock() and timers(). On the process-wide timer service this
  // is Context::background().
  const Context& background() const { return background_; }

 private:
  TimerService& timers_;
  const Clock& clock_;
  TaskPool& pool_;
  metrics::Registry& metrics_;
  http::HttpClient& http_;
  const Context background_;
};

}  // namespace core
