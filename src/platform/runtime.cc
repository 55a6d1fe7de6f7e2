/*
 * Builds the timers on the task pool and the core runtime on the timers, in declaration order.
 */
#include "platform/runtime.h"

#include <chrono>

namespace platform {

Runtime::Runtime(size_t max_threads, const core::Clock& clock)
    : pool_(std::chrono::seconds(30), max_threads),
      timers_(pool_, clock),
      core_(timers_),
      http_(http::newHttpClient()) {}

Runtime::~Runtime() = default;

}  // namespace platform
