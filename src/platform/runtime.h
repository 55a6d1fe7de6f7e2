// The process's runtime: the task pool, timer service and clock that every subsystem waits,
// reads time and runs work on (handed down as a core::Runtime), and beside them the metrics
// registry and the HTTP client the process shares. The application owns one.
#pragma once

#include "core/clock.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "http/client.h"
#include "metrics/registry.h"

#include <memory>

namespace platform {

class Runtime {
 public:
  // A pool of at most max_threads threads; timers and deadlines on clock, which must outlive
  // the runtime.
  explicit Runtime(size_t max_threads = core::TaskPool::kDefaultMaxThreads,
                   const core::Clock& clock = core::Clock::real());
  // Stops the timers, then waits for the pool's running tasks.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const core::Runtime& core() const { return core_; }
  metrics::Registry& metrics() { return metrics_; }
  http::HttpClient& http() { return *http_; }

 private:
  core::TaskPool pool_;
  core::TimerService timers_;
  const core::Runtime core_;
  metrics::Registry metrics_;
  const std::unique_ptr<http::HttpClient> http_;
};

}  // namespace platform
