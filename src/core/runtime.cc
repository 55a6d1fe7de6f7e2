#include "core/runtime.h"

#include "core/timer_service.h"

namespace core {

Runtime::Runtime(TimerService& timers, metrics::Registry& metrics, http::HttpClient& http)
    : timers_(timers),
      clock_(timers.clock()),
      pool_(timers.pool()),
      metrics_(metrics),
      http_(http),
      background_(Context::background(timers)) {}

}  // namespace core
