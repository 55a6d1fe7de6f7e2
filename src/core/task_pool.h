// An elastic thread pool: every task gets a thread at once (an idle one is reused, else a
// new one starts), so a slow task never delays another; threads idle for long end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace core {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits for running tasks to finish; queued tasks still run.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool; never destroyed.
  static TaskPool& global();

  // Runs task on a pool thread. An exception escaping the task is logged and dropped.
  void submit(std::function<void()> task);

  size_t threads() const;
  size_t idleThreads() const;

 private:
  void worker();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_ (includes spinning_)
  size_t spinning_ = 0;                      // guarded by mu_
  std::atomic<size_t> queued_{0};            // queue_.size(), readable without mu_
  bool stop_ = false;                        // guarded by mu_
};

}  // namespace core
