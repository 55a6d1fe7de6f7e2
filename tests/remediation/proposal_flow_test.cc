// Proposals, approvals and executions through the HTTP routes against the real measurement
// store, with the cluster and compute backends faked in memory.
#include "fakes/wait.h"
#include "remediation/remediation_fixture.h"
#include "support/test_runtime.h"

#include <regex>

namespace remediation {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Adds no state of its own; the subclass gives these tests a suite name. GoogleTest builds a new
// fixture object for each test, so members changed in one test do not carry into the next.
class ProposalFlowTest : public RemediationFixture {};

// The steps build on each other: each request is judged against the state the previous ones left,
// so a new step in the middle can change the event count and the final row checked further down.
TEST_F(ProposalFlowTest, WholeLifeOfAProposal) {
  // The body spells its run field "Run_ID" and carries a field the service does not know. The
  // proposal still comes back with run_id "run-1", so field names match without regard to case and
  // extra fields are ignored.
  HttpReply created =
      call("POST", "/proposals",
           R"({"Run_ID":"run-1","scenario_id":"Net-Delay","action_id":"k8s.scale",)"
           R"("target":{"deployment":"orders","replicas":3},"diagnosis":{"label":"x"},)"
           R"("unknown":1})");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string token = created.body["token"];
  // The token is "apr-" followed by 48 lowercase hex digits, 52 characters in all. The event
  // checks below rely on its last six characters being a recognisable suffix.
  EXPECT_TRUE(std::regex_match(token, std::regex("apr-[0-9a-f]{48}"))) << token;
  EXPECT_EQ(created.body["expires_in_s"], 900.0);
  EXPECT_EQ(created.body["approved"], false);

  HttpReply got = call("GET", "/proposals/" + token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["token"], token);
  EXPECT_EQ(got.body["run_id"], "run-1");
  EXPECT_EQ(got.body["scenario_id"], "Net-Delay");
  EXPECT_EQ(got.body["action_id"], "k8s.scale");
  EXPECT_EQ(got.body["approved"], false);
  EXPECT_TRUE(got.body["approved_at"].is_null());
  EXPECT_TRUE(got.body["approved_by"].is_null());
  EXPECT_EQ(got.body["executed"], false);
  EXPECT_TRUE(got.body["executed_at"].is_null());
  EXPECT_TRUE(got.body["expires_at"].is_string());
  // A proposal that was not rejected leaves the field out altogether, unlike approved_at and
  // executed_at, which are present as null until they are set.
  EXPECT_FALSE(got.body.contains("rejected_at"));

  // Not approved yet: the token authorizes nothing.
  HttpReply early = execute("k8s.scale", token);
  EXPECT_EQ(early.status, 401);
  EXPECT_EQ(early.body, core::jsonMap({{"error", "proposal not approved"}}));

  HttpReply approved = approve(token, R"({"approved_by":"alice"})");
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  EXPECT_EQ(approved.body,
            core::jsonMap({{"approved", true}, {"approved_by", "alice"}, {"token", token}}));

  // The request repeats the proposed target with its keys in another order, and also brings a
  // note, which has to turn up in the action event below.
  HttpReply done = execute("k8s.scale", token,
                           R"("target":{"replicas":3,"deployment":"orders"},"note":"n1",)"
                           R"("run_id":"run-1","scenario_id":"Net-Delay")");
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body, core::parseJSON(R"({"action_id":"k8s.scale","actor":"ai-approved",)"
                                       R"("result":{"deployment":"orders","replicas":3}})")
                           .value());
  // The target names no namespace, yet the cluster sees "demo/orders=3": a default namespace is
  // filled in before the backend is called.
  EXPECT_EQ(cluster_.scaled, (std::vector<std::string>{"demo/orders=3"}));
  EXPECT_EQ(counter("k8s.scale", "ai-approved", "ok"), 1);

  // An approval pays for one execution. The repeat is refused before it reaches the cluster, so
  // the list of scalings keeps its single entry.
  HttpReply again = execute("k8s.scale", token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, core::jsonMap({{"error", "proposal already executed"}}));
  EXPECT_EQ(cluster_.scaled.size(), 1u);

  got = call("GET", "/proposals/" + token);
  EXPECT_EQ(got.body["approved"], true);
  EXPECT_EQ(got.body["approved_by"], "alice");
  EXPECT_EQ(got.body["executed"], true);
  EXPECT_TRUE(got.body["executed_at"].is_string());

  // The log: proposal, approval and action, each carrying only the token's suffix.
  auto evs = events("run-1");
  // Two execute calls were refused, one before the approval and one after the execution. Neither
  // leaves an event, so the run has three and not five.
  ASSERT_EQ(evs.size(), 3u);
  const std::string suffix = token.substr(token.size() - 6);
  EXPECT_EQ(evs[0].kind, "proposal");
  EXPECT_EQ(evs[0].actor, "ai");
  EXPECT_EQ(evs[0].scenario_id, "Net-Delay");
  // Sorting the keys of the stored payload makes the comparison independent of the order in which
  // the service wrote them.
  EXPECT_EQ(core::sortKeys(evs[0].payloadJSON()),
            core::parseJSON(R"({"action_id":"k8s.scale","diagnosis":{"label":"x"},)"
                            R"("target":{"deployment":"orders","replicas":3},)"
                            R"("token_suffix":")" +
                            suffix + R"("})")
                .value());
  EXPECT_EQ(evs[1].kind, "approval");
  EXPECT_EQ(evs[1].actor, "alice");
  EXPECT_EQ(core::sortKeys(evs[1].payloadJSON()),
            core::jsonMap({{"action_id", "k8s.scale"}, {"token_suffix", suffix}}));
  EXPECT_EQ(evs[2].kind, "action");
  EXPECT_EQ(evs[2].actor, "ai-approved");
  EXPECT_EQ(evs[2].payloadJSON()["error"], "");
  EXPECT_EQ(evs[2].payloadJSON()["note"], "n1");
  EXPECT_EQ(evs[2].payloadJSON()["result"]["replicas"], 3);
  // An approved token is enough to execute its action, so the full token must not be readable in
  // the log. The search covers the serialized payloads of all events, not just those of run-1.
  for (const auto& e : allEvents()) {
    EXPECT_EQ(core::toJSON(e.payloadJSON()).find(token), std::string::npos) << e.kind;
  }

  HttpReply unknown = call("GET", "/proposals/apr-" + std::string(48, '0'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, core::jsonMap({{"error", "unknown proposal"}}));
}

TEST_F(ProposalFlowTest, CreationRules) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    // Stays 0 in the rows that expect a refusal, where it is not read.
    double expires_in_s = 0;
    // Null in a refused row means the wording is not pinned: the test then asks for a single
    // "error" field with some text in it. The two parsing failures use this.
    const char* error = nullptr;
  };
  const Case kCases[] = {
      {.name = "ttl absent",
       .body = R"({"action_id":"k8s.scale","target":{"replicas":1}})",
       .status = 201,
       .expires_in_s = 900},
      {.name = "ttl 0",
       .body = R"({"action_id":"k8s.scale","target":{"replicas":1},"ttl_seconds":0})",
       .status = 201,
       .expires_in_s = 900},
      {.name = "ttl -5",
       .body = R"({"action_id":"k8s.scale","target":{"replicas":1},"ttl_seconds":-5})",
       .status = 201,
       .expires_in_s = 900},
      {.name = "ttl 60",
       .body = R"({"action_id":"k8s.scale","target":{"replicas":1},"ttl_seconds":60})",
       .status = 201,
       .expires_in_s = 60},
      {.name = "unknown action",
       .body = R"({"action_id":"K8S.SCALE"})",
       .status = 400,
       .error = "action_id not in the catalogue"},
      {.name = "not JSON", .body = "{", .status = 400},
      {.name = "target of another type",
       .body = R"({"action_id":"k8s.scale","target":"x"})",
       .status = 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpReply r = call("POST", "/proposals", c.body);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 201) {
      EXPECT_EQ(r.body["expires_in_s"], c.expires_in_s);
      auto p = row(r.body["token"]);
      // The remaining life is measured against this process's clock. The 30 seconds either way
      // allow for time spent in the test and for clocks that differ: with a ttl of 60, anything
      // above 30 and up to 90 seconds passes.
      auto left = p.expires_at - core::nowUTC();
      EXPECT_GT(left, seconds(static_cast<int64_t>(c.expires_in_s) - 30));
      EXPECT_LE(left, seconds(static_cast<int64_t>(c.expires_in_s) + 30));
    } else if (c.error != nullptr) {
      EXPECT_EQ(r.body, core::jsonMap({{"error", c.error}}));
    } else {
      EXPECT_EQ(r.body.size(), 1u);
      EXPECT_FALSE(r.body["error"].get<std::string>().empty());
    }
  }
  // Four of the seven cases create a proposal and log one event each; the three refused requests
  // must log nothing.
  EXPECT_TRUE(allEvents().size() == 4u);
}

// The operations say what went wrong by kind; the routes turn kinds into statuses.
TEST_F(ProposalFlowTest, OperationsFailWithKinds) {
  const core::Context bg = testrt::background();
  // Inserting through the store with a ttl of minus one second gives a proposal that is expired
  // from the start, so the test need not wait. It also goes around the service's own creation
  // path.
  ASSERT_TRUE(store_->insertProposal(bg, "apr-expired", "run-1", std::nullopt, "k8s.scale", nullptr,
                                     seconds(-1)));
  const std::string rejected =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1"})");
  ASSERT_TRUE(rem_->reject(bg, rejected, "bob", "no"));
  // Left undecided on purpose: the table uses it as the unapproved token, and the end of the test
  // approves it.
  const std::string pending =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1"})");

  ProposalRequest unknown_action;
  unknown_action.action_id = "nope";
  ActionRequest no_token;
  no_token.action_id = "k8s.scale";
  ActionRequest unapproved;
  unapproved.action_id = "k8s.scale";
  unapproved.token = pending;
  struct Case {
    const char* name;
    // Holds a finished result, not a call. The operations run while the table is being built, in
    // the order of its rows, so all of them are done before the loop checks the first one.
    core::Status got;
    core::ErrorKind kind;
    const char* message;
  };
  // The operations return different value types on success. This reduces each result to a plain
  // status that keeps the error, so they fit one table; reject already returns a status and is
  // used directly.
  auto status = [](const auto& r) -> core::Status {
    if (r) {
      return {};
    }
    return std::unexpected(r.error());
  };
  const Case kCases[] = {
      {"get unknown", status(rem_->getProposal(bg, "apr-none")), core::ErrorKind::kNotFound,
       "unknown proposal"},
      {"approve unknown", status(rem_->approve(bg, "apr-none", "")), core::ErrorKind::kNotFound,
       "unknown proposal"},
      {"approve rejected", status(rem_->approve(bg, rejected, "")), core::ErrorKind::kConflict,
       "proposal rejected"},
      {"approve expired", status(rem_->approve(bg, "apr-expired", "")), core::ErrorKind::kGone,
       "proposal expired"},
      {"reject rejected", rem_->reject(bg, rejected, "", ""), core::ErrorKind::kConflict,
       "proposal rejected"},
      {"propose unknown action", status(rem_->propose(bg, unknown_action)),
       core::ErrorKind::kInvalidArgument, "action_id not in the catalogue"},
      {"execute without token", status(rem_->execute(bg, no_token)), core::ErrorKind::kUnauthorized,
       "token required"},
      {"execute unapproved", status(rem_->execute(bg, unapproved)), core::ErrorKind::kUnauthorized,
       "proposal not approved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind(), c.kind);
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  // The refused execution in the table must not have used up or closed the proposal: it can still
  // be approved afterwards.
  auto approved = rem_->approve(bg, pending, "");
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(*approved, "unspecified");
}

TEST_F(ProposalFlowTest, ActiveRunAttachment) {
  // From here the service sees run-2 as the active run, which is what both proposals and the first
  // action below are measured against.
  setRun("run-2", "Pod-Kill");
  // With no run_id, the run and the scenario are both taken from the active run. The scenario sent
  // here, "other", is replaced by "Pod-Kill".
  const std::string attached =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"scenario_id":"other"})");
  // A proposal that names its own run keeps it and gets no scenario, because the active run's
  // scenario would say nothing about run-1.
  const std::string named =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1"})");
  EXPECT_EQ(row(attached).run_id, "run-2");
  EXPECT_EQ(row(attached).scenario_id, "Pod-Kill");
  EXPECT_EQ(row(named).run_id, "run-1");
  EXPECT_FALSE(row(named).scenario_id.has_value());

  // An action without run_id during a run is recorded under it; one that names a run keeps it.
  HttpReply a = execute("k8s.pod_recreate", kHumanToken, R"("note":"by hand")");
  // The status is 202 and not 200 because this action is only recorded, which makes it handy for
  // checking attribution without touching the cluster.
  ASSERT_EQ(a.status, 202);
  HttpReply b = execute("k8s.pod_recreate", kHumanToken, R"("run_id":"run-1","scenario_id":"s1")");
  ASSERT_EQ(b.status, 202);
  auto run2 = events("run-2");
  ASSERT_EQ(count(run2, "action"), 1u);
  // The action was logged after the proposal of the same run, so it is the last event.
  EXPECT_EQ(run2.back().scenario_id, "Pod-Kill");
  EXPECT_EQ(run2.back().payloadJSON()["note"], "by hand");
  auto run1 = events("run-1");
  ASSERT_EQ(count(run1, "action"), 1u);
  EXPECT_EQ(run1.back().scenario_id, "s1");
}

TEST_F(ProposalFlowTest, ApprovalConflictsAndRejections) {
  // Approve after reject.
  const std::string rejected =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1"})");
  HttpReply rej = reject(rejected, R"({"rejected_by":"bob","reason":"wrong fix"})");
  ASSERT_EQ(rej.status, 200);
  EXPECT_EQ(rej.body, core::jsonMap({{"rejected", true}, {"token", rejected}}));
  EXPECT_EQ(approve(rejected).body, core::jsonMap({{"error", "proposal rejected"}}));
  // Approving a second time shows that a refused approval changes nothing: the answer stays the
  // same conflict.
  EXPECT_EQ(approve(rejected).status, 409);
  HttpReply rej2 = reject(rejected);
  EXPECT_EQ(rej2.status, 409);
  EXPECT_EQ(rej2.body, core::jsonMap({{"error", "proposal rejected"}}));

  // Approve twice; a rejection of an approved proposal changes nothing.
  const std::string twice = propose(
      R"({"action_id":"k8s.scale","run_id":"run-1","target":{"deployment":"orders","replicas":2}})");
  // A body that cannot be parsed does not block the approval. It counts as a request without a
  // name, and the approver is stored as "unspecified".
  HttpReply first = approve(twice, "not json");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["approved_by"], "unspecified");
  HttpReply second = approve(twice, R"({"approved_by":"carol"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, core::jsonMap({{"error", "proposal already approved"}}));
  HttpReply late_reject = reject(twice);
  EXPECT_EQ(late_reject.status, 409);
  EXPECT_EQ(late_reject.body, core::jsonMap({{"error", "proposal already approved"}}));
  // The first decision stands. Neither the second approver's name nor the late rejection reaches
  // the row, and the execution that follows still finds a valid approval.
  EXPECT_EQ(row(twice).approved_by, "unspecified");
  EXPECT_FALSE(row(twice).rejected_at.has_value());
  EXPECT_EQ(execute("k8s.scale", twice).status, 200);

  // Approve after expiry is refused; an expired proposal can still be rejected.
  ASSERT_TRUE(store_->insertProposal(testrt::background(), "apr-expired", "run-1", std::nullopt,
                                     "k8s.scale", nullptr, seconds(-1)));
  // Expiry answers 410, apart from the 409 used for proposals that were already decided, so a
  // client can tell a lapsed proposal from a contested one.
  HttpReply expired = approve("apr-expired");
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body, core::jsonMap({{"error", "proposal expired"}}));
  EXPECT_EQ(reject("apr-expired").status, 200);

  EXPECT_EQ(approve("apr-none").status, 404);
  EXPECT_EQ(reject("apr-none").body, core::jsonMap({{"error", "unknown proposal"}}));

  // One approval event (the first one) and one note per rejection that took effect.
  auto evs = events("run-1");
  // Of all the approve calls in this test just one succeeded. The two notes belong to the two
  // successful rejections; the repeated, late and unknown ones leave none.
  EXPECT_EQ(count(evs, "approval"), 1u);
  ASSERT_EQ(count(evs, "note"), 2u);
  // Dereferencing the result is sound because the count above has already established that a note
  // exists. The first one found belongs to the first rejection, the one that gave a reason.
  const store::EventRow& note =
      *std::find_if(evs.begin(), evs.end(), [](const auto& e) { return e.kind == "note"; });
  EXPECT_EQ(note.actor, "bob");
  EXPECT_EQ(core::sortKeys(note.payloadJSON()),
            core::jsonMap({{"action_id", "k8s.scale"},
                           {"reason", "wrong fix"},
                           {"rejected", true},
                           {"token_suffix", rejected.substr(rejected.size() - 6)}}));
}

TEST_F(ProposalFlowTest, DecisionsNeedTheHumanToken) {
  // This one undecided proposal serves the first three cases, so a decision that slipped through
  // in any of them would show in the row and event checks after the loop.
  const std::string token =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1"})");
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    const char* body;
    const char* bearer;
  };
  // The second case matters most: whoever made the proposal holds its token, and if that token
  // were accepted here a proposer could approve its own proposal.
  const Case kCases[] = {
      {"approve without token", "POST", "/proposals/" + token + "/approve", "", ""},
      {"approve with the proposal's own token", "POST", "/proposals/" + token + "/approve", "",
       token.c_str()},
      {"reject with a wrong token", "POST", "/proposals/" + token + "/reject", "", "nope"},
      {"proposal approved at creation", "POST", "/proposals",
       R"({"action_id":"k8s.scale","target":{"replicas":1},"approved":true})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpReply r = call(c.method, c.path, c.body, c.bearer);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, core::jsonMap({{"error", "human token required"}}));
    // HTTP expects a 401 to carry a challenge naming the authentication scheme, so the header is
    // checked along with the body.
    EXPECT_EQ(r.www_authenticate, R"(Bearer realm="harness")");
  }
  store::ProposalRow p = row(token);
  EXPECT_FALSE(p.approved_at || p.rejected_at);
  EXPECT_EQ(count(allEvents(), "approval"), 0u);
  EXPECT_EQ(count(allEvents(), "note"), 0u);

  // With the human token, approved at creation; the approver defaults to "unspecified".
  HttpReply created =
      call("POST", "/proposals",
           R"({"action_id":"k8s.scale","target":{"replicas":1},"approved":true})", kHumanToken);
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body["approved"], true);
  EXPECT_EQ(row(created.body["token"]).approved_by, "unspecified");
  // Approval at creation must leave the same trace as a separate approve call, or the log would
  // show executions with no approval before them.
  EXPECT_EQ(count(allEvents(), "approval", "unspecified"), 1u);
}

TEST_F(ProposalFlowTest, AgentToken) {
  const std::string body = R"({"action_id":"k8s.scale","target":{"replicas":1}})";
  struct Case {
    const char* name;
    bool file_present;
    const char* bearer;
    int status;
  };
  const Case kCases[] = {
      {"agent token", true, kAgentToken, 201},
      {"human token", true, kHumanToken, 201},
      {"no token", true, "", 401},
      {"wrong token", true, "agent-secret", 401},
      {"file missing: closed", false, kAgentToken, 401},
      {"file missing: closed to humans too", false, kHumanToken, 401},
  };
  // With this setting in place, creating a proposal takes a bearer token. Other tests leave it
  // alone, and their creation calls succeed without passing one.
  settings_.agent_token_file = (dir_ / "agent-token").string();
  start();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file is removed and rewritten between requests while the same service keeps running. The
    // cases pass only if the token is read again for later requests; a copy kept from startup
    // would still let the missing-file cases in.
    std::filesystem::remove(dir_ / "agent-token");
    if (c.file_present) {
      // The file holds the token with a space before it and a newline after it, while the request
      // sends it bare, so surrounding whitespace has to be trimmed before the comparison.
      writeFile("agent-token", std::string(" ") + kAgentToken + "\n");
    }
    // The human token is accepted in place of the agent's while the file is present, but a missing
    // file closes creation to both.
    HttpReply r = call("POST", "/proposals", body, c.bearer);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 401) {
      EXPECT_EQ(r.body, core::jsonMap({{"error", "agent token required"}}));
    }
  }
  writeFile("agent-token", "");
  EXPECT_EQ(call("POST", "/proposals", body, "").status, 401);
}

TEST_F(ProposalFlowTest, AuthorizeOutcomesInOrder) {
  const auto bg = testrt::background();
  // Writes proposals straight to the store, so each starts in an exact state under a readable
  // token. An ASSERT inside the lambda leaves only the lambda; the test itself goes on.
  auto insert = [&](const std::string& token, const std::string& action, core::Duration ttl) {
    ASSERT_TRUE(store_->insertProposal(bg, token, "run-1", std::nullopt, action,
                                       core::jsonMap({{"deployment", "orders"}, {"replicas", 2}}),
                                       ttl));
  };
  insert("apr-pending", "k8s.scale", seconds(600));
  insert("apr-rejected", "k8s.scale", seconds(600));
  ASSERT_TRUE(store_->rejectProposal(bg, "apr-rejected"));
  // This row gives several reasons for refusal at once: it is executed, it has expired, and the
  // table presents it for a different action. The expected "proposal already executed" shows which
  // check comes first.
  insert("apr-executed-expired", "k8s.scale", seconds(-1));
  ASSERT_TRUE(store_->approveProposal(bg, "apr-executed-expired", "x"));
  ASSERT_TRUE(store_->markProposalExecuted(bg, "apr-executed-expired"));
  // Approved for rollout_undo but presented for k8s.scale below, so expiry and the wrong action
  // both apply. The expected message shows that expiry is checked before the action.
  insert("apr-expired", "k8s.rollout_undo", seconds(-1));
  ASSERT_TRUE(store_->approveProposal(bg, "apr-expired", "x"));
  insert("apr-scale", "k8s.scale", seconds(600));
  ASSERT_TRUE(store_->approveProposal(bg, "apr-scale", "x"));

  struct Case {
    const char* token;
    const char* action;
    const char* error;  // null: authorized as actor
    const char* actor = nullptr;
  };
  // Read together, the rows fix the precedence of the refusals: executed before expired, and
  // expired before a mismatched action. Reordering the checks in the service changes the messages
  // expected here.
  const Case kCases[] = {
      {"", "k8s.scale", "token required"},
      {kHumanToken, "k8s.scale", nullptr, "human"},
      {"apr-unknown", "k8s.scale", "invalid token"},
      {"apr-rejected", "k8s.scale", "proposal rejected"},
      {"apr-pending", "k8s.scale", "proposal not approved"},
      {"apr-executed-expired", "k8s.rollout_undo", "proposal already executed"},
      {"apr-expired", "k8s.scale", "proposal expired"},
      {"apr-scale", "k8s.rollout_undo", "token was approved for k8s.scale, not k8s.rollout_undo"},
      {"apr-scale", "k8s.scale", nullptr, "ai-approved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.action);
    ActionRequest req;
    req.action_id = c.action;
    req.token = c.token;
    // Authorizing does not spend the token. "apr-scale" is authorized in the last row and can
    // still be executed after the loop.
    auto actor = rem_->authorize(bg, req);
    if (c.error == nullptr) {
      ASSERT_TRUE(actor) << actor.error().message();
      EXPECT_EQ(*actor, c.actor);
      // Authorized cases skip the route, because executing them would scale the deployment and
      // upset the checks after the loop that nothing was carried out.
      continue;
    }
    ASSERT_FALSE(actor);
    EXPECT_EQ(actor.error().message(), c.error);
    // Through the route: 401, nothing carried out, nothing recorded, nothing counted.
    HttpReply r = execute(c.action, c.token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, core::jsonMap({{"error", c.error}}));
  }
  EXPECT_TRUE(cluster_.scaled.empty());
  EXPECT_TRUE(cluster_.calls.empty());
  EXPECT_EQ(count(allEvents(), "action"), 0u);
  EXPECT_EQ(actions_.value({"k8s.scale", "ai-approved", "ok"}), 0);

  // A token approved for one action cannot be spent on another, and stays good for its own.
  EXPECT_EQ(execute("k8s.rollout_undo", "apr-scale").status, 401);
  // The call passes no target, and the cluster still receives "demo/orders=2": the deployment and
  // the replica count come from the stored proposal.
  EXPECT_EQ(execute("k8s.scale", "apr-scale").status, 200);
  // Scalings go to the separate list "scaled", so this one stays empty even after a successful
  // k8s.scale.
  EXPECT_EQ(cluster_.calls, std::vector<std::string>{});
  EXPECT_EQ(cluster_.scaled, (std::vector<std::string>{"demo/orders=2"}));

  // The human token is never consumed; an unreadable token file means no human token.
  EXPECT_EQ(execute("k8s.scale", kHumanToken).status, 200);
  EXPECT_EQ(execute("k8s.scale", kHumanToken).status, 200);
  // The file goes away while the service is running, and the next request is already refused, so
  // the human token is not cached. The same string is then answered like any unknown token.
  std::filesystem::remove(dir_ / "human-token");
  EXPECT_EQ(execute("k8s.scale", kHumanToken).body, core::jsonMap({{"error", "invalid token"}}));
  // Two executions were carried out; the attempt after the file was removed is not counted.
  EXPECT_EQ(counter("k8s.scale", "human", "ok"), 2);
}

TEST_F(ProposalFlowTest, RecordOnlyAndFailedActions) {
  HttpReply human = execute("k8s.pod_recreate", kHumanToken, R"("run_id":"run-1","note":"n")");
  ASSERT_EQ(human.status, 202);
  EXPECT_EQ(human.body, core::jsonMap({{"action_id", "k8s.pod_recreate"},
                                       {"layer", "1"},
                                       {"note",
                                        "not executed by the harness (platform-internal "
                                        "or human-only); recorded in events"},
                                       {"recorded_only", true}}));
  // Recorded-only actions have an outcome label of their own, so they do not count as "ok"
  // executions.
  EXPECT_EQ(counter("k8s.pod_recreate", "human", "recorded"), 1);

  // A proposal's token is consumed by a record-only request too.
  const std::string token =
      propose(R"({"action_id":"db.promote","run_id":"run-1","target":{"host":"db-primary"}})");
  ASSERT_EQ(approve(token).status, 200);
  HttpReply ai = execute("db.promote", token, R"("target":{"host":"db-primary"},"run_id":"run-1")");
  ASSERT_EQ(ai.status, 202);
  EXPECT_EQ(ai.body["layer"], "3");
  // Although the harness carried nothing out, the proposal is marked executed, so a record-only
  // action cannot be logged twice on one approval.
  EXPECT_TRUE(row(token).executed_at.has_value());
  EXPECT_EQ(execute("db.promote", token).body,
            core::jsonMap({{"error", "proposal already executed"}}));

  auto evs = events("run-1");
  std::vector<store::EventRow> actions;
  std::copy_if(evs.begin(), evs.end(), std::back_inserter(actions),
               [](const auto& e) { return e.kind == "action"; });
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].actor, "human");
  // The request named no target, and the event still has the key with a null value, so readers of
  // the log can rely on its presence.
  EXPECT_EQ(core::sortKeys(actions[0].payloadJSON()),
            core::parseJSON(R"({"action_id":"k8s.pod_recreate","layer":"1",)"
                            R"("note":"n","recorded_only":true,"target":null})")
                .value());
  EXPECT_EQ(actions[1].actor, "ai-approved");
  EXPECT_EQ(actions[1].payloadJSON()["layer"], "3");
  EXPECT_EQ(actions[1].payloadJSON()["target"]["host"], "db-primary");

  // A failing effector: 500 with the result object, recorded with its error; the token is
  // spent all the same.
  cluster_.fail = "deployments.apps \"orders\" not found";
  const std::string failing = propose(
      R"({"action_id":"k8s.rollout_undo","run_id":"run-1","target":{"deployment":"orders"}})");
  ASSERT_EQ(approve(failing).status, 200);
  HttpReply failed =
      execute("k8s.rollout_undo", failing, R"("target":{"deployment":"orders"},"run_id":"run-1")");
  ASSERT_EQ(failed.status, 500);
  // The result object is returned next to the error, so the caller still learns which deployment
  // the failed attempt was aimed at.
  EXPECT_EQ(failed.body, core::jsonMap({{"action_id", "k8s.rollout_undo"},
                                        {"actor", "ai-approved"},
                                        {"error", "deployments.apps \"orders\" not found"},
                                        {"result", core::jsonMap({{"deployment", "orders"}})}}));
  EXPECT_EQ(counter("k8s.rollout_undo", "ai-approved", "error"), 1);
  EXPECT_EQ(events("run-1").back().payloadJSON()["error"], "deployments.apps \"orders\" not found");
  // A failure does not give the token back. Trying again takes a new proposal and a new approval.
  EXPECT_EQ(execute("k8s.rollout_undo", failing).body,
            core::jsonMap({{"error", "proposal already executed"}}));

  // Action ids are matched exactly: "k8s.Scale" is not "k8s.scale", unlike field names, whose case
  // does not matter. The answer is 400 even with the human token.
  HttpReply bad = execute("k8s.Scale", kHumanToken);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            core::jsonMap({{"error", R"(action_id "k8s.Scale" is not in the catalogue)"}}));
  EXPECT_EQ(call("POST", "/actions/execute", "[").status, 400);
}

// ---- auto-approval ----------------------------------------------------------------------

// The delay of the auto-approving run in these tests; the test moves the clock past it.
constexpr milliseconds kDelay{50};

TEST_F(ProposalFlowTest, AutoApprovalExecutesAfterTheDelay) {
  // Passing a delay is what makes the run auto-approving; proposals attached to it are scheduled
  // as they are created.
  setRun("run-1", "Net-Delay", kDelay);
  // One action that reaches the cluster and one that is only recorded, so that both outcomes of an
  // automatic execution are covered. This target names its namespace, which must win over the
  // default.
  const std::string exec_token = propose(
      R"({"action_id":"k8s.rollout_restart","target":{"deployment":"orders","namespace":"shop"}})");
  const std::string record_token = propose(R"({"action_id":"k8s.container_restart"})");
  // Nothing falls due before the delay has passed.
  clock_.advance(kDelay - milliseconds(1));
  // The clock stands at 49 of 50 milliseconds, so both approvals must still be waiting. The next
  // millisecond brings it exactly to the delay, which is already enough to fire them.
  EXPECT_EQ(rem_->pendingAutoApprovals(), 2u);
  clock_.advance(milliseconds(1));
  // Waits for the action events and not for the pending count, because an approval leaves the
  // pending set before its work is finished. Once both actions are logged, the checks below have
  // everything they read.
  ASSERT_TRUE(fakes::waitUntil([&] { return count(events("run-1"), "action") == 2; }));
  EXPECT_EQ(rem_->pendingAutoApprovals(), 0u);

  EXPECT_EQ(cluster_.calls, (std::vector<std::string>{"restart shop/orders"}));
  HttpReply got = call("GET", "/proposals/" + exec_token);
  EXPECT_EQ(got.body["approved"], true);
  EXPECT_EQ(got.body["executed"], true);
  EXPECT_EQ(got.body["approved_by"], "auto");
  EXPECT_EQ(execute("k8s.rollout_restart", exec_token).body,
            core::jsonMap({{"error", "proposal already executed"}}));

  auto evs = events("run-1");
  EXPECT_EQ(count(evs, "approval", "auto"), 2u);
  EXPECT_EQ(count(evs, "action", "ai-approved"), 2u);
  for (const auto& e : evs) {
    EXPECT_EQ(e.scenario_id, "Net-Delay");
    if (e.kind == "approval") {
      // The event gives the delay in seconds, so 50 milliseconds appears as 0.05.
      EXPECT_EQ(e.payloadJSON()["auto_approve_after_s"], 0.05);
    }
    if (e.kind == "action") {
      EXPECT_EQ(e.payloadJSON()["note"], "auto-approved by the harness (measurement mode)");
      if (e.payloadJSON()["action_id"] == "k8s.container_restart") {
        EXPECT_EQ(e.payloadJSON()["recorded_only"], true);
        EXPECT_EQ(e.payloadJSON()["layer"], "1");
      } else {
        EXPECT_EQ(e.payloadJSON()["result"], core::jsonMap({{"deployment", "orders"}}));
        EXPECT_EQ(e.payloadJSON()["error"], "");
      }
    }
  }
  EXPECT_EQ(counter("k8s.rollout_restart", "ai-approved", "ok"), 1);
  EXPECT_EQ(counter("k8s.container_restart", "ai-approved", "recorded"), 1);
}

TEST_F(ProposalFlowTest, AutoApprovalStandsBack) {
  // The test decides before it moves the clock past this delay.
  setRun("run-1", "Net-Delay", seconds(2));
  const std::string by_human = propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  const std::string rejected = propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  // Lives for one second, half the approval delay, so it has expired before its automatic approval
  // comes up.
  const std::string short_lived =
      propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"ttl_seconds":1})");
  // Never scheduled: approved at creation, another run, no run.
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"approved":true})", kHumanToken);
  // Names a run other than the active one, so the active run's delay does not apply to it.
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-2"})");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 3u);
  clearRun();
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  // Still three: the proposal made without a run adds nothing, and clearing the active run does
  // not by itself drop approvals that are already scheduled.
  EXPECT_EQ(rem_->pendingAutoApprovals(), 3u);

  ASSERT_EQ(approve(by_human, R"({"approved_by":"dana"})").status, 200);
  ASSERT_EQ(reject(rejected).status, 200);
  // The short-lived proposal has expired by the database's clock when its attempt comes.
  ASSERT_TRUE(fakes::waitUntil([&] { return row(short_lived).expired; }));
  // Must come after the wait above. The fake clock does not move the database's clock, so
  // advancing first could let the attempt find the short-lived proposal still valid and approve
  // it.
  clock_.advance(seconds(2));
  ASSERT_TRUE(fakes::waitUntil([&] { return rem_->pendingAutoApprovals() == 0; }));
  // The last callbacks may still be at work after leaving the pending set; the service's
  // destructor waits for them.
  rem_.reset();

  // Checked after the service is gone, when no callback is left that could still write an event
  // and make a zero count premature.
  EXPECT_EQ(count(allEvents(), "approval", "auto"), 0u);
  EXPECT_EQ(count(allEvents(), "action"), 0u);
  EXPECT_TRUE(cluster_.scaled.empty());
  EXPECT_FALSE(row(short_lived).approved_at.has_value());
  EXPECT_EQ(row(by_human).approved_by, "dana");
  // The human's approval stands, but the harness does not act on it. It carries out proposals it
  // approved itself; this one waits for someone to execute it.
  EXPECT_FALSE(row(by_human).executed_at.has_value());
}

TEST_F(ProposalFlowTest, PendingApprovalsEndWithTheService) {
  // The delay is ten minutes and the test never advances the clock, so if the timers disappear it
  // is the service's destruction that removed them.
  setRun("run-1", "Net-Delay", std::chrono::minutes(10));
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 2u);
  // Each pending approval holds one timer in the fixture's timer service.
  EXPECT_EQ(timers_.pending(), 2u);
  rem_.reset();
  // The timer service outlives the remediation service here. A timer left behind could later call
  // into an object that no longer exists, so destruction has to cancel them all.
  EXPECT_EQ(timers_.pending(), 0u);
}

}  // namespace
}  // namespace remediation
