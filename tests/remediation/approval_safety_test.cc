// What an approval is good for, and nothing more: the proposal's own target, the proposal's
// own run and scenario, counts that mean what they say, lifetimes that are what they say, and
// an approval reported only when it was made.
#include "remediation/remediation_fixture.h"
#include "support/test_runtime.h"

#include <fmt/format.h>

namespace remediation {
namespace {

using std::chrono::seconds;

// Drives the remediation service over its HTTP calls and checks the replies together with what the
// calls left behind: proposal rows, recorded events, and the operations that reached the fake
// cluster and compute backends. The usual path is propose, approve, then execute with the
// proposal's token, while some tests execute directly with the human token or ask for approval at
// creation. Refusals are checked on both sides, since an error reply alone would not show that no
// backend was called and no event was written. Tests that set the current run depend on the order
// of those calls, because a proposal without a run of its own takes the current one.
class ApprovalSafetyTest : public RemediationFixture {
 protected:
  // An approved proposal of run-1 for k8s.scale of orders to 2 replicas.
  std::string approvedScale() {
    const std::string token = propose(R"({"action_id":"k8s.scale","run_id":"run-1",)"
                                      R"("target":{"deployment":"orders","replicas":2}})");
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do
    // not compile in a function that returns one. A failed approval therefore still hands back the
    // token, and the caller's later checks fail as well.
    EXPECT_EQ(approve(token).status, 200);
    return token;
  }
};

// One token goes through all the refused targets and is then executed successfully, which shows
// that a refusal does not use it up.
TEST_F(ApprovalSafetyTest, TokenActsOnlyOnTheApprovedTarget) {
  const std::string token = approvedScale();
  // Each entry departs from the approved orders/2 in one way: another count, the count as a
  // string, another deployment, an added key, and an empty object. The empty object is a target
  // that was given and differs, unlike a request that leaves the target out.
  const char* k_other_targets[] = {
      R"({"deployment":"orders","replicas":0})",
      R"({"deployment":"orders","replicas":"2"})",
      R"({"deployment":"web","replicas":2})",
      R"({"deployment":"orders","replicas":2,"namespace":"kube-system"})",
      R"({})",
  };
  for (const char* target : k_other_targets) {
    SCOPED_TRACE(target);
    HttpReply r = execute("k8s.scale", token, std::string(R"("target":)") + target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, core::jsonMap({{"error", "token was approved for another target"}}));
  }
  EXPECT_TRUE(cluster_.scaled.empty());
  EXPECT_EQ(count(allEvents(), "action"), 0u);
  // An execution time set by a refusal would mark the token as spent, and the matching request
  // below could no longer succeed.
  EXPECT_FALSE(row(token).executed_at.has_value());

  // The same values in another order and spelling are the same target.
  HttpReply same =
      execute("k8s.scale", token, R"("target":{"replicas":2.0,"deployment":"orders"})");
  EXPECT_EQ(same.status, 200) << same.body.dump();

  // Without a target, the approved one is carried out and recorded.
  const std::string second = approvedScale();
  HttpReply bare = execute("k8s.scale", second, R"("note":"no target")");
  ASSERT_EQ(bare.status, 200) << bare.body.dump();
  // One entry for each of the two executions. The second request named no target, so its count and
  // deployment can only have come from the approved proposal.
  EXPECT_EQ(cluster_.scaled, (std::vector<std::string>{"demo/orders=2", "demo/orders=2"}));
  // Keys are sorted before comparing, so only the values recorded with the last action matter, not
  // their order in the payload.
  EXPECT_EQ(core::sortKeys(events("run-1").back().payloadJSON()["target"]),
            core::jsonMap({{"deployment", "orders"}, {"replicas", 2}}));
}

// The proposal names no run, so it belongs to run-1 and s1, which are current when it is made. The
// current run then changes before execution, and the action must still be filed under the
// proposal's own.
TEST_F(ApprovalSafetyTest, ExecutionIsRecordedUnderTheProposalsScenario) {
  setRun("run-1", "s1");
  const std::string token =
      propose(R"({"action_id":"k8s.scale","target":{"deployment":"orders","replicas":2}})");
  ASSERT_EQ(approve(token).status, 200);
  setRun("run-2", "s2");
  ASSERT_EQ(execute("k8s.scale", token, "").status, 200);

  auto run1 = events("run-1");
  ASSERT_EQ(count(run1, "action"), 1u);
  EXPECT_EQ(run1.back().scenario_id, "s1");
  EXPECT_EQ(count(events("run-2"), "action"), 0u);
}

// The same rules at creation and at execution: a proposal that execution would refuse is
// refused when it is made.
TEST_F(ApprovalSafetyTest, CountsAreCheckedBeforeAnyCallAndAtCreation) {
  struct Case {
    const char* action;
    const char* target;
    const char* error;             // null: carried out
    const char* scaled = nullptr;  // what the cluster was asked for, when k8s.scale ran
  };
  // The range is checked before the fraction is cut: -0.5 would become 0 and 2147483648.5 is also
  // out of range, yet both are refused, while 0.5 is taken as 0. An explicit null counts as
  // missing, and a number in a string or a boolean is not converted.
  const Case kCases[] = {
      {"k8s.scale", R"({"deployment":"web","replicas":"3"})",
       "target.replicas must be an integer from 0 to 2147483647"},
      {"k8s.scale", R"({"deployment":"web"})", "target.replicas is required for k8s.scale"},
      {"k8s.scale", R"({"deployment":"web","replicas":null})",
       "target.replicas is required for k8s.scale"},
      {"k8s.scale", R"({"deployment":"web","replicas":-5})",
       "target.replicas must be an integer from 0 to 2147483647"},
      {"k8s.scale", R"({"deployment":"web","replicas":-0.5})",
       "target.replicas must be an integer from 0 to 2147483647"},
      {"k8s.scale", R"({"deployment":"web","replicas":2147483648})",
       "target.replicas must be an integer from 0 to 2147483647"},
      {"k8s.scale", R"({"deployment":"web","replicas":2147483648.5})",
       "target.replicas must be an integer from 0 to 2147483647"},
      {"k8s.scale", R"({"deployment":"web","replicas":true})",
       "target.replicas must be an integer from 0 to 2147483647"},
      {"mig.resize", R"({"mig":"m"})", "target.size is required for mig.resize"},
      {"mig.resize", "null", "target.size is required for mig.resize"},
      {"mig.resize", R"({"size":1e12})", "target.size must be an integer from 0 to 2147483647"},
      {"k8s.scale", R"({"deployment":"web","replicas":0})", nullptr, "demo/web=0"},
      {"k8s.scale", R"({"deployment":"web","replicas":2147483647})", nullptr,
       "demo/web=2147483647"},
      // A fraction is cut toward zero.
      {"k8s.scale", R"({"deployment":"web","replicas":3.7})", nullptr, "demo/web=3"},
      {"k8s.scale", R"({"deployment":"web","replicas":0.5})", nullptr, "demo/web=0"},
      {"mig.resize", R"({"mig":"m","size":3.0})", nullptr},
  };
  size_t carried_out = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.target);
    // The fakes collect calls across cases, so they are emptied here to let the checks below count
    // this case's calls alone.
    cluster_.scaled.clear();
    compute_.ops.clear();
    // The human token executes without a proposal, so the execution check is reached directly. The
    // same action and target then go to the creation call, which must reach the same verdict with
    // the same message.
    HttpReply r = execute(c.action, kHumanToken, std::string(R"("target":)") + c.target);
    HttpReply made = call("POST", "/proposals",
                          fmt::format(R"({{"action_id":"{}","target":{}}})", c.action, c.target));
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 200) << r.body.dump();
      // The sum over both fakes shows that exactly one operation ran, whichever backend the action
      // belongs to.
      EXPECT_EQ(cluster_.scaled.size() + compute_.ops.size(), 1u);
      if (c.scaled != nullptr) {
        EXPECT_EQ(cluster_.scaled, std::vector<std::string>{c.scaled});
      }
      EXPECT_EQ(made.status, 201) << made.body.dump();
      ++carried_out;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, core::jsonMap({{"error", c.error}}));
    EXPECT_TRUE(cluster_.scaled.empty());
    EXPECT_TRUE(compute_.ops.empty());
    EXPECT_EQ(made.status, 400);
    EXPECT_EQ(made.body, core::jsonMap({{"error", c.error}}));
  }
  // Five cases are carried out, so five actions and five proposals are expected. A refused case
  // that recorded either event would raise the totals.
  EXPECT_EQ(count(allEvents(), "action"), carried_out);
  EXPECT_EQ(count(allEvents(), "proposal"), carried_out);
}

// Tests the target limit from both sides: one byte over is refused and exactly the limit is
// accepted. With 17 bytes of JSON around the value, kMaxTargetBytes - 16 characters make
// kMaxTargetBytes + 1 bytes.
TEST_F(ApprovalSafetyTest, WhatAProposalCarriesIsBounded) {
  // {"deployment":"..."} is 17 bytes besides the value.
  const std::string big(kMaxTargetBytes - 16, 'x');
  HttpReply target =
      call("POST", "/proposals",
           R"({"action_id":"k8s.rollout_restart","target":{"deployment":")" + big + R"("}})");
  EXPECT_EQ(target.status, 400);
  EXPECT_EQ(target.body,
            core::jsonMap({{"error", fmt::format("target is {} bytes; at most {} are taken",
                                                 kMaxTargetBytes + 1, kMaxTargetBytes)}}));
  // The summary alone fills the limit, so the JSON around it takes the diagnosis over.
  HttpReply diagnosis = call("POST", "/proposals",
                             R"({"action_id":"k8s.rollout_restart","diagnosis":{"summary":")" +
                                 std::string(kMaxDiagnosisBytes, 'y') + R"("}})");
  EXPECT_EQ(diagnosis.status, 400) << diagnosis.body.dump();
  EXPECT_EQ(allEvents().size(), 0u);
  // Up to the bound is taken.
  const std::string fits(kMaxTargetBytes - 17, 'x');
  HttpReply made =
      call("POST", "/proposals",
           R"({"action_id":"k8s.rollout_restart","target":{"deployment":")" + fits + R"("}})");
  EXPECT_EQ(made.status, 201) << made.body.dump();
}

// Any lifetime whose expiry the database stores and the service reads back; the answer says
// which expiry was stored.
TEST_F(ApprovalSafetyTest, LifetimeIsAnyTheDatabaseCanStore) {
  HttpReply far = call("POST", "/proposals",
                       R"({"action_id":"k8s.rollout_restart","ttl_seconds":1000000000000})");
  EXPECT_EQ(far.status, 400);
  // Only the start of the message is compared, so the test does not fix the exact upper bound.
  EXPECT_TRUE(far.body.value("error", "").starts_with("ttl_seconds must be at most "))
      << far.body.dump();
  EXPECT_EQ(allEvents().size(), 0u);

  // The second value is 3153600000 seconds, more than a signed 32-bit integer holds, so a lifetime
  // narrowed on its way to the database would show here.
  for (const int64_t ttl : {int64_t{604801}, int64_t{100} * 365 * 24 * 3600}) {
    SCOPED_TRACE(ttl);
    HttpReply made =
        call("POST", "/proposals",
             fmt::format(R"({{"action_id":"k8s.rollout_restart","ttl_seconds":{}}})", ttl));
    ASSERT_EQ(made.status, 201) << made.body.dump();
    EXPECT_EQ(made.body["expires_in_s"], static_cast<double>(ttl));
    const store::ProposalRow stored = row(made.body["token"]);
    // The reply must match the row read back, not merely lie close to it.
    EXPECT_EQ(made.body["expires_at"], core::timeJSON(stored.expires_at));
    auto left = stored.expires_at - core::nowUTC();
    // Thirty seconds of slack on each side allow for the time the calls take and for clocks that
    // differ a little.
    EXPECT_GT(left, seconds(ttl - 30));
    EXPECT_LE(left, seconds(ttl + 30));
  }
}

TEST_F(ApprovalSafetyTest, ApprovalAtCreationIsReportedOnlyWhenMade) {
  // The database leaves this approver's approvals undone, as a guard or a lost race would.
  auto conn = db_->connect();
  ASSERT_TRUE(conn) << conn.error().message();
  // A BEFORE UPDATE row trigger that returns NULL makes PostgreSQL skip the row without an error.
  // The approval statement thus succeeds but changes nothing, and only the number of affected rows
  // or the row itself tells that no approval was made.
  ASSERT_TRUE(conn->execSimple(testrt::shared().timeout(seconds(30)), R"sql(
    CREATE FUNCTION skip_blocked_approval() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.approved_by = 'blocked' THEN RETURN NULL; END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER skip_blocked_approval BEFORE UPDATE ON proposals
      FOR EACH ROW EXECUTE FUNCTION skip_blocked_approval();
  )sql"));

  HttpReply blocked =
      call("POST", "/proposals",
           R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1","approved":true,)"
           R"("approved_by":"blocked"})",
           kHumanToken);
  // The proposal itself is still created, hence 201; just the approval is missing.
  ASSERT_EQ(blocked.status, 201) << blocked.body.dump();
  EXPECT_EQ(blocked.body["approved"], false);
  EXPECT_FALSE(row(blocked.body["token"]).approved_at.has_value());

  HttpReply made =
      call("POST", "/proposals",
           R"({"action_id":"k8s.scale","target":{"replicas":1},"run_id":"run-1","approved":true,)"
           R"("approved_by":"erin"})",
           kHumanToken);
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(made.body["approved"], true);

  auto evs = events("run-1");
  // Both requests leave a proposal event, but only erin's leaves an approval event, so the skipped
  // approval is absent from the record as well as from the reply.
  EXPECT_EQ(count(evs, "proposal"), 2u);
  EXPECT_EQ(count(evs, "approval"), 1u);
  EXPECT_EQ(count(evs, "approval", "erin"), 1u);
}

// Ends of runs and scenarios reach only the auto-approvals of their own proposals.
TEST_F(ApprovalSafetyTest, EndsCancelOnlyTheirOwnAutoApprovals) {
  // Long enough that no auto-approval comes due while the test runs, so the pending count changes
  // only through the calls below.
  const auto delay = std::chrono::minutes(10);
  setRun("run-1", "s1", delay);
  const std::string in_s1 = propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  setRun("run-1", "s2", delay);
  const std::string in_s2 = propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  setRun("run-2", "s1", delay);
  const std::string other_run = propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  // One is pending for each of run-1/s1, run-1/s2 and run-2/s1. The pairs share a run or a
  // scenario, so an end that matched on just one of the two would cancel too many.
  ASSERT_EQ(rem_->pendingAutoApprovals(), 3u);

  rem_->endAutoApprovals("run-1", "s1", "scenario ended");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 2u);
  // With no scenario named, the end covers whatever run-1 still has pending, here the proposal of
  // s2.
  rem_->endAutoApprovals("run-1", "", "run finished");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 1u);
  // Later proposals of the ended run are not scheduled; other runs' still are.
  setRun("run-1", "s3", delay);
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 1u);
  setRun("run-2", "s1", delay);
  propose(R"({"action_id":"k8s.scale","target":{"replicas":1}})");
  EXPECT_EQ(rem_->pendingAutoApprovals(), 2u);

  // Each cancellation leaves one note under the proposal's own scenario. The s3 proposal was never
  // scheduled, so it adds none and exactly two are expected.
  std::vector<std::string> cancelled;
  for (const auto& e : events("run-1")) {
    if (e.kind == "note") {
      const core::Json p = e.payloadJSON();
      EXPECT_EQ(p["auto_approval"], "cancelled");
      cancelled.push_back(*e.scenario_id + " " + p["token_suffix"].get<std::string>() + " " +
                          p["note"].get<std::string>());
    }
  }
  // Notes identify a proposal by the last six characters of its token, not by the whole token.
  const auto suffix = [](const std::string& t) { return t.substr(t.size() - 6); };
  const std::string tail = "; the proposal stays open for a human decision";
  EXPECT_EQ(cancelled,
            (std::vector<std::string>{
                "s1 " + suffix(in_s1) + " pending auto-approval cancelled: scenario ended" + tail,
                "s2 " + suffix(in_s2) + " pending auto-approval cancelled: run finished" + tail}));
  EXPECT_EQ(count(events("run-2"), "note"), 0u);
  EXPECT_FALSE(row(other_run).approved_at.has_value());
}

}  // namespace
}  // namespace remediation
