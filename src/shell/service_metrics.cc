/*
 * Creates the service's metrics and hands them to a registry. Both sides share ownership through
 * shared_ptr, so a change made through ServiceMetrics is a change to the object the registry was
 * given.
 */
#include "shell/service_metrics.h"

namespace shell {

ServiceMetrics newServiceMetrics() {
  // Initialised by position, so the order must match the fields of ServiceMetrics. The two gauges
  // have the same type: swapping them would still compile and exchange their meanings.
  return {
      std::make_shared<metrics::CounterFamily>("harness_alerts_received_total",
                                               "Grafana webhook alerts by name/status",
                                               std::vector<std::string>{"alertname", "status"}),
      std::make_shared<metrics::CounterFamily>(
          "harness_actions_total", "Executed catalogue actions by id/actor/result",
          std::vector<std::string>{"action_id", "actor", "result"}),
      std::make_shared<metrics::Gauge>("harness_runs_active", "1 while a run is executing"),
      std::make_shared<metrics::Gauge>(
          "harness_injections_unreverted",
          "Injections not reverted: a revert failed, or no live instance holds their run"),
      std::make_shared<metrics::GaugeFamily>(
          "harness_fault_active",
          "1 from the start of a fault's inject step until its revert succeeded",
          std::vector<std::string>{"scenario", "method"}),
  };
}

core::Status registerServiceMetrics(metrics::Registry& registry, const ServiceMetrics& m) {
  // Stops at the first failure; metrics added before it stay in the registry.
  RETURN_IF_ERROR(registry.add(m.alerts));
  RETURN_IF_ERROR(registry.add(m.actions));
  RETURN_IF_ERROR(registry.add(m.runs_active));
  RETURN_IF_ERROR(registry.add(m.injections_unreverted));
  RETURN_IF_ERROR(registry.add(m.fault_active));
  return {};
}

}  // namespace shell
