// One-shot timers served by a single thread; the callbacks run as tasks of the pool, so
// thousands of pending timers cost memory, not threads.
#pragma once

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
  using TimePoint = std::chrono::steady_clock::time_point;

  // Callbacks are handed to `pool` when they fall due.
  explicit TimerService(TaskPool& pool);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service, backed by the process-wide pool; never destroyed.
  static TimerService& global();

  // Schedules f to run at `when`; returns a non-zero id for cancel().
  Id at(TimePoint when, std::function<void()> f);
  Id after(std::chrono::nanoseconds d, std::function<void()> f);
  // Removes a pending timer; false when it has already fired or was cancelled.
  bool cancel(Id id);
  size_t pending() const;

 private:
  void loop();

  TaskPool& pool_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, Id> by_time_;                                        // guarded by mu_
  std::unordered_map<Id, std::pair<TimePoint, std::function<void()>>> timers_;  // guarded by mu_
  Id next_id_ = 1;                                                              // guarded by mu_
  bool stop_ = false;                                                           // guarded by mu_
  std::thread thread_;
};

}  // namespace core
