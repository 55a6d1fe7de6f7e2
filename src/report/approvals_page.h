// The operators' approvals page as HTML: the proposals waiting for a decision, each with
// Approve and Reject buttons, and the page that answers a decision. Rendering only: the routes
// that serve these pages and take the decisions are remediation's
// (remediation/approvals_handlers.h), which hand each proposal's form token in as data.
#pragma once

#include "core/error.h"
#include "http/request.h"
#include "store/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace report {

// One proposal as the page lists it: the store's row and what the caller adds to it.
struct ListedProposal {
  store::PendingProposal pending;
  std::string form_token;               // carried by the proposal's forms as it is
  std::string_view action_description;  // the catalogue's text of the action; empty: none
};

// The page listing proposals in the order given (the store's: soonest to expire first),
// written a proposal at a time; what each proposal shows is bounded whatever it carries: its
// action with its description, its target as "key: value" lines, its diagnosis as label and
// summary, when it was made and its age, its time left. more is true when the caller cut the
// list. Fails with write's error.
[[nodiscard]] core::Status writeApprovalsPage(const std::vector<ListedProposal>& listed, bool more,
                                              const http::BodyWriter& write);
// The same page as one text.
std::string renderApprovalsPage(const std::vector<ListedProposal>& listed, bool more);

// What a decision came to, for the answer page.
struct Decision {
  bool done = false;   // the approval or rejection took effect
  std::string title;   // "Approved", "Rejected", "Not approved", …
  std::string detail;  // one sentence: what happened, or why nothing did
};
std::string renderDecisionPage(const Decision& d);

// The outcome of an approval (approve) or rejection of the proposal with proposal_token, as
// the page tells it.
Decision decisionOf(const core::Status& st, bool approve, std::string_view proposal_token);

// Sets status and the headers every approvals page carries: nothing is cached (the forms hold
// proposal tokens), nothing is loaded from elsewhere, forms post only here, and no other site
// may frame the page to trick a click.
void setApprovalsPageHeaders(http::Response& w, int status);
// Answers with the decision page and those headers.
void writeDecisionPage(http::Response& w, int status, const Decision& d);
// Answers 401 with a challenge that makes a browser ask its user for credentials and send
// them as Basic: the human operators' token as the password.
void askForHumanToken(http::Response& w);

}  // namespace report
