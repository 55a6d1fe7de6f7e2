#include "remediation/remediation_handlers.h"

#include "core/env.h"
#include "core/json.h"
#include "http/auth.h"

#include <string>

namespace remediation {
namespace {

void writeReply(http::Response& w, const Reply& r) { http::writeJSON(w, r.status, r.body); }

void refuse(http::Response& w, std::string_view message) {
  http::writeError(w, core::unauthorized(std::string(message)));
}

// Approvals are the human's gate on the AI agent's actions, so every decision on a proposal
// needs the human token as a bearer token; the auto-approval inside the harness needs none.
bool humanAuthorized(const Remediation& rem, const http::Request& req, http::Response& w) {
  if (http::bearerMatches(req, rem.settings().human_token_file)) {
    return true;
  }
  refuse(w, "human token required");
  return false;
}

// With an agent token file set, proposals need that token or the human token; a missing or
// empty agent token file refuses them all.
bool agentAuthorized(const Remediation& rem, const http::Request& req, http::Response& w) {
  const Settings& s = rem.settings();
  if (s.agent_token_file.empty()) {
    return true;
  }
  if (core::readFileTrim(s.agent_token_file) && (http::bearerMatches(req, s.agent_token_file) ||
                                                 http::bearerMatches(req, s.human_token_file))) {
    return true;
  }
  refuse(w, "agent token required");
  return false;
}

void handleProposal(Remediation& rem, const http::Request& req, http::Response& w) {
  if (!agentAuthorized(rem, req, w)) {
    return;
  }
  auto body = decodeProposalRequest(req.body);
  if (!body) {
    http::writeErr(w, 400, body.error().message());
    return;
  }
  if (body->approved && !humanAuthorized(rem, req, w)) {
    return;
  }
  writeReply(w, rem.propose(req.ctx, std::move(*body)));
}

void handleProposalApprove(Remediation& rem, const http::Request& req, http::Response& w) {
  if (!humanAuthorized(rem, req, w)) {
    return;
  }
  // The body is optional; one that does not decode counts as no approver.
  std::string by;
  if (auto doc = core::decodeFirstValue(req.body)) {
    std::string v;
    core::FieldReader f(*doc, "approveRequest");
    f.read("approved_by", v);
    if (f.status()) {
      by = v;
    }
  }
  writeReply(w, rem.approve(req.ctx, req.param("token"), by));
}

void handleProposalReject(Remediation& rem, const http::Request& req, http::Response& w) {
  if (!humanAuthorized(rem, req, w)) {
    return;
  }
  std::string by;
  std::string reason;
  if (auto doc = core::decodeFirstValue(req.body)) {
    std::string b;
    std::string r;
    core::FieldReader f(*doc, "rejectRequest");
    f.read("rejected_by", b).read("reason", r);
    if (f.status()) {
      by = b;
      reason = r;
    }
  }
  writeReply(w, rem.reject(req.ctx, req.param("token"), by, reason));
}

void handleActionExecute(Remediation& rem, const http::Request& req, http::Response& w) {
  auto body = decodeActionRequest(req.body);
  if (!body) {
    http::writeErr(w, 400, body.error().message());
    return;
  }
  writeReply(w, rem.execute(req.ctx, std::move(*body)));
}

}  // namespace

void handleCatalog(const http::Request&, http::Response& w) {
  core::Json out = core::Json::array();
  for (const CatalogEntry& e : catalog()) {
    out.push_back(toJSON(e));
  }
  http::writeJSON(w, 200, out);
}

void registerRemediationRoutes(http::Router& r, Remediation& rem) {
  // The token in these paths is the proposal's secret: the request log shows its end only.
  const http::RouteOptions secret_token{.secret_param = "token"};
  r.handle("GET", "/actions/catalog", handleCatalog);
  r.handle("POST", "/proposals",
           [&rem](const http::Request& req, http::Response& w) { handleProposal(rem, req, w); });
  r.handle(
      "GET", "/proposals/{token}",
      [&rem](const http::Request& req, http::Response& w) {
        writeReply(w, rem.getProposal(req.ctx, req.param("token")));
      },
      secret_token);
  r.handle(
      "POST", "/proposals/{token}/approve",
      [&rem](const http::Request& req, http::Response& w) { handleProposalApprove(rem, req, w); },
      secret_token);
  r.handle(
      "POST", "/proposals/{token}/reject",
      [&rem](const http::Request& req, http::Response& w) { handleProposalReject(rem, req, w); },
      secret_token);
  r.handle("POST", "/actions/execute", [&rem](const http::Request& req, http::Response& w) {
    handleActionExecute(rem, req, w);
  });
}

}  // namespace remediation
