// One-shot timers served by a single thread; the callbacks run as tasks of the pool, so
// thousands of pending timers cost memory, not threads. Time is the service's clock: on a
// FakeClock, timers fall due when a test advances it.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace core {

class TaskPool;

class TimerService {
 public:
  using Id = uint64_t;
  using TimePoint = SteadyTime;

  // Callbacks are handed to `pool` when they fall due on `clock`. Both must outlive the
  // service.
  explicit TimerService(TaskPool& pool, const Clock& clock = Clock::real());
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  const Clock& clock() const { return clock_; }
  TaskPool& pool() const { return pool_; }

  // Schedules f to run at `when` on the service's clock; returns a non-zero id for cancel().
  Id at(TimePoint when, std::function<void()> f);
  // Schedules f to run d after the clock's present time.
  Id after(std::chrono::nanoseconds d, std::function<void()> f);
  // Removes a pending timer; false when it has already fired or was cancelled.
  bool cancel(Id id);
  size_t pending() const;

 private:
  void loop();

  TaskPool& pool_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, Id> by_time_;                                        // guarded by mu_
  std::unordered_map<Id, std::pair<TimePoint, std::function<void()>>> timers_;  // guarded by mu_
  Id next_id_ = 1;                                                              // guarded by mu_
  bool stop_ = false;                                                           // guarded by mu_
  std::thread thread_;
};

}  // namespace core
