// The operators' approvals page as routes: the proposals waiting for a decision, each with
// Approve and Reject buttons, so that a human decides from a browser instead of with curl.
//
// GET /approvals and POST /approvals need the human token as the password of HTTP Basic
// credentials (a browser asks for it; the user name is not looked at). Every form carries a
// form token bound to its proposal (form_tokens.h), and a decision is taken only from a
// request whose Origin is this service itself, so no other site can make an operator's
// browser decide. A decision goes through the same remediation operations as the JSON routes,
// with the same events.
#pragma once

#include "http/router.h"
#include "remediation/remediation.h"
#include "store/store.h"

#include <string>

namespace remediation {

// At most this many proposals are listed; the page says when more are waiting.
inline constexpr int kMaxListedProposals = 200;

// Registers GET /approvals and POST /approvals. References must outlive the router.
void registerApprovalRoutes(http::Router& router, store::Store& store, Remediation& rem,
                            const std::string& human_token_file);

}  // namespace remediation
