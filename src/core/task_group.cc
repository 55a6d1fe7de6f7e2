#include "core/task_group.h"

#include "core/scope_exit.h"
#include "core/task_pool.h"

namespace core {

TaskGroup::TaskGroup(TaskPool& pool, const Context& parent)
    : pool_(pool), ctx_(parent.withCancel()) {}

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::spawn(std::function<void(const Context&)> f) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  pool_.submit([this, f = std::move(f)]() mutable {
    core::ScopeExit done([this] {
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    });
    // Declared after `done`, so the task and everything it captured are destroyed before
    // stop() can return; otherwise captures would outlive the group's owner.
    std::function<void(const Context&)> task = std::move(f);
    task(ctx_);
  });
}

void TaskGroup::stop() {
  ctx_.cancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace core
