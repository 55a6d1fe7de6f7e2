// The routes that belong to the service shell itself: liveness, metrics and the scenario list.
#pragma once

#include "campaign/objectives.h"
#include "http/request.h"
#include "metrics/registry.h"
#include "report/run_report.h"
#include "scenario/scenario.h"

#include <vector>

namespace shell {

// GET /healthz: "ok" and a line break, touching no backend.
void handleHealthz(const http::Request& req, http::Response& w);

// GET /metrics: the text exposition of the registry.
void handleMetrics(const metrics::Registry& registry, http::Response& w);

// GET /scenarios: every loaded scenario, sorted by id; an empty array when none.
void handleScenarios(const scenario::ScenarioMap& scenarios, http::Response& w);

// The run page's charts of the objectives, one per objective in their order: a file's with its
// own unit and failing side, the built-in ones by their names.
std::vector<report::SloSeries> objectiveCharts(const campaign::Objectives& objectives);

}  // namespace shell
