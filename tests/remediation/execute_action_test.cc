// executeAction against the in-memory cluster and compute fakes, and the replica statement
// against the test PostgreSQL server.
#include "fakes/fake_backends.h"
#include "remediation/action_executor.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace remediation {
namespace {

// Runs single actions through an ActionExecutor and compares the outcome with what the cluster and
// compute fakes recorded. The fixture owns both fakes and an executor bound to them, so a test
// sets a fake's fields, runs an action and then reads the fake's lists. The replay test builds a
// second executor with database settings and talks to a real PostgreSQL server, skipping when none
// is configured. This helper returns the fallback just for an unset variable; one set to the empty
// string gives an empty string.
std::string envOr(const char* k, const char* d = "") {
  const char* v = std::getenv(k);
  return v != nullptr ? v : d;
}

class ExecuteActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional keeps "was not set" apart from "was set to an empty string", so that TearDown
    // can restore either.
    saved_mig_ =
        std::getenv("LEGACY_MIG") ? std::optional<std::string>(envOr("LEGACY_MIG")) : std::nullopt;
    // Cases without a mig in their target expect the built-in default name, which this variable
    // would override.
    unsetenv("LEGACY_MIG");
  }
  void TearDown() override {
    // Nothing to do when the variable was unset before, since SetUp has already removed it.
    if (saved_mig_) {
      setenv("LEGACY_MIG", saved_mig_->c_str(), 1);
    }
  }

  // The target must be valid JSON, because value() is called on the parse result without a check.
  ActionOutcome run(const std::string& id, const char* target) {
    return executor_.executeAction(testrt::background(), id, core::parseJSON(target).value());
  }

  effectors::FakeClusterOps cluster_;
  effectors::FakeComputeOps compute_;
  // Declared after the two fakes, because members are initialized in declaration order and the
  // executor is given both.
  ActionExecutor executor_{testrt::shared().rt(), cluster_, compute_, effectors::StepSettings{}};
  std::optional<std::string> saved_mig_;
};

TEST_F(ExecuteActionTest, EveryActionThroughItsEffector) {
  struct Case {
    const char* action;
    const char* target;
    const char* call;    // the fake's record of the call; "" for none
    const char* result;  // compact JSON
  };
  // A target without a namespace uses demo. Replicas are accepted at both ends of the range, 0 and
  // 2147483647, the largest 32-bit signed value. Compute records list operation, instance, group
  // and size, so an empty field shows as two spaces in a row; the reset of pet-1 does not pass on
  // the mig it was given.
  const Case kCases[] = {
      {"k8s.scale", R"({"deployment":"orders","replicas":3})", "scale demo/orders=3",
       R"({"deployment":"orders","replicas":3})"},
      {"k8s.scale", R"({"namespace":"shop","deployment":"cart","replicas":0})", "scale shop/cart=0",
       R"({"deployment":"cart","replicas":0})"},
      {"k8s.scale", R"({"deployment":"big","replicas":2147483647})", "scale demo/big=2147483647",
       R"({"deployment":"big","replicas":2147483647})"},
      {"k8s.rollout_restart", R"({"deployment":"orders"})", "restart demo/orders",
       R"({"deployment":"orders"})"},
      {"k8s.rollout_undo", R"({"namespace":"x","deployment":"orders"})", "undo x/orders",
       R"({"deployment":"orders"})"},
      {"k8s.node_drain", R"({"node":"w1"})", "drain w1", R"({"evicted":2,"node":"w1"})"},
      {"k8s.node_uncordon", R"({"node":"w1"})", "uncordon w1", R"({"node":"w1"})"},
      {"gce.instance_reset", R"({"instance":"pet-1","mig":"m"})", "op instance_reset pet-1  0",
       R"({"zone":"asia-northeast1-b","instance":"pet-1","op":"instance_reset"})"},
      {"mig.recreate_instance", R"({"instance":"legacy-a"})",
       "op mig_recreate legacy-a brackwin-legacy 0",
       R"({"zone":"asia-northeast1-b","instance":"legacy-a","op":"mig_recreate"})"},
      {"mig.resize", R"({"mig":"m2","size":3})", "op mig_resize  m2 3",
       R"({"zone":"asia-northeast1-b","instance":"","op":"mig_resize"})"},
      {"mig.resize", R"({"size":0})", "op mig_resize  brackwin-legacy 0",
       R"({"zone":"asia-northeast1-b","instance":"","op":"mig_resize"})"},
      {"escalate", "{}", "", R"({"escalated":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.target);
    // The fakes live for the whole test and append to their lists, so records of the previous case
    // have to go first.
    cluster_.scaled.clear();
    cluster_.calls.clear();
    compute_.ops.clear();
    ActionOutcome out = run(c.action, c.target);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(core::toJSON(out.result), c.result);
    // Joins the three record lists into one, so that the comparison below also fails on an extra
    // call or on a call to the wrong backend.
    std::vector<std::string> calls;
    for (const auto& s : cluster_.scaled) {
      calls.push_back("scale " + s);
    }
    calls.insert(calls.end(), cluster_.calls.begin(), cluster_.calls.end());
    for (const auto& s : compute_.ops) {
      calls.push_back("op " + s);
    }
    EXPECT_EQ(calls, std::string(c.call).empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{c.call});
  }
}

TEST_F(ExecuteActionTest, FailuresKeepTheResultObject) {
  cluster_.fail = "node w9 not found";
  compute_.fail = "operation failed";
  ActionOutcome drain = run("k8s.node_drain", R"({"node":"w9"})");
  ASSERT_FALSE(drain.status);
  EXPECT_EQ(drain.status.error().message(), "node w9 not found");
  // A failed drain still reports its node and how many pods were evicted, here 0.
  EXPECT_EQ(core::toJSON(drain.result), R"({"evicted":0,"node":"w9"})");

  ActionOutcome reset = run("gce.instance_reset", R"({"instance":"pet-1"})");
  ASSERT_FALSE(reset.status);
  // A failed compute operation, by contrast, leaves no result object.
  EXPECT_TRUE(reset.result.is_null());

  // An action the executor does not carry out is an error that names it, not a silent success.
  ActionOutcome other = run("k8s.pod_recreate", "{}");
  ASSERT_FALSE(other.status);
  EXPECT_EQ(other.status.error().message(),
            "action k8s.pod_recreate is not executable by the harness");
  EXPECT_TRUE(other.result.is_null());
}

// Counts that cannot be what was meant: refused before any call, whoever asks (the route, an
// auto-approval).
TEST_F(ExecuteActionTest, UnusableCountsCallNothing) {
  // Several of these would turn into a plausible 0 if read with num: the string "2", -0.5 cut
  // toward zero, and the missing key. Scaling to 0 stops a deployment, so the count has to be
  // checked before it is converted. 1e12 is a whole number but lies above the 32-bit limit of
  // 2147483647.
  const std::pair<const char*, const char*> kCases[] = {
      {"k8s.scale", R"({"deployment":"cart","replicas":"2"})"},
      {"k8s.scale", R"({"deployment":"orders","replicas":-0.5})"},
      {"k8s.scale", R"({"deployment":"big","replicas":1e12})"},
      {"k8s.scale", R"({"deployment":"orders","replicas":-5})"},
      {"k8s.scale", R"({"deployment":"orders"})"},
      {"mig.resize", "null"},
  };
  for (const auto& [action, target] : kCases) {
    SCOPED_TRACE(std::string(action) + " " + target);
    ActionOutcome out = run(action, target);
    ASSERT_FALSE(out.status);
    // The error kind marks the request itself as wrong, as opposed to a backend that failed.
    EXPECT_TRUE(out.status.error().is(core::ErrorKind::kInvalidArgument));
    EXPECT_TRUE(out.result.is_null());
  }
  // Looked at once after the loop, since the lists would still hold a call made by an earlier
  // case.
  EXPECT_TRUE(cluster_.scaled.empty());
  EXPECT_TRUE(compute_.ops.empty());
}

TEST_F(ExecuteActionTest, ReplayResumeOnAServerNotInRecovery) {
  if (envOr("HARNESS_TEST_PG_DSN").empty()) {
    GTEST_SKIP() << "HARNESS_TEST_PG_DSN is not set; scripts/test starts the test database";
  }
  effectors::StepSettings settings;
  settings.db_password_file = envOr("HARNESS_TEST_DB_PASSWORD_FILE");
  // std::stoi throws if the variable is set to something that does not start with a number.
  settings.psql_port = std::stoi(envOr("HARNESS_TEST_PG_PORT", "5432"));
  // The fixture's executor has default step settings, so this test needs its own; both work on the
  // same fakes.
  ActionExecutor executor(testrt::shared().rt(), cluster_, compute_, settings);
  // "db-replica" is an instance reference: the compute backend names the test server's address.
  compute_.instance_ref = "db-replica";
  compute_.instance_ip = envOr("HARNESS_TEST_PG_HOST", "127.0.0.2");

  // Without a host the action falls back to db-replica, so both targets must behave alike.
  for (const char* target : {"{}", R"({"host":"db-replica"})"}) {
    SCOPED_TRACE(target);
    ActionOutcome out = executor.executeAction(testrt::background(), "db.replay_resume",
                                               core::parseJSON(target).value());
    ASSERT_FALSE(out.status) << "the test server is not a replica";
    // The server's own error: "recovery is not in progress" where the role may run the
    // function, else the refusal to run it.
    const std::string& msg = out.status.error().message();
    EXPECT_TRUE(msg.starts_with("ERROR: ") && (msg.find("(SQLSTATE 55000)") != std::string::npos ||
                                               msg.find("(SQLSTATE 42501)") != std::string::npos))
        << msg;
    // The result names the host as it was requested, not the address it resolved to, and stays
    // present although the statement failed.
    EXPECT_EQ(core::toJSON(out.result), R"({"host":"db-replica","output":""})");
  }
  // One entry for each of the two runs: the address is looked up again every time and not
  // remembered.
  EXPECT_EQ(compute_.resolved, (std::vector<std::string>{"db-replica", "db-replica"}));

  // An address needs no resolution.
  ActionOutcome direct =
      executor.executeAction(testrt::background(), "db.replay_resume",
                             core::jsonMap({{"host", envOr("HARNESS_TEST_PG_HOST", "127.0.0.2")}}));
  ASSERT_FALSE(direct.status);
  EXPECT_EQ(direct.result["host"], envOr("HARNESS_TEST_PG_HOST", "127.0.0.2"));
  // Still the two entries from the loop above, so the direct address caused no lookup.
  EXPECT_EQ(compute_.resolved.size(), 2u);

  // An instance without an address is refused, not left to the client's default server.
  compute_.instance_ip = "";
  // The fake is changed after the executor was built, and the new value takes effect because the
  // executor uses the fixture's own object.
  ActionOutcome no_ip = executor.executeAction(testrt::background(), "db.replay_resume",
                                               core::parseJSON("{}").value());
  ASSERT_FALSE(no_ip.status);
  EXPECT_EQ(no_ip.status.error().message(), "instance db-replica has no internal IP");
}

}  // namespace
}  // namespace remediation
