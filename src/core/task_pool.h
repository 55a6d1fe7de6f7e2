// An elastic, bounded thread pool: a task gets a thread at once (an idle one is reused, else
// a new one starts) until the pool holds its maximum of threads; beyond it tasks wait in the
// queue for the next free thread. Threads idle for long end.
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
  // The maximum number of threads unless the service's settings change it.
  static constexpr size_t kDefaultMaxThreads = 256;

  // Starts a thread that runs body; throws std::system_error when no thread can start.
  // Replaceable by tests.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    size_t max_threads = kDefaultMaxThreads, ThreadStarter start_thread = {});
  // Waits for running tasks to finish; queued tasks still run.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task on a pool thread. An exception escaping the task is logged and dropped. When
  // the pool is full, or a new thread cannot start (counted as a full pool), the task waits
  // in the queue; it then runs once a thread is free, which needs at least one thread to
  // exist or a later submit to start one.
  void submit(std::function<void()> task);

  // Changes the maximum (at least 1). Threads above a lowered maximum end as their tasks
  // return; a raised maximum starts threads for waiting tasks at once.
  void setMaxThreads(size_t n);
  size_t maxThreads() const;

  size_t threads() const;
  size_t idleThreads() const;
  size_t queued() const;

 private:
  void worker();
  // Starts one thread unless the pool is full or the start fails; mu_ held.
  bool startThreadLocked();

  const std::chrono::milliseconds idle_timeout_;
  const ThreadStarter start_thread_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t max_threads_;                       // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t exiting_ = 0;             // threads that left the count and are finishing; guarded by mu_
  size_t idle_ = 0;                // guarded by mu_ (includes spinning_)
  size_t spinning_ = 0;            // guarded by mu_
  bool start_failed_ = false;      // guarded by mu_; the last start failed
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without mu_
  bool stop_ = false;              // guarded by mu_
};

}  // namespace core
