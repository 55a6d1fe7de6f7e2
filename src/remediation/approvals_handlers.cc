/*
 * Serves the approvals page and turns its form posts into approve and reject calls on Remediation.
 * Both routes pass the password check first. The GET path reads the pending proposals from the
 * store, pairs each with a form token and a description, and streams the page. The POST path
 * checks the request's origin, then the form token, then the decision, and only then changes
 * anything. The two paths share one FormTokens, so a form made by the first can be verified by the
 * second.
 */
#include "remediation/approvals_handlers.h"

#include "core/text.h"
#include "http/auth.h"
#include "http/form_decode.h"
#include "remediation/catalog.h"
#include "remediation/form_tokens.h"
#include "report/approvals_page.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

namespace remediation {
namespace {

// Bounds the store read for the list; writing the page afterwards is not under this limit.
constexpr auto kPageLimit = std::chrono::seconds(15);

// Whether the request comes from a page of this service: its Origin names the host the
// request was sent to. A browser sends Origin with every form post; a post without one, or
// from another origin (another site, a sandboxed "null" origin), decides nothing.
bool sameOrigin(const http::Request& req) {
  std::string origin = req.header("Origin");
  std::string host = req.header("Host");
  if (origin.empty() || host.empty()) {
    return false;
  }
  std::string_view rest = origin;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  return core::equalFold(rest, host);
}

// The pending proposals as the page lists them: each with its form token and the catalogue's
// description of its action.
std::vector<report::ListedProposal> listed(std::vector<store::PendingProposal> rows,
                                           const FormTokens& forms) {
  std::vector<report::ListedProposal> out;
  out.reserve(rows.size());
  for (store::PendingProposal& p : rows) {
    // The entry and the form token are taken from p before the push_back below moves it away; read
    // later, they would come from a moved-from proposal.
    const CatalogEntry* entry = catalogEntry(p.proposal.action_id);
    std::string form_token = forms.make(p.proposal.token);
    out.push_back({.pending = std::move(p),
                   .form_token = std::move(form_token),
                   .action_description = entry != nullptr ? entry->description : ""});
  }
  return out;
}

void handleList(store::Store& store, const FormTokens& forms, const http::Request& req,
                http::Response& w) {
  auto ctx = req.ctx.withTimeout(kPageLimit);
  // One row beyond the page's limit is asked for: 201 rows back mean that more are waiting,
  // exactly 200 do not. The extra row is cut off before display.
  auto list = store.pendingProposals(ctx, kMaxListedProposals + 1);
  if (list.err) {
    report::writeDecisionPage(
        w, http::statusFor(*list.err),
        {.title = "Approvals unavailable",
         .detail = fmt::format("The proposals could not be read: {}.", list.err->message())});
    return;
  }
  bool more = list.rows.size() > static_cast<size_t>(kMaxListedProposals);
  if (more) {
    list.rows.resize(kMaxListedProposals);
  }
  report::setApprovalsPageHeaders(w, 200);
  // The rows and their form tokens are built now, and the callback owns them through the shared
  // pointer, so it does not depend on this function's locals.
  w.stream = [rows = std::make_shared<std::vector<report::ListedProposal>>(
                  listed(std::move(list.rows), forms)),
              more](const http::BodyWriter& write) {
    return report::writeApprovalsPage(*rows, more, write);
  };
}

void handleDecision(Remediation& rem, const FormTokens& forms, const http::Request& req,
                    http::Response& w) {
  if (!sameOrigin(req)) {
    report::writeDecisionPage(
        w, 403,
        {.title = "Decision refused",
         .detail = "Decisions are taken only from this service's own approvals page."});
    return;
  }
  auto form = http::parseForm(req.body);
  std::string token = http::formValue(form, "proposal");
  std::string decision = http::formValue(form, "decision");
  if (!forms.matches(token, http::formValue(form, "form_token"))) {
    report::writeDecisionPage(w, 403,
                              {.title = "Decision refused",
                               .detail = "This form was not made for this proposal by this "
                                         "service; reload the approvals page."});
    return;
  }
  std::string by = http::formValue(form, "by");
  bool approve = decision == "approve";
  // Only the exact words approve and reject pass; a missing or differently spelled value must not
  // fall through to a rejection.
  if (!approve && decision != "reject") {
    report::writeDecisionPage(
        w, 400, {.title = "Decision refused", .detail = "The form names no decision."});
    return;
  }
  core::Status st;
  if (approve) {
    if (auto approved = rem.approve(req.ctx, token, by); !approved) {
      st = std::unexpected(approved.error());
    }
  } else {
    st = rem.reject(req.ctx, token, by, http::formValue(form, "reason"));
  }
  report::writeDecisionPage(w, st ? 200 : http::statusFor(st.error()),
                            report::decisionOf(st, approve, token));
}

}  // namespace

void registerApprovalRoutes(http::Router& router, store::Store& store, Remediation& rem,
                            const std::string& human_token_file) {
  // Each handler holds a share of it, as both outlive this call. With a separate random key per
  // route, every posted form would be refused.
  auto forms = std::make_shared<FormTokens>();
  // handle, for a request that presents the human token as its Basic password.
  auto signed_in = [&human_token_file](auto handle) {
    return [human_token_file, handle](const http::Request& req, http::Response& w) {
      if (!http::basicPasswordMatches(req, human_token_file)) {
        report::askForHumanToken(w);
        return;
      }
      handle(req, w);
    };
  };
  router.handle("GET", "/approvals",
                signed_in([&store, forms](const http::Request& req, http::Response& w) {
                  handleList(store, *forms, req, w);
                }));
  router.handle("POST", "/approvals",
                signed_in([&rem, forms](const http::Request& req, http::Response& w) {
                  handleDecision(rem, *forms, req, w);
                }));
}

}  // namespace remediation
