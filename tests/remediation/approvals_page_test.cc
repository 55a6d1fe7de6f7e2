// The operators' approvals page against the real measurement store: what it lists, and that
// only an operator's own form on this service's page decides.
#include "report/approvals_page.h"

#include "http/form_decode.h"
#include "remediation/approvals_handlers.h"
#include "remediation/catalog.h"
#include "remediation/form_tokens.h"
#include "remediation/remediation_fixture.h"
#include "report/html.h"
#include "support/test_runtime.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <regex>

namespace remediation {
namespace {

constexpr const char* kHost = "127.0.0.1:8080";

struct Page {
  int status = 0;
  std::string body;
  std::string www_authenticate;
};

std::string basic(const std::string& password) {
  // base64("operator:" + password) for the two passwords the tests use.
  static const std::map<std::string, std::string> kEncoded = {
      {kHumanToken, "b3BlcmF0b3I6aHVtYW4tc2VjcmV0LTAxMjM0NTY3ODk="},
      {"wrong", "b3BlcmF0b3I6d3Jvbmc="},
  };
  // at() throws std::out_of_range for a password outside the table, so a test with a new password
  // needs its own encoded entry first.
  return "Basic " + kEncoded.at(password);
}

// Builds an application/x-www-form-urlencoded body: the value "a b&c" comes out as a+b%26c. Names
// are written unescaped, so they must be plain words.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Every pair appends at least an equals sign, so out is empty just before the first pair and
    // the separator never leads.
    if (!out.empty()) {
      out += '&';
    }
    out += k + "=";
    // The unsigned type matters: std::isalnum is undefined for negative values, and a byte such as
    // 0xE9 has to be written as %E9.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

// One form of the page: its proposal token and form token.
struct Form {
  std::string proposal;
  std::string form_token;
  std::string decision;
};

// Finds forms by the exact order and adjacency of their three hidden inputs, so a change to that
// markup makes this return fewer forms or none. Values come back as they stand in the HTML,
// without unescaping.
std::vector<Form> formsOf(const std::string& html) {
  static const std::regex kForm(
      R"re(name="proposal" value="([^"]*)"><input type="hidden" name="form_token" value="([^"]*)"><input type="hidden" name="decision" value="([a-z]+)")re");
  std::vector<Form> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kForm);
       it != std::sregex_iterator(); ++it) {
    // Group 0 would be the whole match; groups 1 to 3 follow the field order of Form.
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return out;
}

class ApprovalsPageTest : public RemediationFixture {
 protected:
  void SetUp() override {
    RemediationFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the members it prepares are used.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    registerApprovalRoutes(*router_, *durable_, *rem_, settings_.human_token_file);
  }

  // Sends one request through the router and returns what the tests look at. Nothing is added to
  // the headers, so a caller that wants credentials, Host or Origin must pass them.
  Page page(const std::string& method, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req(testrt::background());
    req.method = method;
    req.path = "/approvals";
    req.target = "/approvals";
    req.body = body;
    req.remote_addr = "127.0.0.1:1";
    req.headers = std::move(headers);
    req.ctx = testrt::shared().background();  // as the server's requests are
    http::Response w;
    router_->serve(req, w);
    // The page can be written in pieces, so they are gathered before w.body is read below.
    EXPECT_TRUE(http::collectStream(w));
    return {w.status, w.body, w.header("WWW-Authenticate")};
  }
  Page list() { return page("GET", "", {{"Authorization", basic(kHumanToken)}, {"Host", kHost}}); }
  // Posts a form as a browser on the page would, with the right credentials and a matching Origin
  // unless the caller passes another one.
  Page decide(const Form& f, const std::string& extra_field = "",
              const std::string& origin = std::string("http://") + kHost) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"proposal", f.proposal}, {"form_token", f.form_token}, {"decision", f.decision}};
    if (!extra_field.empty()) {
      // The optional text goes under a different name for each decision: "by" names the approver,
      // "reason" explains a rejection. An empty text sends no field at all.
      fields.emplace_back(f.decision == "approve" ? "by" : "reason", extra_field);
    }
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", basic(kHumanToken)}, {"Host", kHost}};
    if (!origin.empty()) {
      headers.emplace_back("Origin", origin);
    }
    return page("POST", formEncode(fields), headers);
  }
  // Fetches the list afresh, so the proposal must still be pending when this is called.
  Form formFor(const std::string& token, const std::string& decision) {
    for (const Form& f : formsOf(list().body)) {
      if (f.proposal == token && f.decision == decision) {
        return f;
      }
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty form returned; the test carries on with it.
    ADD_FAILURE() << "no " << decision << " form for " << token;
    return {};
  }
};

TEST_F(ApprovalsPageTest, AnOperatorApprovesAndRejectsFromThePage) {
  Page anonymous = page("GET");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(anonymous.www_authenticate.starts_with("Basic realm=")) << anonymous.www_authenticate;
  EXPECT_EQ(page("GET", "", {{"Authorization", basic("wrong")}}).status, 401);
  EXPECT_NE(list().body.find("No proposal is waiting"), std::string::npos);

  // The label carries markup on purpose, to show below that diagnosis text reaches the page
  // escaped.
  std::string scale =
      propose(R"({"run_id":"run-1","scenario_id":"Net-Delay","action_id":"k8s.scale",)"
              R"("target":{"deployment":"orders","replicas":3},)"
              R"("diagnosis":{"root_cause_label":"<script>alert(1)</script>","confidence":0.9}})");
  std::string restart = propose(R"({"action_id":"k8s.rollout_restart",)"
                                R"("target":{"deployment":"payments"}})");
  std::string gone =
      propose(R"({"action_id":"k8s.scale","target":{"deployment":"x","replicas":1}})");
  // A proposal whose lifetime ran out is not listed.
  auto conn = db_->connect();
  ASSERT_TRUE(conn) << conn.error().message();
  // Backdating the row makes the proposal expire at once, without waiting for its lifetime to
  // pass.
  ASSERT_TRUE(conn->exec(testrt::background(),
                         "UPDATE proposals SET expires_at = now() - interval '1 second' "
                         "WHERE token = '" +
                             gone + "'"));

  Page listed = list();
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("k8s.scale"), std::string::npos);
  EXPECT_NE(listed.body.find("k8s.rollout_restart"), std::string::npos);
  EXPECT_NE(listed.body.find(report::escape(catalogEntry("k8s.rollout_restart")->description)),
            std::string::npos);
  EXPECT_NE(listed.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // This searches the whole page, so a plain script element in the page's own markup would fail it
  // too.
  EXPECT_EQ(listed.body.find("<script>"), std::string::npos);
  EXPECT_NE(listed.body.find("run-1 / Net-Delay"), std::string::npos);
  EXPECT_EQ(listed.body.find(gone), std::string::npos);
  // Two pending proposals with two forms each make 4; the expired one would bring it to 6.
  EXPECT_EQ(formsOf(listed.body).size(), 4u);  // approve and reject for each pending one

  // Kept in a variable because the same form is posted again after the proposal has been decided.
  Form scale_approve = formFor(scale, "approve");
  Page approved = decide(scale_approve, "alice");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_NE(approved.body.find("<h1>Approved</h1>"), std::string::npos) << approved.body;
  EXPECT_EQ(row(scale).approved_by, "alice");
  EXPECT_EQ(count(events("run-1"), "approval", "alice"), 1u);  // the approver is the actor

  Page rejected = decide(formFor(restart, "reject"), "not this one");
  EXPECT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_NE(rejected.body.find("<h1>Rejected</h1>"), std::string::npos);
  EXPECT_TRUE(row(restart).rejected_at.has_value());

  // Decided proposals leave the list; a second decision on the same form says why it failed.
  EXPECT_NE(list().body.find("No proposal is waiting"), std::string::npos);
  Page twice = decide(scale_approve);
  // The form token still matches its proposal, so the answer is a conflict with the proposal's
  // state (409) and not a refused form (403).
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_NE(twice.body.find("Not approved"), std::string::npos);
}

TEST_F(ApprovalsPageTest, OnlyTheOperatorsOwnFormOnThisServiceDecides) {
  std::string a = propose(R"({"action_id":"k8s.scale","target":{"deployment":"a","replicas":1}})");
  std::string b = propose(R"({"action_id":"k8s.scale","target":{"deployment":"b","replicas":1}})");
  Form good = formFor(a, "approve");
  // A genuine form token, but made for b; one case below pairs it with a.
  Form other = formFor(b, "approve");

  struct Case {
    const char* name;
    Form form;
    // Empty means that no Origin header is sent, which differs from the literal text "null".
    std::string origin;
    std::vector<std::pair<std::string, std::string>> auth;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credentials", good, std::string("http://") + kHost, {}, 401},
      {"wrong token",
       good,
       std::string("http://") + kHost,
       {{"Authorization", basic("wrong")}},
       401},
      {"no Origin", good, "", {{"Authorization", basic(kHumanToken)}}, 403},
      {"another site", good, "https://evil.example", {{"Authorization", basic(kHumanToken)}}, 403},
      {"sandboxed page", good, "null", {{"Authorization", basic(kHumanToken)}}, 403},
      {"form of another proposal",
       {a, other.form_token, "approve"},
       std::string("http://") + kHost,
       {{"Authorization", basic(kHumanToken)}},
       403},
      {"made-up form token",
       {a, FormTokens("another key").make(a), "approve"},
       std::string("http://") + kHost,
       {{"Authorization", basic(kHumanToken)}},
       403},
      {"no decision",
       {a, good.form_token, "maybe"},
       std::string("http://") + kHost,
       {{"Authorization", basic(kHumanToken)}},
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = c.auth;
    // Sent in every case, so that no refusal can come from a missing Host.
    headers.emplace_back("Host", kHost);
    if (!c.origin.empty()) {
      headers.emplace_back("Origin", c.origin);
    }
    Page p = page("POST",
                  formEncode({{"proposal", c.form.proposal},
                              {"form_token", c.form.form_token},
                              {"decision", c.form.decision}}),
                  headers);
    EXPECT_EQ(p.status, c.status) << p.body;
    // Checked inside the loop, so that a decision that slipped through is reported under the case
    // that caused it.
    EXPECT_FALSE(row(a).approved_at.has_value());
    EXPECT_FALSE(row(a).rejected_at.has_value());
  }
  EXPECT_EQ(count(allEvents(), "approval"), 0u);
  // The untouched form still works after the refusals: they came from what each case changed, and
  // they did not use the form up.
  EXPECT_EQ(decide(good).status, 200);
  EXPECT_TRUE(row(a).approved_at.has_value());
}

// What one proposal shows, from in-memory rows: the action with its description, the target
// as key: value lines, the diagnosis as label and summary, when it was made and its age; and
// no more than a bounded part of whatever it carries.
TEST(ApprovalsPageRender, EachProposalAsAnOperatorReadsItAndBounded) {
  store::PendingProposal p;
  // 42 digits and 6 more make the 48 hexadecimal characters of a real proposal token.
  p.proposal.token = "apr-" + std::string(42, '0') + "c0ffee";
  p.proposal.action_id = "k8s.scale";
  p.proposal.run_id = "run-1";
  p.proposal.target =
      core::Json::parse(R"({"deployment":"orders","namespace":"demo","replicas":3})");
  // Confidence and evidence are present so that the checks for their absence below mean something.
  p.diagnosis = core::Json::parse(
      R"({"root_cause_label":"replication_lag","summary":"The replica stopped replaying WAL.",)"
      R"("confidence":0.9,"evidence":["lag 40 s"]})");
  // The half second is dropped on the page, which shows 09:30:12.
  p.created_at = *core::parseTime("2026-12-18T09:30:12.5Z");
  p.age_seconds = 300;
  p.seconds_left = 600;

  store::PendingProposal huge = p;
  huge.proposal.token = "apr-" + std::string(42, '1') + "beef00";
  huge.proposal.target = core::Json::object();
  // The keys run from key00 to key59, about 6 MB of values in total.
  for (int i = 0; i < 60; ++i) {
    huge.proposal.target[fmt::format("key{:02}", i)] = std::string(100000, 'x');
  }
  huge.diagnosis = {{"root_cause_label", std::string(5000, 'l')},
                    {"summary", std::string(900000, 's')}};

  const FormTokens forms("key");
  const CatalogEntry* scale = catalogEntry("k8s.scale");
  ASSERT_NE(scale, nullptr);
  auto listed = [&](const store::PendingProposal& row) {
    return report::ListedProposal{.pending = row,
                                  .form_token = forms.make(row.proposal.token),
                                  .action_description = scale->description};
  };
  const std::string one = report::renderApprovalsPage({listed(p)}, false);
  for (const char* want : {"<b>k8s.scale</b>", "<span class=\"key\">deployment:</span> orders",
                           "<span class=\"key\">replicas:</span> 3", "<b>replication_lag</b>",
                           "The replica stopped replaying WAL.", "2026-12-18 09:30:12 UTC",
                           "5 min 00 s ago", "10 min 00 s"}) {
    EXPECT_NE(one.find(want), std::string::npos) << want << "\n" << one;
  }
  EXPECT_NE(one.find(report::escape(scale->description)), std::string::npos);
  // The same key and proposal token give the same form token again, so it can be recomputed here
  // for comparison.
  EXPECT_NE(one.find(forms.make(p.proposal.token)), std::string::npos);
  // The rest of the diagnosis service's answer is not dumped onto the page.
  EXPECT_EQ(one.find("confidence"), std::string::npos);
  // An escaped JSON object would begin with this text.
  EXPECT_EQ(one.find("{&quot;"), std::string::npos);

  // Sixty 100 KB values and a 900 KB summary show as a few KB.
  const std::string both = report::renderApprovalsPage({listed(p), listed(huge)}, false);
  // Subtracting the page with p alone leaves what the huge proposal adds, which must stay under
  // 8192 bytes.
  EXPECT_LT(both.size() - one.size(), size_t{8} << 10);
  // 12 of the 60 target entries are shown, which leaves 48.
  EXPECT_NE(both.find("and 48 more"), std::string::npos);

  // Written a proposal at a time.
  std::vector<size_t> pieces;
  ASSERT_TRUE(
      report::writeApprovalsPage({listed(p), listed(huge)}, false, [&](std::string_view piece) {
        pieces.push_back(piece.size());
        return core::Status{};
      }));
  // A page built whole would arrive as a single piece.
  EXPECT_EQ(pieces.size(), 3u);
}

TEST(FormDecode, PairsAreSplitAndDecoded) {
  auto f = http::parseForm("a=1&b=x+y%21&&c&d=%zz&a=2");
  // The empty part between the two ampersands is dropped, while both a pairs are kept: a, b, c, d,
  // a.
  ASSERT_EQ(f.size(), 5u);
  // With a repeated name the first value wins.
  EXPECT_EQ(http::formValue(f, "a"), "1");
  EXPECT_EQ(http::formValue(f, "b"), "x y!");
  // A name without an equals sign has an empty value, so formValue cannot tell it from a missing
  // one.
  EXPECT_EQ(http::formValue(f, "c"), "");
  // A malformed escape is kept as written and does not fail the parse.
  EXPECT_EQ(http::formValue(f, "d"), "%zz");
  EXPECT_EQ(http::formValue(f, "missing"), "");
}

}  // namespace
}  // namespace remediation
