// Runtime: the clock and timer service that deadlines, waits and delays run on, and the task
// pool that runs work. The application owns one and hands it down to every subsystem that
// waits, reads time or runs work; a test builds one on a FakeClock and drives time itself.
#pragma once

#include "core/clock.h"
#include "core/context.h"

namespace core {

class TaskPool;
class TimerService;

// A set of references; the parts belong to whoever made the runtime. The clock and the pool
// are the timer service's own, so timers, contexts and tasks agree on them.
class Runtime {
 public:
  // The timer service (and so its clock and pool) must outlive the runtime and every context
  // made from it.
  explicit Runtime(TimerService& timers);
  ~Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Clock& clock() const { return clock_; }
  TimerService& timers() const { return timers_; }
  TaskPool& pool() const { return pool_; }

  // The root context of the runtime: it never ends, and the deadlines and waits of every
  // context made from it run on clock() and timers().
  const Context& background() const { return background_; }

 private:
  TimerService& timers_;
  const Clock& clock_;
  TaskPool& pool_;
  const Context background_;
};

}  // namespace core
