// The operators' approvals page: the proposals waiting for a decision, each with Approve and
// Reject buttons, so that a human decides from a browser instead of with curl.
//
// GET /approvals and POST /approvals need the human token as the password of HTTP Basic
// credentials (a browser asks for it; the user name is not looked at). Every form carries a
// form token bound to its proposal, and a decision is taken only from a request whose Origin
// is this service itself, so no other site can make an operator's browser decide. A decision
// goes through the same remediation operations as the JSON routes, with the same events.
#pragma once

#include "http/router.h"
#include "remediation/remediation.h"
#include "store/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace report {

// Form tokens: an HMAC-SHA256 of the proposal token under a key of the process. A form made
// for one proposal decides no other, and a page that was not served by this process (another
// site, or this service before a restart) cannot make one.
class FormTokens {
 public:
  // A fresh random key.
  FormTokens();
  explicit FormTokens(std::string key);

  std::string make(std::string_view proposal_token) const;
  bool matches(std::string_view proposal_token, std::string_view form_token) const;

 private:
  std::string key_;
};

// At most this many proposals are listed; the page says when more are waiting.
inline constexpr int kMaxListedProposals = 200;

// The page listing pending (as the store gives them, soonest to expire first), written a
// proposal at a time; what each proposal shows is bounded whatever it carries: its action
// with the catalogue's description, its target as "key: value" lines, its diagnosis as
// label and summary, when it was made and its age, its time left. more is true when the list
// was cut at kMaxListedProposals. Fails with write's error.
[[nodiscard]] core::Status writeApprovalsPage(const std::vector<store::PendingProposal>& pending,
                                              bool more, const FormTokens& forms,
                                              const http::BodyWriter& write);
// The same page as one text.
std::string renderApprovalsPage(const std::vector<store::PendingProposal>& pending, bool more,
                                const FormTokens& forms);

// What a decision came to, for the answer page.
struct Decision {
  bool done = false;   // the approval or rejection took effect
  std::string title;   // "Approved", "Rejected", "Not approved", …
  std::string detail;  // one sentence: what happened, or why nothing did
};
std::string renderDecisionPage(const Decision& d);

// Registers GET /approvals and POST /approvals. References must outlive the router.
void registerApprovalRoutes(http::Router& router, store::Store& store,
                            remediation::Remediation& rem, const std::string& human_token_file);

}  // namespace report
