#include "core/task_pool.h"

#include <exception>
#include <thread>

#include "core/log.h"

namespace core {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stop_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

TaskPool& TaskPool::global() {
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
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
  --threads_;
  // Notify while holding the lock: once it is released the pool may be destroyed.
  exit_cv_.notify_all();
}

}  // namespace core
