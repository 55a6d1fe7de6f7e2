// TaskPool, TimerService and TaskGroup.
#include "core/clock.h"
#include "core/context.h"
#include "core/task_group.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "fakes/wait.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// This only bounds a failing run: a wait on a future returns as soon as the future is ready.
constexpr auto kPatience = 10s;

// On Linux /proc/self/task has one entry per thread of the process, so the count covers the test
// runner and threads left by earlier tests as well as those of the pool under test.
size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(TaskPool, BlockedTaskDoesNotBlockOthers) {
  TaskPool pool(1s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked_done;
  pool.submit([&] {
    released.wait();
    blocked_done.set_value();
  });
  // The first task is released only after this one has finished, so a pool that ran its tasks
  // strictly one after another would run into kPatience here.
  std::promise<void> other;
  pool.submit([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(kPatience), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(blocked_done.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TaskPool, IdleThreadIsReused) {
  TaskPool pool(1min);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // A future becomes ready inside the task, before its thread has gone back to idle. Without
    // this wait the next submit could find no idle thread and start a second one, and the count of
    // 1 below would fail. In the first round it holds at once, as 0 == 0.
    ASSERT_TRUE(fakes::waitUntil([&] { return pool.idleThreads() == pool.threads(); }));
    std::promise<void> done;
    pool.submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 1u);
  }
}

TEST(TaskPool, IdleThreadsEndAfterTimeout) {
  TaskPool pool(50ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    });
  }
  EXPECT_TRUE(fakes::waitUntil([&] { return ran.load() == 3; }));
  EXPECT_TRUE(fakes::waitUntil([&] { return pool.threads() == 0; }));
  // The pool still works after its threads have gone.
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TaskPool, ThrowingTaskDoesNotStopThePool) {
  TaskPool pool(1s);
  // An exception that leaves a thread's function ends the whole process through std::terminate, so
  // the next task can only run if the pool catches this one.
  pool.submit([] { throw std::runtime_error("boom"); });
  std::promise<void> next;
  pool.submit([&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TaskPool, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    TaskPool pool(1s);
    std::promise<void> started;
    pool.submit([&] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    // The task must be running, not merely queued, when the block ends and the pool is destroyed.
    // The flag lives outside the block so that it outlives the pool and can be read afterwards.
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

TEST(TimerService, FiresInTimeOrder) {
  // On a fake clock, moved to one timer after the other: each falls due alone, so the test
  // sees exactly which timers have run at each point, however slow the machine.
  FakeClock clock;
  TaskPool pool(1s);
  TimerService timers(pool, clock);
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int v) {
    // v is captured by value because the returned callback outlives the call to record(). The
    // vector is shared with the pool's threads, hence the lock.
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
    };
  };
  const SteadyTime base = clock.now();
  // Registered in the order 240, 40, 140 ms, so a result of 1, 2, 3 can only come from the due
  // times. The fake clock stands still meanwhile, which makes after(40ms) fall due at exactly base
  // + 40ms.
  timers.at(base + 240ms, record(3));
  timers.after(40ms, record(1));
  timers.at(base + 140ms, record(2));
  struct Step {
    std::chrono::milliseconds to;
    std::vector<int> fired;
  };
  // The first two timers are checked 1 ms before they are due and again at the due time itself,
  // which shows that a timer fires at its due time and not only after it.
  const Step kSteps[] = {
      {.to = 39ms, .fired = {}},         {.to = 40ms, .fired = {1}},
      {.to = 139ms, .fired = {1}},       {.to = 140ms, .fired = {1, 2}},
      {.to = 240ms, .fired = {1, 2, 3}},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.to.count());
    clock.advanceTo(base + step.to);
    // The callbacks run on pool threads, so they may not have recorded anything yet when
    // advanceTo() returns.
    EXPECT_TRUE(fakes::waitUntil([&] {
      std::lock_guard lock(mu);
      return order.size() == step.fired.size();
    }));
    EXPECT_EQ(timers.pending(), 3 - step.fired.size());
    std::lock_guard lock(mu);
    EXPECT_EQ(order, step.fired);
  }
}

TEST(TimerService, CancelledTimerNeverRuns) {
  // On a fake clock: nothing falls due before the cancel, however slow the machine.
  FakeClock clock;
  TaskPool pool(1s);
  TimerService timers(pool, clock);
  std::atomic<bool> cancelled_ran{false};
  TimerService::Id id = timers.after(30ms, [&] { cancelled_ran = true; });
  std::promise<void> later;
  TimerService::Id later_id = timers.after(150ms, [&] { later.set_value(); });
  EXPECT_EQ(timers.pending(), 2u);
  EXPECT_TRUE(timers.cancel(id));
  EXPECT_FALSE(timers.cancel(id));
  EXPECT_EQ(timers.pending(), 1u);
  // One step passes both due times, 30 and 150 ms. Once the later timer has run, the cancelled one
  // would have been due as well.
  clock.advance(200ms);
  ASSERT_EQ(later.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(cancelled_ran.load());
  EXPECT_FALSE(timers.cancel(later_id));  // already fired
}

TEST(TimerService, ManyPendingTimersUseNoThreads) {
  TaskPool pool(1s);
  TimerService timers(pool);
  // Taken after the service is built, so that a thread it might keep for itself is already in the
  // baseline.
  size_t before = processThreads();
  std::vector<TimerService::Id> ids;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10000; ++i) {
    // Due times run from 1 h to 1 h and 9.999 s, so no timer falls due during the test and ran has
    // to stay 0.
    ids.push_back(timers.after(1h + std::chrono::milliseconds(i), [&] { ++ran; }));
  }
  EXPECT_EQ(timers.pending(), 10000u);
  // Threads of earlier tests may still be ending, so the count can only be compared upwards.
  EXPECT_LE(processThreads(), before);
  EXPECT_EQ(pool.threads(), 0u);
  for (TimerService::Id id : ids) {
    EXPECT_TRUE(timers.cancel(id));
  }
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

TEST(TaskGroup, StopCancelsAndWaits) {
  TaskPool pool(1s);
  std::atomic<int> finished{0};
  std::atomic<int> saw_cancel{0};
  {
    TaskGroup group(pool, testrt::background());
    std::promise<void> started;
    auto started_future = started.get_future();
    std::atomic<int> count{0};
    for (int i = 0; i < 3; ++i) {
      group.spawn([&](const Context& ctx) {
        // Exactly one task sees the count reach 3, so the promise is set once; a second
        // set_value() would throw. By then all three tasks are running, which the check of
        // running() relies on.
        if (++count == 3) {
          started.set_value();
        }
        if (!sleepCtx(ctx, 1h)) {
          ++saw_cancel;
        }
        std::this_thread::sleep_for(50ms);  // work after the cancel still finishes
        ++finished;
      });
    }
    ASSERT_EQ(started_future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(group.running(), 3u);
    group.stop();
    // Read without waiting: stop() itself has to last through the 50 ms that each task still works
    // after the cancel.
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(group.running(), 0u);
  }
  EXPECT_EQ(saw_cancel.load(), 3);
}

// What a task captured is released before stop() returns, so a capture whose destructor
// touches its owner cannot run after the owner is gone.
TEST(TaskGroup, CapturesAreReleasedBeforeStopReturns) {
  // The sleep comes before the store, so a stop() that returned once the task's body had ended,
  // but before its captures were destroyed, would leave the flag false.
  struct Probe {
    std::atomic<bool>* released;
    ~Probe() {
      std::this_thread::sleep_for(100ms);
      *released = true;
    }
  };
  TaskPool pool(1s);
  std::atomic<bool> released{false};
  TaskGroup group(pool, testrt::background());
  auto probe = std::make_shared<Probe>(&released);
  // The move hands over the only reference, so the destructor runs when the pool or the group lets
  // go of the task and not at the end of the test.
  group.spawn([p = std::move(probe)](const Context&) {});
  group.stop();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace core
