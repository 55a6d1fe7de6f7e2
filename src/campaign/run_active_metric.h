// harness_run_active: the executing run as a metric, so that dashboards can mark a run's
// span and name it.
#pragma once

#include "campaign/active_run.h"
#include "metrics/registry.h"

#include <functional>
#include <optional>
#include <string>

namespace campaign {

// A gauge read from the run manager when scraped: one sample
// harness_run_active{campaign="...",model="...",run_id="..."} 1 while a run executes, none
// otherwise (the series ends with the run; harness_runs_active is the unlabelled 0 or 1).
// Thread-safe as far as current is.
class RunActiveMetric : public metrics::Collector {
 public:
  using Current = std::function<std::optional<ActiveRun>()>;
  explicit RunActiveMetric(Current current) : current_(std::move(current)) {}

  const std::string& name() const override { return name_; }
  void expose(std::string& out) const override;

 private:
  const std::string name_ = "harness_run_active";
  Current current_;
};

}  // namespace campaign
