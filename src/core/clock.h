// Clocks: the steady time that deadlines, waits and timers run on, and the wall time that
// recorded times carry. The service runs on the real clock; a test that is about time runs
// on a FakeClock and moves it forward by hand.
#pragma once

#include "core/time.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace core {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Thread-safe; a clock outlives every context, timer service and wait that uses it.
class Clock {
 public:
  virtual ~Clock() = default;

  // Steady time: never steps back; deadlines and elapsed times are measured on it.
  virtual SteadyTime now() const = 0;
  // Wall time in UTC, for times that are recorded or shown.
  virtual Time wallNow() const = 0;

  // Blocks on cv, whose mutex `lock` holds, until cv is notified or this clock reaches
  // `until`. Like condition_variable::wait_until it may also return early: the caller checks
  // its condition and the time again.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime until) const = 0;
  // The same wait, made by a timer service's own thread. Only a FakeClock tells the two
  // apart: a test moves it to the end of the next sleep, not to the next timer.
  virtual void waitForTimer(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            SteadyTime until) const {
    waitUntil(lock, cv, until);
  }

  // std::chrono::steady_clock and the system clock; never destroyed.
  static const Clock& real();
};

// A clock that stands still until a test advances it. It starts at the real clock's present
// readings, so its times look like real ones, and then moves only by advance() and
// advanceTo(), which wake every wait and timer that falls due on the way.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  SteadyTime now() const override;
  Time wallNow() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime until) const override;
  void waitForTimer(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    SteadyTime until) const override;

  // Moves the time forward by d (a non-positive d changes nothing).
  void advance(Duration d);
  // Moves the time forward to t; a t in the past changes nothing.
  void advanceTo(SteadyTime t);

  // The end of the earliest sleep that lies ahead: a wait on this clock other than a timer
  // service's. When no thread sleeps, waits up to `patience` of real time for one to start;
  // absent when none did. A sleep without an end (a wait for a context only) is not counted.
  std::optional<SteadyTime> nextSleep(std::chrono::milliseconds patience) const;

 private:
  struct Waiter {
    SteadyTime until;
    bool timer;
    std::mutex* mu;
    std::condition_variable* cv;
    bool woken = false;
  };

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime until,
            bool timer) const;
  std::optional<SteadyTime> earliestSleepLocked() const;

  const SteadyTime steady_start_;
  const Time wall_start_;
  std::mutex advancing_;  // one advance at a time
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;     // a waiter came or went
  SteadyTime now_;                              // guarded by mu_
  mutable std::map<uint64_t, Waiter> waiters_;  // guarded by mu_
  mutable uint64_t next_id_ = 1;                // guarded by mu_
  mutable uint64_t waking_ = 0;                 // waiter being notified; guarded by mu_
};

}  // namespace core
