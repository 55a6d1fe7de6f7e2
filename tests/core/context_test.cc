#include "core/context.h"

#include "core/clock.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

// Generous bounds: the tests run under sanitizers on small, busy machines.
constexpr auto kPatience = 10s;

TEST(Context, BackgroundNeverEnds) {
  Context bg = testrt::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.remaining(), Duration::max());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_EQ(bg.err().kind(), ErrorKind::kUnknown);
  EXPECT_EQ(bg.err().message(), "");
}

TEST(Context, CancelPropagatesDownNotUp) {
  testrt::TestRuntime rt;
  Context parent = rt.background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  for (const Context* c : {&parent, &child, &grandchild, &sibling}) {
    EXPECT_TRUE(c->done());
    EXPECT_EQ(c->err().message(), "context canceled");
    EXPECT_EQ(c->err().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(c->remaining(), Duration::zero());
  }
  // A child made from an ended parent is born ended, with the parent's cause.
  Context late = parent.withTimeout(1h);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.err().kind(), ErrorKind::kCancelled);
}

TEST(Context, ChildDeadlineNeverBeyondParents) {
  testrt::TestRuntime rt;
  Context parent = rt.background().withTimeout(1h);
  ASSERT_TRUE(parent.deadline().has_value());
  EXPECT_EQ(parent.withTimeout(2h).deadline(), parent.deadline());
  EXPECT_EQ(parent.withCancel().deadline(), parent.deadline());
  EXPECT_EQ(parent.withDeadline(SteadyTime::max()).deadline(), parent.deadline());
  auto shorter = parent.withTimeout(1min).deadline();
  ASSERT_TRUE(shorter.has_value());
  EXPECT_LT(*shorter, *parent.deadline());
  EXPECT_LE(parent.remaining(), Duration(1h));
  EXPECT_GT(parent.remaining(), Duration(59min));
}

TEST(Context, DeadlineEndsContextAndChildrenWithoutPolling) {
  testrt::TestRuntime rt;
  Context ctx = rt.background().withTimeout(50ms);
  Context child = ctx.withCancel();
  std::promise<void> fired, child_fired;
  Subscription s1 = ctx.onDone([&] { fired.set_value(); });
  Subscription s2 = child.onDone([&] { child_fired.set_value(); });
  // Nobody calls done() or err() until the callbacks have run: the deadline alone ends both.
  ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(child_fired.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx.err().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(child.err().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, NonPositiveTimeoutIsEndedAtOnce) {
  testrt::TestRuntime rt;
  for (Duration d : {Duration::zero(), Duration(-1s)}) {
    Context c = rt.background().withTimeout(d);
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.err().message(), "context deadline exceeded");
  }
}

TEST(Context, FirstCauseWins) {
  testrt::TestRuntime rt;
  // On a fake clock, so that the deadline passes after the cancel however slow the machine.
  FakeClock clock;
  TaskPool pool;
  TimerService timers(pool, clock);
  Context cancelled = Context::background(timers).withTimeout(20ms);
  cancelled.cancel();
  clock.advance(60ms);
  EXPECT_EQ(cancelled.err().kind(), ErrorKind::kCancelled);

  Context expired = rt.background().withTimeout(Duration::zero());
  expired.cancel();
  EXPECT_EQ(expired.err().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(expired.err().message(), "context deadline exceeded");
}

TEST(Context, RuntimeRootNeverEndsAndCarriesTheRuntimesClock) {
  FakeClock clock;
  testrt::TestRuntime rt(clock);
  rt.background().cancel();
  EXPECT_FALSE(rt.background().done());
  EXPECT_FALSE(rt.background().canEnd());
  // The deadline is reckoned on the runtime's clock: only advancing it ends the context.
  Context c = rt.background().withTimeout(1h);
  EXPECT_EQ(c.remaining(), Duration(1h));
  clock.advance(1h);
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, OnDoneOfEndedContextRunsAtOnceOnThisThread) {
  Context c = testrt::background().withCancel();
  c.cancel();
  std::thread::id ran_on;
  int runs = 0;
  {
    Subscription s = c.onDone([&] {
      ran_on = std::this_thread::get_id();
      ++runs;
    });
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  c.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, CallbackRunsOnceAndNotAfterUnsubscribe) {
  Context c = testrt::background().withCancel();
  std::atomic<int> kept{0}, dropped{0};
  Subscription keep = c.onDone([&] { ++kept; });
  Subscription moved;
  {
    Subscription s = c.onDone([&] { ++dropped; });
    Subscription tmp = c.onDone([&] { ++kept; });
    moved = std::move(tmp);  // the registration travels with the handle
  }  // s destroyed: its callback is unregistered
  c.cancel();
  c.cancel();
  EXPECT_EQ(kept.load(), 2);
  EXPECT_EQ(dropped.load(), 0);
}

TEST(Context, UnsubscribeWaitsForRunningCallback) {
  Context c = testrt::background().withCancel();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto sub = std::make_unique<Subscription>(c.onDone([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread t([&] { c.cancel(); });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  sub.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, WaitsReturnPromptlyOnCancel) {
  // On a clock that stands still, only the cancel can end the wait; it comes once the wait
  // has begun.
  FakeClock clock;
  testrt::TestRuntime rt(clock);
  Context c = rt.background().withCancel();
  std::thread t([&] {
    EXPECT_TRUE(clock.nextSleep(kPatience).has_value());
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepCtx(c, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  t.join();
  EXPECT_FALSE(c.waitFor(1h));  // already ended

  // Waiting "forever" is a wait for the end of the context.
  Context forever = testrt::background().withCancel();
  std::thread t2([&] {
    std::this_thread::sleep_for(50ms);
    forever.cancel();
  });
  EXPECT_FALSE(forever.waitFor(Duration::max()));
  t2.join();
}

TEST(Context, WaitForStopsAtTheDeadline) {
  testrt::TestRuntime rt;
  // The stopwatch starts before the context, so that the time spent making it counts.
  auto start = std::chrono::steady_clock::now();
  Context c = rt.background().withTimeout(50ms);
  EXPECT_FALSE(c.waitFor(1h));
  auto end = std::chrono::steady_clock::now();
  EXPECT_GE(end, *c.deadline());
  EXPECT_GE(end - start, 50ms);
  EXPECT_LT(end - start, kPatience);
  EXPECT_EQ(c.err().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, SleepCtx) {
  Context ended = testrt::background().withCancel();
  ended.cancel();
  // A non-positive duration succeeds without looking at the context.
  EXPECT_TRUE(sleepCtx(ended, Duration::zero()));
  EXPECT_TRUE(sleepCtx(ended, Duration(-5s)));
  EXPECT_FALSE(sleepCtx(ended, 1ms));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepCtx(testrt::background(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace core
