// The run endpoints: POST /runs, GET /runs, GET /runs/{id}, POST /runs/{id}/finish and
// POST /runs/{id}/abort.
#pragma once

#include "campaign/run_manager.h"
#include "http/router.h"

namespace campaign {

// Registers the five run routes on router; runs must outlive the router. When the manager's
// settings name an experimenter token file, the three POST routes require that token.
void registerRunRoutes(http::Router& router, RunManager& runs);

}  // namespace campaign
