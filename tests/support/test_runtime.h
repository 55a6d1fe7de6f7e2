// TestRuntime: the runtime a test hands to the code under test, with a task pool and timer
// service of its own, on the real clock or on a FakeClock the test advances.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/timer_service.h"

namespace testrt {

class TestRuntime {
 public:
  TestRuntime() : TestRuntime(core::Clock::real()) {}
  // clock must outlive the runtime.
  explicit TestRuntime(const core::Clock& clock) : timers_(pool_, clock) {}
  ~TestRuntime() = default;
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  const core::Runtime& rt() const { return rt_; }
  operator const core::Runtime&() const { return rt_; }  // NOLINT(google-explicit-constructor)
  core::TaskPool& pool() { return pool_; }
  core::TimerService& timers() { return timers_; }
  // The root context: deadlines made from it run on the runtime's timers.
  const core::Context& background() const { return rt_.background(); }
  // A context of the runtime that ends after d.
  core::Context timeout(core::Duration d) const { return rt_.background().withTimeout(d); }

 private:
  core::TaskPool pool_;
  core::TimerService timers_;
  core::Runtime rt_{timers_};
};

// The runtime of a test program's helpers that belong to no one test (a database's set-up,
// a fixture's connection, a free function's time limit): made on first use and never
// destroyed, since tasks of it may still run while the program exits.
inline TestRuntime& shared() {
  static auto* rt = new TestRuntime();
  return *rt;
}

// The root context of shared(): for a test's calls that need a context and no runtime of
// their own.
inline const core::Context& background() { return shared().background(); }

}  // namespace testrt
