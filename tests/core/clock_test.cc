// The fake clock, and contexts and timers on simulated time: what tests of escalation timers
// and approval delays rely on.
#include "core/clock.h"

#include "core/context.h"
#include "core/task_pool.h"
#include "core/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// A timer service of its own on a fake clock, and the root context on it.
struct Simulated {
  FakeClock clock;
  TaskPool pool{1s};
  TimerService timers{pool, clock};
  Context root = Context::background(timers);
};

TEST(FakeClock, MovesOnlyForward) {
  FakeClock clock;
  const SteadyTime t0 = clock.now();
  const Time w0 = clock.wallNow();
  EXPECT_EQ(clock.now(), t0);  // stands still
  clock.advance(90s);
  EXPECT_EQ(clock.now() - t0, 90s);
  EXPECT_EQ(clock.wallNow() - w0, 90s);  // wall time moves with it
  clock.advance(-5s);
  clock.advanceTo(t0);
  EXPECT_EQ(clock.now() - t0, 90s);
  clock.advanceTo(t0 + 2min);
  EXPECT_EQ(clock.now() - t0, 2min);
  // It starts at the real readings, so its times look like real ones.
  EXPECT_LT(std::chrono::abs(t0 - std::chrono::steady_clock::now()), 1h);
  EXPECT_LT(std::chrono::abs(w0 - nowUTC()), 1h);
}

// Timers of the kind escalation and auto-approval schedule: minutes ahead, some cancelled,
// and each runs once the clock passes it, with no real time spent.
TEST(FakeClock, TimersFireWhenTheClockPassesThem) {
  Simulated sim;
  std::promise<void> escalated, approved;
  std::atomic<bool> withdrawn_ran{false};
  sim.timers.after(5min, [&] { escalated.set_value(); });
  TimerService::Id withdrawn = sim.timers.after(10min, [&] { withdrawn_ran = true; });
  sim.timers.after(30min, [&] { approved.set_value(); });
  auto escalated_f = escalated.get_future();
  auto approved_f = approved.get_future();

  sim.clock.advance(5min - 1ns);
  EXPECT_EQ(sim.timers.pending(), 3u);
  EXPECT_EQ(escalated_f.wait_for(0s), std::future_status::timeout);

  sim.clock.advance(1ns);
  ASSERT_EQ(escalated_f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(sim.timers.pending(), 2u);
  EXPECT_TRUE(sim.timers.cancel(withdrawn));

  sim.clock.advance(25min);
  ASSERT_EQ(approved_f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(sim.timers.pending(), 0u);
  EXPECT_FALSE(withdrawn_ran.load());
}

TEST(FakeClock, ContextDeadline) {
  Simulated sim;
  Context ctx = sim.root.withTimeout(30s);
  Context child = ctx.withCancel();
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_EQ(*ctx.deadline(), sim.clock.now() + 30s);
  EXPECT_EQ(ctx.remaining(), 30s);

  std::promise<void> ended;
  Subscription sub = child.onDone([&] { ended.set_value(); });
  sim.clock.advance(29s);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.remaining(), 1s);

  // The deadline's timer ends the context and its child: nobody polls them.
  sim.clock.advance(1s);
  ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(child.err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx.remaining(), Duration::zero());
}

TEST(FakeClock, WaitsEndWhenTheClockReachesThem) {
  Simulated sim;
  const SteadyTime t0 = sim.clock.now();
  EXPECT_FALSE(sim.clock.nextSleep(0ms).has_value());

  // A sleep ends once the clock reaches its end, not before.
  Context run = sim.root.withCancel();
  auto slept = std::async(std::launch::async, [&] { return sleepCtx(run, 10s); });
  std::optional<SteadyTime> end = sim.clock.nextSleep(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, t0 + 10s);
  sim.clock.advance(9s);
  EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
  sim.clock.advance(1s);
  ASSERT_EQ(slept.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(slept.get());

  // A wait bounded by the context's deadline stops at the deadline.
  Context limited = sim.root.withTimeout(1min);
  auto waited = std::async(std::launch::async, [&] { return limited.waitFor(1h); });
  end = sim.clock.nextSleep(kPatience);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, sim.clock.now() + 1min);
  sim.clock.advanceTo(*end);
  ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(limited.err().kind(), ErrorKind::kDeadlineExceeded);

  // A cancel ends a sleep without the clock moving.
  const SteadyTime before = sim.clock.now();
  auto cancelled = std::async(std::launch::async, [&] { return sleepCtx(run, 1h); });
  ASSERT_TRUE(sim.clock.nextSleep(kPatience).has_value());
  run.cancel();
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(sim.clock.now(), before);
}

// Many threads sleeping and a test advancing in small steps: every sleep ends exactly once
// the clock passes it, none is lost between its registration and its wait.
TEST(FakeClock, ManySleepersAndSmallSteps) {
  Simulated sim;
  constexpr int kSleepers = 8;
  Context ctx = sim.root.withCancel();  // ends the sleeps should the test give up
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSleepers; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        EXPECT_TRUE(sleepCtx(ctx, std::chrono::milliseconds(1 + i)));
      }
      ++done;
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (done.load() < kSleepers && std::chrono::steady_clock::now() < give_up) {
    sim.clock.advance(1ms);
    std::this_thread::yield();
  }
  ctx.cancel();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(done.load(), kSleepers);
}

}  // namespace
}  // namespace core
