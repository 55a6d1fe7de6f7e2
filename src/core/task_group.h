// TaskGroup: owns background tasks, so that their owner can cancel them and wait for them
// before its own members go away.
#pragma once

#include "core/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace core {

class TaskPool;

// Each task runs on the pool with a context derived from the group's own; the destructor
// (or stop()) cancels that context and waits until every task has returned. Declare a
// TaskGroup as the last member of its owner, so that it is destroyed first, while the
// members its tasks use still exist.
class TaskGroup {
 public:
  // The group's context derives from parent (normally a runtime's root), so the tasks' waits
  // and deadlines run on its clock, and it ends when parent ends.
  TaskGroup(TaskPool& pool, const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts f(ctx) on the pool. ctx is the group's context: it ends when the group stops.
  void spawn(std::function<void(const Context&)> f);
  // Cancels the group's context and waits for every task.
  void stop();
  size_t running() const;

 private:
  TaskPool& pool_;
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace core
