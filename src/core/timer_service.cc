/*
 * Keeps each pending timer in two maps that change together under mu_: by_time_ orders the due
 * times and timers_ holds the callback under its id. One thread waits for the earliest entry and
 * hands its callback to the pool. Timers still pending at destruction are dropped without running.
 */
#include "core/timer_service.h"

#include "core/task_pool.h"

namespace core {

TimerService::TimerService(TaskPool& pool, const Clock& clock)
    : pool_(pool), clock_(clock), thread_([this] { loop(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService::Id TimerService::at(TimePoint when, std::function<void()> f) {
  Id id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    timers_.emplace(id, std::make_pair(when, std::move(f)));
    auto it = by_time_.emplace(when, id);
    earliest = it == by_time_.begin();
  }
  // A timer that is not the earliest needs no wake-up, as the time loop() waits for is unchanged.
  if (earliest) {
    cv_.notify_one();
  }
  return id;
}

TimerService::Id TimerService::after(std::chrono::nanoseconds d, std::function<void()> f) {
  return at(clock_.now() + d, std::move(f));
}

bool TimerService::cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    return false;
  }
  auto range = by_time_.equal_range(it->second.first);
  // Timers can share a due time, so the id picks the right entry.
  for (auto t = range.first; t != range.second; ++t) {
    if (t->second == id) {
      by_time_.erase(t);
      break;
    }
  }
  // loop() is not woken; it looks up the earliest timer again after each wait.
  timers_.erase(it);
  return true;
}

size_t TimerService::pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerService::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (by_time_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = by_time_.begin();
    if (clock_.now() < first->first) {
      // Wait on a copy: cancel() may erase the entry (and its key) while the lock is released.
      TimePoint when = first->first;
      clock_.waitForTimer(lock, cv_, when);
      continue;
    }
    Id id = first->second;
    by_time_.erase(first);
    auto it = timers_.find(id);
    std::function<void()> f = std::move(it->second.second);
    timers_.erase(it);
    // From here cancel() returns false for this timer. mu_ is released so that at() and cancel()
    // are not held up by the pool.
    lock.unlock();
    pool_.submit(std::move(f));
    lock.lock();
  }
}

}  // namespace core
