#include "remediation/remediation_handlers.h"

#include "core/env.h"
#include "core/json.h"
#include "http/auth.h"

#include <string>

namespace remediation {
namespace {

// The answer of a stored proposal.
core::Json proposalJSON(const store::ProposalRow& row) {
  return core::jsonMap({{"token", row.token},
                        {"run_id", core::optJSON(row.run_id)},
                        {"scenario_id", core::optJSON(row.scenario_id)},
                        {"action_id", row.action_id},
                        {"approved", row.approved_at.has_value()},
                        {"approved_at", core::optTimeJSON(row.approved_at)},
                        {"approved_by", core::optJSON(row.approved_by)},
                        {"executed", row.executed_at.has_value()},
                        {"executed_at", core::optTimeJSON(row.executed_at)},
                        {"expires_at", core::timeJSON(row.expires_at)}});
}

// The answer of an authorized action: 202 when it was only recorded, 200 when the harness
// carried it out. An action that failed answers 500 with the action's own fields beside its
// error, not the one-key error object, so that the caller sees its actor and result.
void writeActionReport(http::Response& w, const ActionReport& r) {
  if (r.recorded_only) {
    http::writeJSON(w, 202,
                    core::jsonMap({{"action_id", r.action_id},
                                   {"layer", r.layer},
                                   {"note",
                                    "not executed by the harness (platform-internal or "
                                    "human-only); recorded in events"},
                                   {"recorded_only", true}}));
    return;
  }
  if (!r.status) {
    http::writeJSON(w, 500,
                    core::jsonMap({{"action_id", r.action_id},
                                   {"actor", r.actor},
                                   {"error", r.status.error().message()},
                                   {"result", r.result}}));
    return;
  }
  http::writeJSON(
      w, 200,
      core::jsonMap({{"action_id", r.action_id}, {"actor", r.actor}, {"result", r.result}}));
}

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
    http::writeError(w, body.error());
    return;
  }
  if (body->approved && !humanAuthorized(rem, req, w)) {
    return;
  }
  auto made = rem.propose(req.ctx, std::move(*body));
  if (!made) {
    http::writeError(w, made.error());
    return;
  }
  http::writeJSON(w, 201,
                  core::jsonMap({{"approved", made->approved},
                                 {"expires_at", core::optTimeJSON(made->expires_at)},
                                 {"expires_in_s", static_cast<double>(made->ttl_seconds)},
                                 {"token", made->token}}));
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
  const std::string token = req.param("token");
  auto approved_by = rem.approve(req.ctx, token, by);
  if (!approved_by) {
    http::writeError(w, approved_by.error());
    return;
  }
  http::writeJSON(
      w, 200, core::jsonMap({{"approved", true}, {"approved_by", *approved_by}, {"token", token}}));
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
  const std::string token = req.param("token");
  if (auto st = rem.reject(req.ctx, token, by, reason); !st) {
    http::writeError(w, st.error());
    return;
  }
  http::writeJSON(w, 200, core::jsonMap({{"rejected", true}, {"token", token}}));
}

void handleActionExecute(Remediation& rem, const http::Request& req, http::Response& w) {
  auto body = decodeActionRequest(req.body);
  if (!body) {
    http::writeError(w, body.error());
    return;
  }
  auto report = rem.execute(req.ctx, *body);
  if (!report) {
    http::writeError(w, report.error());
    return;
  }
  writeActionReport(w, *report);
}

void handleProposalGet(Remediation& rem, const http::Request& req, http::Response& w) {
  auto row = rem.getProposal(req.ctx, req.param("token"));
  if (!row) {
    http::writeError(w, row.error());
    return;
  }
  http::writeJSON(w, 200, proposalJSON(*row));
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
      [&rem](const http::Request& req, http::Response& w) { handleProposalGet(rem, req, w); },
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
