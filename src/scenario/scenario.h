// Fault scenarios: the file format, loading a directory of them, and the summary of the
// inject step that is stored with each scenario.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scenario {

// One inject or revert step. What each method does is the step runner's business.
struct Step {
  std::string method{};
  std::string manifest{};
  std::string k8s_namespace{};
  std::string deployment{};
  int32_t replicas = 0;
  std::string host{};
  std::string command{};
  std::string op{};
  std::string instance{};
  std::string mig{};
  int64_t size = 0;
  std::string database{};
  std::string sql{};
  int64_t wait_s = 0;
};

struct Scenario {
  std::string id{};
  std::string path{};
  std::string asset{};
  int64_t expected_layer = 0;
  std::string ground_truth_label{};
  std::string ground_truth_action{};
  std::string description{};
  Step inject;
  Step revert;
  int64_t escalate_after_s = 0;
  core::Json notes = core::Json::object();  // free-form mapping, keys sorted
  // The objectives whose recovery ends the scenario's observation, by name; empty: all of them.
  std::vector<std::string> recovery_objectives{};

  // The JSON object summarising the inject step.
  core::Json injectionSpec() const;
};

using ScenarioMap = std::map<std::string, Scenario>;

// The Compute Engine operations a "gcloud" step may name.
inline constexpr std::string_view kGcloudOps[] = {"mig_resize",     "mig_recreate",
                                                  "instance_stop",  "instance_reset",
                                                  "instance_start", "instance_delete"};

// Loads every "*.yaml" file of dir (not recursive, in path order). Errors:
// "no scenario files in DIR", a read error, "PATH: <decoder error>", "PATH: missing id",
// "PATH: duplicate id ID". A scenario that cannot run (notRunnableReason) loads.
[[nodiscard]] core::Result<ScenarioMap> loadScenarios(const std::string& dir);

// Why a run may not include the scenario, or "" when it may: a "gcloud" step whose op is none
// of kGcloudOps ("inject: unknown gcp op \"stop\"", or revert). Such a step would fail when
// run; one in the revert would leave its fault in place, so the scenario is never injected.
std::string notRunnableReason(const Scenario& s);

// Decodes the first YAML document of one scenario file, without the checks of LoadScenarios
// (id present and unique, empty methods). Errors carry the decoder's text without the path.
[[nodiscard]] core::Result<Scenario> parseScenario(std::string_view text);

// The value of the first "kind:" line of a manifest, trimmed; empty when there is none.
std::string manifestKind(std::string_view manifest);

// Sorts by ID in byte order.
void sortScenarios(std::vector<Scenario>& list);

// The JSON forms used by GET /scenarios. A scenario that cannot run also carries
// "runnable": false and "not_runnable_reason".
core::Json stepJSON(const Step& s);
core::Json scenarioJSON(const Scenario& s);

}  // namespace scenario
