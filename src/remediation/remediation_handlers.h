// The HTTP routes of remediation control: the catalogue, proposals, approvals and action
// execution.
#pragma once

#include "http/request.h"
#include "http/router.h"
#include "remediation/remediation.h"

namespace remediation {

// GET /actions/catalog: every catalogue row, in table order.
void handleCatalog(const http::Request& req, http::Response& w);

// Adds GET /actions/catalog, POST /proposals, GET /proposals/{token},
// POST /proposals/{token}/approve, POST /proposals/{token}/reject and POST /actions/execute.
// rem must outlive the router.
void registerRemediationRoutes(http::Router& r, Remediation& rem);

}  // namespace remediation
