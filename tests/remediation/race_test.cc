// Races that the guarded proposal updates settle: many executions with one token, and a human
// approval, a rejection and the auto-approval deciding the same proposal at once. Run under
// ThreadSanitizer as well.
#include "fakes/wait.h"
#include "remediation/remediation_fixture.h"

#include <atomic>
#include <latch>
#include <map>
#include <thread>
#include <vector>

namespace remediation {
namespace {

using std::chrono::milliseconds;

// Starts rival requests on separate threads, holds them at a latch so that they reach the service
// together, and joins them before it checks anything. The replies say who won; the stored events,
// the proposal row and the fake cluster's scale calls must then agree with them. The first test
// races executions of an already approved token, the second races the three ways a pending
// proposal can be decided.
class RaceTest : public RemediationFixture {};

TEST_F(RaceTest, OneExecutionPerToken) {
  constexpr int kRequests = 12;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string token = propose(
        R"({"action_id":"k8s.scale","run_id":"run-1","target":{"deployment":"orders","replicas":2}})");
    ASSERT_EQ(approve(token).status, 200);
    std::latch go(kRequests);
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed.
    std::vector<HttpReply> replies(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[i] = execute("k8s.scale", token,
                             R"("target":{"deployment":"orders","replicas":2},"run_id":"run-1")");
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    int ok = 0;
    for (const HttpReply& r : replies) {
      if (r.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, core::jsonMap({{"error", "proposal already executed"}}));
      }
    }
    EXPECT_EQ(ok, 1);
    // The cluster fake, events and counter last across rounds, so the totals grow by one each
    // time: 3 after the third round.
    EXPECT_EQ(cluster_.scaled.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(count(events("run-1"), "action"), static_cast<size_t>(round + 1));
    EXPECT_EQ(counter("k8s.scale", "ai-approved", "ok"), round + 1);
  }
}

TEST_F(RaceTest, ApprovalRejectionAndAutoApprovalTakeOneEffect) {
  constexpr int kProposals = 16;
  struct Outcome {
    std::string token;
    HttpReply approve;
    HttpReply reject;
  };
  std::vector<Outcome> outcomes;
  for (int i = 0; i < kProposals; ++i) {
    // The auto-approval falls due when a third thread moves the clock past its delay, at the
    // moment the two requests go out, so each of the three wins some.
    const milliseconds delay(i % 8 * 3);
    // Delays run 0, 3, ... 21 ms and then repeat: i = 9 gives 9 % 8 * 3 = 3 ms.
    setRun("run-1", "Net-Delay", delay);
    Outcome o;
    o.token = propose(R"({"action_id":"k8s.scale","target":{"deployment":"d","replicas":1}})");
    std::latch go(3);
    std::thread a([&] {
      go.arrive_and_wait();
      o.approve = approve(o.token, R"({"approved_by":"erin"})");
    });
    std::thread r([&] {
      go.arrive_and_wait();
      o.reject = reject(o.token, R"({"rejected_by":"frank"})");
    });
    std::thread due([&] {
      go.arrive_and_wait();
      clock_.advance(delay);
    });
    a.join();
    r.join();
    due.join();
    // Moved only after the joins, because the threads write into o by reference.
    outcomes.push_back(std::move(o));
  }
  // The order matters: resetting the service drops auto-approvals still pending, which would leave
  // proposals without their expected outcome.
  ASSERT_TRUE(fakes::waitUntil([&] { return rem_->pendingAutoApprovals() == 0; }));
  rem_.reset();  // waits for auto-approvals still at work

  const auto evs = allEvents();
  std::map<std::string, int> effects;  // by token suffix
  std::map<std::string, int> actions;
  for (const auto& e : evs) {
    std::string suffix = e.payloadJSON().value("token_suffix", "");
    if (e.kind == "approval" || e.kind == "note") {
      ++effects[suffix];
    }
  }
  int auto_wins = 0;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.token);
    const std::string suffix = o.token.substr(o.token.size() - 6);
    // A proposal with no such event reads as 0 here, since operator[] inserts a zero, so a lost
    // effect fails as a doubled one does.
    EXPECT_EQ(effects[suffix], 1);
    store::ProposalRow p = row(o.token);
    const bool approved = o.approve.status == 200;
    const bool rejected = o.reject.status == 200;
    const bool by_auto = p.approved_by == "auto";
    EXPECT_EQ(int(approved) + int(rejected) + int(by_auto), 1);
    // If the auto-approval won, both requests are losers and each must get 409.
    for (const HttpReply* loser : {&o.approve, &o.reject}) {
      if (loser->status != 200) {
        EXPECT_EQ(loser->status, 409) << loser->body.dump();
      }
    }
    EXPECT_EQ(p.rejected_at.has_value(), rejected);
    // A human approval alone executes nothing, while the auto-approval also runs the action.
    EXPECT_EQ(p.executed_at.has_value(), by_auto);
    auto_wins += by_auto ? 1 : 0;
  }
  EXPECT_EQ(count(evs, "action", "ai-approved"), static_cast<size_t>(auto_wins));
  EXPECT_EQ(cluster_.scaled.size(), static_cast<size_t>(auto_wins));
}

}  // namespace
}  // namespace remediation
