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
  // Injections whose fault may still be live with no revert under way: a revert failed, or
  // no live instance holds their run (as the last search for abandoned runs found them).
  std::shared_ptr<metrics::Gauge> injections_unreverted;
  // 1 from a fault's inject step start until its revert succeeded, by scenario and method.
  std::shared_ptr<metrics::GaugeFamily> fault_active;
};

// A fresh set of the service's metrics, every value zero.
ServiceMetrics newServiceMetrics();

// Adds the metrics to the registry; fails when one is already there.
[[nodiscard]] core::Status registerServiceMetrics(metrics::Registry& registry,
                                                  const ServiceMetrics& m);

}  // namespace shell
