// Context: cancellation and deadlines that flow from a caller into every wait, HTTP call,
// SQL statement and remote command it starts.
#pragma once

#include "core/clock.h"
#include "core/error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace core {

class TimerService;

namespace detail {
struct ContextState;
}

// RAII registration of a callback on a Context; destroying it unregisters the callback.
// If the callback is already running on another thread, the destructor waits for it.
class Subscription {
 public:
  Subscription() = default;
  Subscription(const std::shared_ptr<detail::ContextState>& state, uint64_t id);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  void reset();
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A Context ends at most once: when cancel() is called on it, when its deadline passes, or
// when its parent ends, whichever comes first. Once ended it stays ended with the first
// cause: err() then reports "context canceled" (kCancelled) or "context deadline exceeded"
// (kDeadlineExceeded). A child never outlives its parent's deadline. Contexts are cheap,
// thread-safe handles to shared state; copies refer to the same context.
//
// Time is the clock of the root a context descends from: its descendants' deadlines and
// waits run on the root's timer service and its clock; the service must outlive every
// context made from the root. Code takes its root from the runtime it was handed
// (core::Runtime::background()), never makes one of its own.
class Context {
 public:
  // A root context (never cancelled, no deadline) whose descendants run on timers and its
  // clock. Each call makes a new root; a Runtime makes the one its users share.
  static Context background(TimerService& timers);

  Context withCancel() const;
  // deadline = min(parent's deadline, now + d); a non-positive d gives an ended context.
  Context withTimeout(Duration d) const;
  Context withDeadline(SteadyTime deadline) const;

  // Ends this context and its descendants with "context canceled". Never blocks on I/O.
  void cancel() const;

  bool done() const;
  // False only for the root, which never ends: waits on it need no wake-up for its end.
  bool canEnd() const;
  // The reason the context ended; an error of kind kUnknown with an empty message while it
  // has not ended.
  Error err() const;
  std::optional<SteadyTime> deadline() const;
  // Time left until the deadline, Duration::max() without one, zero once ended.
  Duration remaining() const;

  // Runs f once when the context ends (at once, on this thread, if it already has). f runs
  // on the thread that ends the context or on a pool thread for a deadline; it must not
  // block for long.
  [[nodiscard]] Subscription onDone(std::function<void()> f) const;

  // Blocks until the context ends or d elapses on the context's clock; true when d elapsed
  // first.
  bool waitFor(Duration d) const;

  static Error canceledError();
  static Error deadlineError();

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Waits d unless ctx ends first. Returns true at once, without looking at ctx, when d is
// zero or negative; otherwise true when d elapsed and false when ctx ended first.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace core
