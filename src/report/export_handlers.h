// The routes for outside tools: GET /campaigns/{campaign}/verdicts.csv and .../verdicts.jsonl
// (a campaign's verdicts for analysis tools), GET /runs/{id}/junit.xml (a run as a CI test
// report) and GET /proposals (the pending proposals as JSON, for the command-line client).
#pragma once

#include "http/router.h"
#include "store/store.h"

#include <string>

namespace report {

// Registers the four routes; store must outlive the router. GET /proposals lists one-time
// tokens and requires the human operators' token (read from human_token_file at each request)
// as "Authorization: Bearer <token>".
void registerExportRoutes(http::Router& router, store::Store& store,
                          const std::string& human_token_file);

}  // namespace report
