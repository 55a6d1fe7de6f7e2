/*
 * Writes the executing run as a labelled gauge sample, with the metric's HELP and TYPE lines
 * present even when no run is active.
 */
#include "campaign/run_active_metric.h"

namespace campaign {

void RunActiveMetric::expose(std::string& out) const {
  out += "# HELP harness_run_active 1 while the labelled run is executing\n";
  out += "# TYPE harness_run_active gauge\n";
  // Read once, so that all three labels describe the same run.
  std::optional<ActiveRun> run = current_();
  if (!run) {
    return;
  }
  out += "harness_run_active{campaign=\"";
  metrics::appendLabelValue(out, run->campaign);
  out += "\",model=\"";
  metrics::appendLabelValue(out, run->model);
  out += "\",run_id=\"";
  metrics::appendLabelValue(out, run->run_id);
  out += "\"} 1\n";
}

}  // namespace campaign
