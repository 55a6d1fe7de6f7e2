#include "report/approvals_page.h"

#include "core/json.h"
#include "core/time.h"
#include "report/html.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace report {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// What one proposal shows at most, whatever it carries: the diagnosis summary's first
// characters, the target's first keys, each value's first characters.
constexpr size_t kDiagnosisShown = 300;
constexpr size_t kLabelShown = 120;
constexpr size_t kTargetKeysShown = 12;
constexpr size_t kTargetValueShown = 160;

std::string suffixOf(std::string_view token) {
  return std::string(token.size() > 6 ? token.substr(token.size() - 6) : token);
}

// "4 min 05 s", "12 s", "2 h 03 min", "3 d 04 h".
std::string spanText(double seconds) {
  auto s = static_cast<int64_t>(std::floor(std::clamp(seconds, 0.0, 1e15)));
  if (s >= 86400) {
    return fmt::format("{} d {:02} h", s / 86400, (s % 86400) / 3600);
  }
  if (s >= 3600) {
    return fmt::format("{} h {:02} min", s / 3600, (s % 3600) / 60);
  }
  if (s >= 60) {
    return fmt::format("{} min {:02} s", s / 60, s % 60);
  }
  return fmt::format("{} s", s);
}

// Cuts at a character boundary: a cut never leaves half of a UTF-8 sequence.
std::string shortened(std::string_view s, size_t max) {
  if (s.size() <= max) {
    return std::string(s);
  }
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(s.substr(0, end)) + "…";
}

// The diagnosis as its root-cause label (the key the verdict scores) and its summary, each
// cut to a few lines; the rest of the diagnosis service's answer stays in the events.
void appendDiagnosis(std::string& out, const core::Json& d) {
  const std::string label = core::stringField(d, "root_cause_label").value_or("");
  const std::string summary = core::stringField(d, "summary").value_or("");
  if (label.empty() && summary.empty()) {
    out += "-";
    return;
  }
  if (!label.empty()) {
    out += "<b>";
    appendEscaped(out, shortened(label, kLabelShown));
    out += "</b>";
  }
  if (!summary.empty()) {
    out += "<div class=\"summary\">";
    appendEscaped(out, shortened(summary, kDiagnosisShown));
    out += "</div>";
  }
}

// The target as "key: value" lines, strings as they are and other values as JSON, a bounded
// number of them.
void appendTarget(std::string& out, const core::Json& target) {
  if (!target.is_object() || target.empty()) {
    out += "-";
    return;
  }
  size_t shown = 0;
  for (auto it = target.begin(); it != target.end(); ++it) {
    if (shown == kTargetKeysShown) {
      out += fmt::format("<div class=\"more\">and {} more</div>", target.size() - shown);
      break;
    }
    out += "<div><span class=\"key\">";
    appendEscaped(out, shortened(it.key(), kTargetValueShown));
    out += ":</span> ";
    appendEscaped(out, shortened(it->is_string() ? it->get<std::string>() : core::toJSON(*it),
                                 kTargetValueShown));
    out += "</div>";
    ++shown;
  }
}

// The action's id and its description.
void appendAction(std::string& out, const std::string& action_id, std::string_view description) {
  out += "<b>";
  appendEscaped(out, action_id);
  out += "</b>";
  if (!description.empty()) {
    out += "<div class=\"desc\">";
    appendEscaped(out, description);
    out += "</div>";
  }
}

// "2026-12-18 09:30:12 UTC" with "5 min 00 s ago" below it.
void appendProposed(std::string& out, const store::PendingProposal& p) {
  // RFC 3339 of whole seconds: "2026-12-18T09:30:12Z".
  std::string at = core::formatTime(std::chrono::floor<std::chrono::seconds>(p.created_at));
  std::replace(at.begin(), at.end(), 'T', ' ');
  if (at.ends_with('Z')) {
    at.replace(at.size() - 1, 1, " UTC");
  }
  appendEscaped(out, at);
  out += fmt::format("<div class=\"age\">{} ago</div>", spanText(p.age_seconds));
}

void appendForm(std::string& out, const ListedProposal& p, bool approve) {
  const std::string& token = p.pending.proposal.token;
  out += "<form method=\"post\" action=\"/approvals\">";
  out += "<input type=\"hidden\" name=\"proposal\" value=\"";
  appendEscaped(out, token);
  out += "\"><input type=\"hidden\" name=\"form_token\" value=\"";
  appendEscaped(out, p.form_token);
  out += "\"><input type=\"hidden\" name=\"decision\" value=\"";
  out += approve ? "approve" : "reject";
  out += "\">";
  if (approve) {
    out += "<input name=\"by\" placeholder=\"your name\" aria-label=\"approved by\" size=\"10\">";
    out += "<button type=\"submit\" class=\"approve\">Approve</button>";
  } else {
    out += "<input name=\"reason\" placeholder=\"reason\" aria-label=\"reason\" size=\"10\">";
    out += "<button type=\"submit\" class=\"reject\">Reject</button>";
  }
  out += "</form>";
}

constexpr const char* kStyle =
    "<style>td form{display:flex;gap:.3em;margin:.15em 0}"
    "button.approve{background:#1a7f37;color:#fff;border:0;padding:.3em .8em;border-radius:3px}"
    "button.reject{background:#b42318;color:#fff;border:0;padding:.3em .8em;border-radius:3px}"
    ".target{font-family:monospace;font-size:.9em;overflow-wrap:anywhere;min-width:16em;"
    "max-width:28em}"
    ".target .key{color:#555;white-space:nowrap}.desc,.age,.more{color:#555;font-size:.85em}"
    ".diag{max-width:32em}.summary{margin-top:.2em}</style>";

}  // namespace

core::Status writeApprovalsPage(const std::vector<ListedProposal>& listed, bool more,
                                const http::BodyWriter& write) {
  std::string out;
  appendPageStart(out, "Approvals");
  out += kStyle;
  out += "<h1>Proposals waiting for a decision</h1>";
  if (listed.empty()) {
    out += "<p>No proposal is waiting for a decision.</p>";
  } else {
    out += fmt::format(
        "<p>{} pending, the soonest to expire first{}. Approving lets the agent carry out the "
        "action with its token; the time from proposal to approval is the run's MTTA.</p>",
        listed.size(), more ? fmt::format(" (only the first {} shown)", listed.size()) : "");
    out +=
        "<table><thead><tr><th>Action</th><th>Target</th><th>Diagnosis</th>"
        "<th>Run / scenario</th><th>Proposed</th><th>Time left</th><th>Proposal</th>"
        "<th>Decision</th></tr></thead><tbody>";
  }
  // One piece per proposal: the page is never whole in memory.
  for (const ListedProposal& l : listed) {
    RETURN_IF_ERROR(write(out));
    out.clear();
    const store::PendingProposal& p = l.pending;
    const store::ProposalRow& row = p.proposal;
    out += "<tr><td>";
    appendAction(out, row.action_id, l.action_description);
    out += "</td><td class=\"target\">";
    appendTarget(out, row.target);
    out += "</td><td class=\"diag\">";
    appendDiagnosis(out, p.diagnosis);
    out += "</td><td>";
    appendEscaped(out, row.run_id.value_or("-"));
    out += " / ";
    appendEscaped(out, row.scenario_id.value_or("-"));
    out += "</td><td>";
    appendProposed(out, p);
    out += "</td><td>";
    out += spanText(p.seconds_left);
    out += "</td><td>…";
    appendEscaped(out, suffixOf(row.token));
    out += "</td><td>";
    appendForm(out, l, true);
    appendForm(out, l, false);
    out += "</td></tr>";
  }
  if (!listed.empty()) {
    out += "</tbody></table>";
  }
  out += "<p><a href=\"/approvals\">Refresh</a></p>";
  appendPageEnd(out);
  return write(out);
}

std::string renderApprovalsPage(const std::vector<ListedProposal>& listed, bool more) {
  std::string page;
  (void)writeApprovalsPage(listed, more, [&page](std::string_view piece) {
    page += piece;
    return core::Status{};
  });
  return page;
}

std::string renderDecisionPage(const Decision& d) {
  std::string out;
  appendPageStart(out, d.title);
  out += "<h1>";
  appendEscaped(out, d.title);
  out += "</h1><p>";
  appendEscaped(out, d.detail);
  out += "</p><p><a href=\"/approvals\">Back to the approvals</a></p>";
  appendPageEnd(out);
  return out;
}

Decision decisionOf(const core::Status& st, bool approve, std::string_view proposal_token) {
  const std::string suffix = suffixOf(proposal_token);
  if (st) {
    return {.done = true,
            .title = approve ? "Approved" : "Rejected",
            .detail = approve ? fmt::format("Proposal …{} is approved; the agent may now carry "
                                            "out its action with the proposal's token.",
                                            suffix)
                              : fmt::format("Proposal …{} is rejected; its token can no longer "
                                            "carry out an action.",
                                            suffix)};
  }
  return {.done = false,
          .title = approve ? "Not approved" : "Not rejected",
          .detail = fmt::format("Proposal …{}: {}.", suffix, st.error().message())};
}

void setApprovalsPageHeaders(http::Response& w, int status) {
  w.status = status;
  w.setHeader("Content-Type", kHtml);
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy",
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
              "frame-ancestors 'none'");
}

void writeDecisionPage(http::Response& w, int status, const Decision& d) {
  setApprovalsPageHeaders(w, status);
  w.body = renderDecisionPage(d);
}

void askForHumanToken(http::Response& w) {
  writeDecisionPage(w, 401,
                    {.title = "Human token required",
                     .detail = "Sign in with any user name and the human operators' token as "
                               "the password."});
  w.setHeader("WWW-Authenticate",
              fmt::format("Basic realm=\"{} approvals\", charset=\"UTF-8\"", http::kAuthRealm));
}

}  // namespace report
