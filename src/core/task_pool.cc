#include "core/task_pool.h"

#include "core/log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace core {
namespace {

// Tells the processor that this thread is spinning, so it yields resources to its sibling.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, size_t max_threads,
                   ThreadStarter start_thread)
    : idle_timeout_(idle_timeout),
      start_thread_(start_thread ? std::move(start_thread)
                                 : ThreadStarter([](std::function<void()> body) {
                                     std::thread(std::move(body)).detach();
                                   })),
      max_threads_(std::max<size_t>(max_threads, 1)) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stop_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0 && exiting_ == 0; });
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (idle_ >= queue_.size()) {
    if (spinning_ < queue_.size()) {
      work_cv_.notify_one();
    }
    return;
  }
  startThreadLocked();
}

bool TaskPool::startThreadLocked() {
  if (threads_ >= max_threads_) {
    return false;  // full: the task waits for a thread to come free
  }
  ++threads_;
  try {
    start_thread_([this] { worker(); });
  } catch (const std::system_error& e) {
    // Out of threads or address space: the same as a full pool, never the end of the process.
    --threads_;
    if (!start_failed_) {
      logf("task pool: cannot start a thread ({}); tasks wait for a free one", e.what());
    }
    start_failed_ = true;
    return false;
  }
  start_failed_ = false;
  return true;
}

void TaskPool::setMaxThreads(size_t n) {
  std::lock_guard lock(mu_);
  max_threads_ = std::max<size_t>(n, 1);
  size_t waiting = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
  for (size_t i = 0; i < waiting && startThreadLocked(); ++i) {
  }
}

size_t TaskPool::maxThreads() const {
  std::lock_guard lock(mu_);
  return max_threads_;
}

size_t TaskPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t TaskPool::idleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void TaskPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        logf("task failed: {}", e.what());
      } catch (...) {
        logf("task failed with an unknown exception");
      }
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      if (threads_ > max_threads_) {
        break;  // the maximum was lowered
      }
      if (queue_.empty() && !stop_) {
        // Briefly look for the next task before sleeping: a task that follows soon after
        // (the next request of a busy server) then costs no wake-up on either side.
        ++idle_;
        ++spinning_;
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (queued_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
          cpuRelax();
        }
        lock.lock();
        --spinning_;
        --idle_;
      }
      continue;
    }
    if (stop_) {
      break;
    }
    ++idle_;
    bool woke = work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stop_; });
    --idle_;
    if (!woke) {
      break;  // idle too long
    }
  }
  // The thread stops counting now, under the same lock as the decision to leave, so that a
  // lowered maximum ends exactly the surplus. OpenSSL keeps per-thread state (its random
  // generator, its error queue) that it frees as the thread exits; this thread is detached and
  // may still be exiting when the process ends, which would leave that state looking leaked. So
  // it frees that state first, while the pool (counting it as exiting) waits for it.
  --threads_;
  ++exiting_;
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --exiting_;
  // Notify while holding the lock: once it is released the pool may be destroyed.
  exit_cv_.notify_all();
}

}  // namespace core
