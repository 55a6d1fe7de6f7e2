// The routes that belong to the service shell itself: liveness, metrics and the scenario list.
#pragma once

#include "http/request.h"
#include "metrics/registry.h"
#include "scenario/scenario.h"

namespace shell {

// GET /healthz: "ok" and a line break, touching no backend.
void handleHealthz(const http::Request& req, http::Response& w);

// GET /metrics: the text exposition of the registry.
void handleMetrics(const metrics::Registry& registry, http::Response& w);

// GET /scenarios: every loaded scenario, sorted by id; an empty array when none.
void handleScenarios(const scenario::ScenarioMap& scenarios, http::Response& w);

}  // namespace shell
