/*
 * Answers the shell's own routes from data already in memory, and turns objectives into chart
 * descriptions for the run page. The handlers fill in the response they are given and have no
 * failure path of their own.
 */
#include "shell/shell_routes.h"

#include <utility>
#include <vector>

namespace shell {

void handleHealthz(const http::Request&, http::Response& w) {
  w.status = 200;
  w.body = "ok\n";
}

void handleMetrics(const metrics::Registry& registry, http::Response& w) {
  w.status = 200;
  w.setHeader("Content-Type", metrics::kTextContentType);
  w.body = registry.expose();
}

void handleScenarios(const scenario::ScenarioMap& scenarios, http::Response& w) {
  std::vector<scenario::Scenario> list;
  list.reserve(scenarios.size());
  // Copied because the map's entries cannot be reordered in place.
  for (const auto& [id, sc] : scenarios) {
    list.push_back(sc);
  }
  scenario::sortScenarios(list);
  core::Json out = core::Json::array();
  for (const auto& sc : list) {
    out.push_back(scenario::scenarioJSON(sc));
  }
  http::writeJSON(w, 200, out);
}

std::vector<report::SloSeries> objectiveCharts(const campaign::Objectives& objectives) {
  std::vector<report::SloSeries> slos;
  for (const campaign::Objective& o : objectives.list) {
    report::SloSeries slo{o.name, o.expr, o.threshold};
    if (!objectives.builtin()) {
      slo.unit = o.unit == "seconds" ? "s" : o.unit;
      // An objective that passes at or above its threshold fails on the low side: with kAtLeast
      // and 0.99, a value of 0.98 fails.
      slo.low_fails =
          o.pass == campaign::Comparison::kAtLeast || o.pass == campaign::Comparison::kAbove;
    }
    slos.push_back(std::move(slo));
  }
  return slos;
}

}  // namespace shell
