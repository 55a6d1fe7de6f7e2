// The bound of the task pool: a full pool queues, a failed thread start counts as full.
#include "core/task_pool.h"

#include "fakes/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many have started.
struct Blockers {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

  std::function<void()> task() {
    return [this] {
      started.fetch_add(1);
      released.wait();
      finished.fetch_add(1);
    };
  }
};

TEST(TaskPool, TasksBeyondTheMaximumWaitInTheQueue) {
  Blockers b;
  TaskPool pool(1min, 2);
  for (int i = 0; i < 5; ++i) {
    pool.submit(b.task());
  }
  ASSERT_TRUE(fakes::waitUntil([&] { return b.started.load() == 2; }));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.queued(), 3u);

  // A raised maximum starts threads for the waiting tasks at once.
  pool.setMaxThreads(4);
  ASSERT_TRUE(fakes::waitUntil([&] { return b.started.load() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_EQ(pool.queued(), 1u);

  b.release.set_value();
  ASSERT_TRUE(fakes::waitUntil([&] { return b.finished.load() == 5; }));
  EXPECT_LE(pool.threads(), 4u);
}

TEST(TaskPool, LoweredMaximumEndsSurplusThreads) {
  Blockers b;
  TaskPool pool(1min, 4);
  for (int i = 0; i < 4; ++i) {
    pool.submit(b.task());
  }
  ASSERT_TRUE(fakes::waitUntil([&] { return b.started.load() == 4; }));
  pool.setMaxThreads(1);
  b.release.set_value();
  ASSERT_TRUE(fakes::waitUntil([&] { return b.finished.load() == 4; }));
  EXPECT_TRUE(fakes::waitUntil([&] { return pool.threads() == 1; }));
}

TEST(TaskPool, AFailedThreadStartCountsAsAFullPool) {
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};
  TaskPool pool(1min, 8, [&](std::function<void()> body) {
    if (refuse) {
      refused.fetch_add(1);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  });
  Blockers b;
  pool.submit(b.task());
  ASSERT_TRUE(fakes::waitUntil([&] { return b.started.load() == 1; }));

  // No thread can start: the tasks wait instead of ending the process.
  refuse = true;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.queued(), 3u);
  EXPECT_EQ(ran.load(), 0);

  // The one thread there is takes them once it is free.
  b.release.set_value();
  EXPECT_TRUE(fakes::waitUntil([&] { return ran.load() == 3; }));
}

}  // namespace
}  // namespace core
