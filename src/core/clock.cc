/*
 * Implements the real clock as a thin layer over the system clocks, and a fake one whose time
 * moves only on request. On the fake clock a wait registers itself in waiters_ and blocks on the
 * caller's condition variable; advanceTo moves now_ and then notifies the due entries one by one.
 * Locks are taken in the order advancing_, the waiter's mutex, mu_, so mu_ is never held while a
 * waiter's mutex is being acquired.
 */
#include "core/clock.h"

namespace core {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  Time wallNow() const override { return nowUTC(); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime until) const override {
    cv.wait_until(lock, until);
  }
};

}  // namespace

const Clock& Clock::real() {
  static const RealClock* clock = new RealClock();  // leaked: used while statics go away
  return *clock;
}

FakeClock::FakeClock()
    : steady_start_(std::chrono::steady_clock::now()), wall_start_(nowUTC()), now_(steady_start_) {}

SteadyTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Time FakeClock::wallNow() const {
  std::lock_guard lock(mu_);
  // Derived from the steady progress, so one advance moves both times by the same amount.
  return wall_start_ + (now_ - steady_start_);
}

void FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime until) const {
  wait(lock, cv, until, false);
}

void FakeClock::waitForTimer(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             SteadyTime until) const {
  wait(lock, cv, until, true);
}

void FakeClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     SteadyTime until, bool timer) const {
  uint64_t id;
  {
    std::lock_guard g(mu_);
    // A time already reached must not block: no later advance may come to wake this thread.
    if (now_ >= until) {
      return;
    }
    id = next_id_++;
    waiters_.emplace(id, Waiter{.until = until, .timer = timer, .mu = lock.mutex(), .cv = &cv});
  }
  changed_.notify_all();
  // advanceTo() notifies cv while holding the caller's mutex, which this thread holds from
  // the registration above until wait() releases it: the wake-up cannot fall in between.
  cv.wait(lock);
  // The caller's mutex has to be free during the wait below, since advanceTo may need it to finish
  // the very wake-up being waited for.
  lock.unlock();
  {
    std::unique_lock g(mu_);
    waiters_.erase(id);
    // cv and its mutex may go away once this returns: let a wake-up in flight finish first.
    changed_.wait(g, [&] { return waking_ != id; });
  }
  changed_.notify_all();
  lock.lock();
}

void FakeClock::advance(Duration d) {
  if (d > Duration::zero()) {
    advanceTo(now() + d);
  }
}

void FakeClock::advanceTo(SteadyTime t) {
  // waking_ has room for one id, so two advances must not notify at the same time.
  std::lock_guard serial(advancing_);
  std::unique_lock g(mu_);
  if (t > now_) {
    now_ = t;
  }
  // The search restarts after each wake-up because mu_ was released and the map may have changed;
  // the woken flag keeps an entry from being picked twice. Entries go by id, not by due time.
  for (;;) {
    auto due = waiters_.end();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (!it->second.woken && it->second.until <= now_) {
        due = it;
        break;
      }
    }
    if (due == waiters_.end()) {
      break;
    }
    Waiter& w = due->second;
    w.woken = true;
    waking_ = due->first;
    // Copied out because the waiter may erase its entry as soon as mu_ is released.
    std::mutex* mu = w.mu;
    std::condition_variable* cv = w.cv;
    g.unlock();
    {
      std::lock_guard wl(*mu);
      cv->notify_all();
    }
    g.lock();
    // Ids start at 1, so 0 means that no wake-up is in flight.
    waking_ = 0;
    changed_.notify_all();
  }
}

std::optional<SteadyTime> FakeClock::earliestSleepLocked() const {
  std::optional<SteadyTime> first;
  for (const auto& [id, w] : waiters_) {
    if (!w.timer && !w.woken && w.until > now_ && w.until != SteadyTime::max() &&
        (!first || w.until < *first)) {
      first = w.until;
    }
  }
  return first;
}

std::optional<SteadyTime> FakeClock::nextSleep(std::chrono::milliseconds patience) const {
  std::unique_lock g(mu_);
  // The outcome of the wait is not needed: the search is repeated under the same lock and is empty
  // after a timeout.
  changed_.wait_for(g, patience, [&] { return earliestSleepLocked().has_value(); });
  return earliestSleepLocked();
}

}  // namespace core
