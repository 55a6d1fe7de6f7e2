// The service's own metrics, created with the App and registered with its registry at
// start-up.
#pragma once

#include "core/error.h"
#include "metrics/registry.h"

#include <memory>

namespace shell {

struct ServiceMetrics {
  // Webhook alerts by alert name and status.
  std::shared_ptr<metrics::CounterFamily> alerts;
  // Executed catalogue actions by action id, actor and result.
  std::shared_ptr<metrics::CounterFamily> actions;
  // 1 while a run is executing.
  std::shared_ptr<metrics::Gauge> runs_active;
};

// A fresh set of the three metrics, every value zero.
ServiceMetrics newServiceMetrics();

// Adds the three metrics to the registry; fails when one is already there.
[[nodiscard]] core::Status registerServiceMetrics(metrics::Registry& registry,
                                                  const ServiceMetrics& m);

}  // namespace shell
