#include "core/context.h"

#include "core/task_pool.h"
#include "core/timer_service.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(TimerService* t, bool is_root = false) : timers(t), root(is_root) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  // The timer service of the context's root; never null.
  TimerService* const timers;
  const bool root;  // a root: never ends
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;                                   // guarded by mu
  Error err;                                            // guarded by mu
  std::optional<SteadyTime> deadline;                   // fixed at creation
  uint64_t next_id = 1;                                 // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t running_id = 0;         // callback being run by end(); guarded by mu
  std::thread::id running_thread;  // guarded by mu
  Subscription parent_sub;         // link to the parent; released with this state
  uint64_t timer_id = 0;           // deadline timer, if any; set once at creation
  // Set by the deadline timer's callback: a fired timer needs no cancel, and the callback may
  // release the last reference after its timer service has gone away.
  std::atomic<bool> timer_fired{false};

  ~ContextState() {
    if (timer_id != 0 && !timer_fired.load(std::memory_order_relaxed)) {
      timers->cancel(timer_id);
    }
  }

  const Clock& clock() const { return timers->clock(); }
  SteadyTime now() const { return timers->clock().now(); }

  // Ends the context with e unless it has already ended, then runs the callbacks in
  // registration order, outside the lock.
  void end(Error e) {
    if (mark(std::move(e))) {
      runCallbacks();
    }
  }

  // Ends the context with e unless it has already ended; true when this call ended it. The
  // callbacks are left for runCallbacks.
  bool mark(Error e) {
    std::lock_guard lock(mu);
    if (ended) {
      return false;
    }
    ended = true;
    err = std::move(e);
    cv.notify_all();
    return true;
  }

  // Runs the callbacks registered so far in registration order, outside the lock.
  void runCallbacks() {
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> f = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      f();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  // Ends the context if its deadline has passed; returns whether it has ended. A context
  // found past its deadline here is ended at once, but its callbacks run on the timer
  // service's pool, never on the calling thread: a caller may hold a lock that a callback
  // takes to wake it (a pool, a pipeline lane, a queue), and running the callback there
  // would lock that mutex twice.
  bool checkEnded() {
    {
      std::lock_guard lock(mu);
      if (ended) {
        return true;
      }
      if (!deadline || now() < *deadline) {
        return false;
      }
    }
    if (mark(Context::deadlineError())) {
      // Ended: its deadline timer has nothing left to do.
      if (timer_id != 0 && !timer_fired.exchange(true, std::memory_order_relaxed)) {
        timers->cancel(timer_id);
      }
      // Weak: a context nobody holds any more has nobody left to wake.
      timers->pool().submit([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->runCallbacks();
        }
      });
    }
    return true;
  }

  // The deadline timer: ends the context on the timer's own task, callbacks included.
  void endAtDeadline() {
    {
      std::lock_guard lock(mu);
      if (ended || !deadline || now() < *deadline) {
        return;
      }
    }
    end(Context::deadlineError());
  }
};

}  // namespace detail

using detail::ContextState;

Subscription::Subscription(const std::shared_ptr<ContextState>& state, uint64_t id)
    : state_(state), id_(id) {}

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (id_ == 0) {
    return;
  }
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // Wait for a callback that end() is running right now, unless that is this thread.
    s->cv.wait(lock, [&] {
      return s->running_id != id_ || s->running_thread == std::this_thread::get_id();
    });
  }
  id_ = 0;
  state_.reset();
}

Error Context::canceledError() { return Error(ErrorKind::kCancelled, "context canceled"); }

Error Context::deadlineError() {
  return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
}

Context Context::background(TimerService& timers) {
  return Context(std::make_shared<ContextState>(&timers, /*is_root=*/true));
}

Context Context::withCancel() const { return withDeadline(SteadyTime::max()); }

Context Context::withTimeout(Duration d) const {
  auto now = state_->now();
  if (d <= Duration::zero()) {
    return withDeadline(now);
  }
  if (d > std::chrono::hours(24 * 365 * 100)) {
    return withCancel();
  }
  return withDeadline(now + d);
}

Context Context::withDeadline(SteadyTime deadline) const {
  auto child = std::make_shared<ContextState>(state_->timers);
  if (deadline != SteadyTime::max()) {
    child->deadline = deadline;
  }
  if (state_->deadline && (!child->deadline || *state_->deadline < *child->deadline)) {
    child->deadline = state_->deadline;
  }
  Context c(child);
  std::weak_ptr<ContextState> weak = child;
  // Propagate the parent's end. The callback holds the child weakly, so a forgotten child
  // is freed and unregisters itself. The root never ends, so its children skip this: it
  // would only make every new context contend for the root's lock.
  ContextState* parent = state_.get();  // alive while it runs its callbacks
  if (!parent->root) {
    child->parent_sub = onDone([weak, parent] {
      if (auto s = weak.lock()) {
        Error e;
        {
          std::lock_guard lock(parent->mu);
          e = parent->err;
        }
        s->end(e);
      }
    });
  }
  if (child->deadline && !child->checkEnded()) {
    child->timer_id = child->timers->at(*child->deadline, [weak] {
      if (auto s = weak.lock()) {
        s->timer_fired.store(true, std::memory_order_relaxed);
        s->endAtDeadline();
      }
    });
  }
  return c;
}

void Context::cancel() const {
  if (state_->root) {
    return;
  }
  state_->end(canceledError());
}

bool Context::done() const { return state_->checkEnded(); }

bool Context::canEnd() const { return !state_->root; }

Error Context::err() const {
  state_->checkEnded();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::deadline() const { return state_->deadline; }

Duration Context::remaining() const {
  if (done()) {
    return Duration::zero();
  }
  if (!state_->deadline) {
    return Duration::max();
  }
  auto left = *state_->deadline - state_->now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

Subscription Context::onDone(std::function<void()> f) const {
  if (state_->root) {
    return Subscription();  // the root never ends; registering would only contend for its lock
  }
  state_->checkEnded();
  std::unique_lock lock(state_->mu);
  if (state_->ended) {
    lock.unlock();
    f();
    return Subscription();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return Subscription(state_, id);
}

bool Context::waitFor(Duration d) const {
  const Clock& clock = state_->clock();
  // Saturate instead of overflowing when d is "forever" (Duration::max()).
  auto now = clock.now();
  auto until = d >= SteadyTime::max() - now ? SteadyTime::max() : now + d;
  const bool deadline_first = state_->deadline && *state_->deadline < until;
  if (deadline_first) {
    until = *state_->deadline;
  }
  {
    std::unique_lock lock(state_->mu);
    while (!state_->ended && clock.now() < until) {
      clock.waitUntil(lock, state_->cv, until);
    }
    if (state_->ended) {
      return false;
    }
  }
  if (deadline_first) {
    // The deadline came first: end the context now rather than when its timer runs.
    state_->checkEnded();
    return false;
  }
  return true;
}

bool sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) {
    return true;
  }
  return ctx.waitFor(d);
}

}  // namespace core
