/*
 * Builds the runtime from one timer service, which supplies its other parts.
 */
#include "core/runtime.h"

#include "core/timer_service.h"

namespace core {

Runtime::Runtime(TimerService& timers)
    : timers_(timers),
      clock_(timers.clock()),
      pool_(timers.pool()),
      background_(Context::background(timers)) {}

}  // namespace core
