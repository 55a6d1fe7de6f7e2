/*
 * Checks what runStep makes of a scenario step: the JSON result, the status, the wait after the
 * step and the nothing_sent flag. The fixture joins one runner to in-memory fakes of the ssh,
 * cluster and compute backends; a test sets what a fake answers, runs a step, then reads the
 * outcome and, where it matters, the calls the fake recorded. The nothing_sent test builds further
 * runners, each with one real client or changed settings, to see at which point a failure arises.
 * Object naming is tested on its own, without a runner.
 */
#include "effectors/step_runner.h"

#include "clients/k8s_cluster_ops.h"
#include "clients/libssh_runner.h"
#include "fakes/fake_backends.h"
#include "http/client.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace effectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The last six characters, "1b2c3d", end up in the names of chaos objects, so the expected
// "net-delay-1b2c3d" strings below change with this id.
constexpr const char* kRunID = "run-20270115-080000-0a1b2c3d";

// GoogleTest builds a new fixture for each TEST_F, so call records and failure settings start out
// empty and never leak from one test into the next.
class StepRunnerTest : public ::testing::Test {
 protected:
  // prev stands for the result of an earlier step, which chaos_delete needs to know what to
  // delete; the other tests leave it out.
  StepOutcome run(const scenario::Step& st, const std::optional<core::Json>& prev = std::nullopt,
                  const core::Context& ctx = testrt::background()) {
    return steps_.runStep(ctx, sc_, st, kRunID, prev);
  }

  FakeCommandRunner ssh_;
  FakeClusterOps cluster_;
  FakeComputeOps compute_;
  // Declared after the fakes because members are initialised in declaration order and the runner
  // is built from them. It works on these very objects, so a test can change a fake after
  // construction and the next run sees it.
  StepRunner steps_{testrt::shared().rt(), StepSettings{}, ssh_, cluster_, compute_};
  // The mixed-case id shows that object names are lower-cased: "Net-Delay" becomes "net-delay".
  scenario::Scenario sc_ = [] {
    scenario::Scenario s;
    s.id = "Net-Delay";
    return s;
  }();
};

TEST_F(StepRunnerTest, ResultObjectsByMethod) {
  struct Case {
    const char* name;
    scenario::Step step;
    const char* result;  // compact JSON, keys in byte order
  };
  scenario::Step none{.method = "none"};
  scenario::Step ssh_step{.method = "ssh", .host = "10.0.0.5", .command = "uptime"};
  scenario::Step chaos{.method = "chaos", .manifest = "kind: NetworkChaos\n"};
  // The step names no zone: the "zone" in the expected result comes from the backend's answer,
  // which the runner merges with the method.
  scenario::Step gcloud{.method = "gcloud", .op = "instance_reset", .instance = "legacy:1"};
  // Zero replicas is a real request, not an unset value: it must reach both the result and the
  // recorded call.
  scenario::Step scale{
      .method = "kubectl_scale", .k8s_namespace = "demo", .deployment = "orders", .replicas = 0};
  // Run here without an earlier result, which still counts as success and adds nothing beside the
  // method.
  scenario::Step del{.method = "chaos_delete"};
  ssh_.output = "up 3 days\n";
  const Case kCases[] = {
      {"none", none, R"({"method":"none"})"},
      {"ssh", ssh_step,
       R"({"command":"uptime","host":"10.0.0.5","method":"ssh","output":"up 3 days\n"})"},
      {"chaos", chaos,
       R"({"kind":"NetworkChaos","method":"chaos","name":"net-delay-1b2c3d",)"
       R"("namespace":"chaos-mesh","version":"v1alpha1"})"},
      {"gcloud", gcloud,
       R"({"instance":"legacy:1","method":"gcloud","op":"instance_reset","zone":"asia-northeast1-b"})"},
      {"kubectl_scale", scale,
       R"({"deployment":"orders","method":"kubectl_scale","namespace":"demo","replicas":0})"},
      {"chaos_delete", del, R"({"method":"chaos_delete"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StepOutcome out = run(c.step);
    EXPECT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(core::toJSON(out.result), c.result);
  }
  // Checked after the loop because the fakes collect calls over the whole table. One entry per
  // list also shows that no other method reached that backend.
  EXPECT_EQ(ssh_.calls, std::vector<std::string>{"10.0.0.5 uptime"});
  EXPECT_EQ(cluster_.applied, std::vector<std::string>{"net-delay-1b2c3d"});
  EXPECT_EQ(cluster_.manifests, std::vector<std::string>{"kind: NetworkChaos\n"});
  // The two spaces surround an empty group name: the fake joins op, instance, group and size, and
  // this step sets neither of the last two.
  EXPECT_EQ(compute_.ops, std::vector<std::string>{"instance_reset legacy:1  0"});
  EXPECT_EQ(cluster_.scaled, std::vector<std::string>{"demo/orders=0"});
}

TEST_F(StepRunnerTest, ChaosDeleteGetsTheInjectResult) {
  scenario::Step inject{.method = "chaos", .manifest = "kind: PodChaos\n"};
  StepOutcome first = run(inject);
  ASSERT_TRUE(first.status);
  // Hands over the whole result of the inject step, as it is the only link between the created
  // object and its deletion.
  StepOutcome second = run(scenario::Step{.method = "chaos_delete"}, first.result);
  ASSERT_TRUE(second.status);
  // Must stop the test on a mismatch, since the next lines index the first element.
  ASSERT_EQ(cluster_.deleted.size(), 1u);
  EXPECT_EQ(cluster_.deleted[0], first.result);
  EXPECT_EQ(cluster_.deleted[0]["name"], "net-delay-1b2c3d");
}

TEST_F(StepRunnerTest, FailuresCarryTheErrorAndSkipTheWait) {
  ssh_.output = "partial";
  ssh_.fail = "Process exited with status 2";
  // Shared by the chaos and the scale case, which both go through the cluster fake; hence the same
  // message in both.
  cluster_.fail = "chaosmeshes.chaos-mesh.org is forbidden";
  // Makes the fake return a null result, so the gcloud case expects just "error" and "method",
  // without op or zone.
  compute_.fail = "operation failed";
  struct Case {
    const char* name;
    scenario::Step step;
    const char* result;
    const char* error;
  };
  const Case kCases[] = {
      {"unknown method",
       {.method = "reboot", .wait_s = 5},
       R"({"error":"unknown step method \"reboot\"","method":"reboot"})",
       R"(unknown step method "reboot")"},
      {"empty method",
       {.method = "", .wait_s = 5},
       R"({"error":"unknown step method \"\"","method":""})",
       R"(unknown step method "")"},
      {"ssh keeps its output",
       {.method = "ssh", .host = "h", .command = "c", .wait_s = 5},
       R"({"command":"c","error":"Process exited with status 2","host":"h","method":"ssh","output":"partial"})",
       "Process exited with status 2"},
      {"chaos keeps the reference of what its request may have created",
       {.method = "chaos", .wait_s = 5},
       R"({"error":"chaosmeshes.chaos-mesh.org is forbidden","kind":"NetworkChaos","method":"chaos",)"
       R"("name":"net-delay-1b2c3d","namespace":"chaos-mesh","version":"v1alpha1"})",
       "chaosmeshes.chaos-mesh.org is forbidden"},
      {"gcloud",
       {.method = "gcloud", .wait_s = 5},
       R"({"error":"operation failed","method":"gcloud"})",
       "operation failed"},
      {"scale",
       {.method = "kubectl_scale",
        .k8s_namespace = "demo",
        .deployment = "d",
        .replicas = 2,
        .wait_s = 5},
       R"({"deployment":"d","error":"chaosmeshes.chaos-mesh.org is forbidden","method":"kubectl_scale","namespace":"demo","replicas":2})",
       "chaosmeshes.chaos-mesh.org is forbidden"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t0 = steady_clock::now();
    StepOutcome out = run(c.step);
    // Each case asks for a 5 s wait, so finishing within 1 s proves that a failed step skips it.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.error);
    EXPECT_EQ(core::toJSON(out.result), c.result);
  }
}

TEST_F(StepRunnerTest, FailedOperationWaitKeepsWhatWasStarted) {
  // Unlike fail, wait_fail makes the fake return its result together with the error. The runner
  // has to keep both, so that the started operation can still be identified.
  compute_.wait_fail = "operation operation-1 timed out";
  StepOutcome out = run({.method = "gcloud", .op = "instance_stop", .instance = "legacy:0"});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "operation operation-1 timed out");
  EXPECT_EQ(
      core::toJSON(out.result),
      R"({"error":"operation operation-1 timed out","instance":"legacy:0","method":"gcloud","op":"instance_stop","zone":"asia-northeast1-b"})");
}

TEST_F(StepRunnerTest, OutputIsCutAt2000Bytes) {
  struct Case {
    size_t printed;
    // Counts the bytes of output alone, without the marker.
    size_t kept;
    bool marked;
  };
  // The limit itself is not cut: 2000 bytes stay as they are, while 2001 become 2000 plus the
  // 14-byte marker, 2014 in all.
  const Case kCases[] = {
      {1999, 1999, false}, {2000, 2000, false}, {2001, 2000, true}, {2500, 2000, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printed);
    ssh_.output = std::string(c.printed, 'x');
    StepOutcome out = run(scenario::Step{.method = "ssh", .host = "h", .command = "c"});
    std::string want(c.kept, 'x');
    if (c.marked) {
      want += "...(truncated)";
    }
    EXPECT_EQ(out.result["output"], want);
  }
}

TEST_F(StepRunnerTest, WaitAfterASuccessfulStep) {
  scenario::Step st{.method = "none", .wait_s = 1};
  auto t0 = steady_clock::now();
  StepOutcome done = run(st);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(1000));
  EXPECT_TRUE(done.status);
  EXPECT_EQ(core::toJSON(done.result), R"({"method":"none"})");

  // A context that ends first cuts the wait; the result gets no "error" key.
  t0 = steady_clock::now();
  // The timeout starts after t0 is taken, so the lower bound of 150 ms holds; the upper bound of
  // 900 ms stays below the full 1 s wait and so proves the cut.
  StepOutcome cut = run(st, std::nullopt, testrt::shared().timeout(milliseconds(150)));
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(900));
  // The step itself succeeded, yet the cut wait alone turns the status into a failure.
  ASSERT_FALSE(cut.status);
  EXPECT_EQ(cut.status.error().message(), "context deadline exceeded");
  EXPECT_EQ(core::toJSON(cut.result), R"({"method":"none"})");

  // Cancelled before the step starts. The error must keep the kind kCancelled, distinct from the
  // deadline case above.
  core::Context cancelled = testrt::background().withCancel();
  cancelled.cancel();
  StepOutcome aborted = run(st, std::nullopt, cancelled);
  ASSERT_FALSE(aborted.status);
  EXPECT_TRUE(aborted.status.error().is(core::ErrorKind::kCancelled));
}

// Whether a failed step may have taken effect, for the failures of the real effectors: only
// those raised before a request leaves (settings, secrets, validation, resolution) say that
// nothing was sent.
TEST_F(StepRunnerTest, FailuresBeforeSendingAreToldApart) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("hr-steps-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "token") << "t0ken\n";
  std::ofstream(dir / "ca.crt") << "not checked before the request\n";
  std::ofstream(dir / "password") << "pw\n";
  // Never created, so each setting that points here fails when the file is read.
  const std::string missing = (dir / "missing").string();

  clients::SshSettings ssh_settings;
  ssh_settings.user = "harness";
  ssh_settings.key_file = missing;
  // Host names are looked up through the compute fake, which knows only "pg-replica"; "vm-gone"
  // therefore fails at resolution.
  clients::LibsshRunner real_ssh(ssh_settings, compute_);
  clients::K8sClusterOps no_token(
      testrt::httpClient(),
      {.api_url = "https://127.0.0.1:1", .token_file = missing, .ca_file = missing},
      core::Clock::real());
  // Has a readable token, so a valid manifest gets past the local checks and fails at the
  // connection instead.
  clients::K8sClusterOps real_cluster(testrt::httpClient(),
                                      {.api_url = "https://127.0.0.1:1",
                                       .token_file = (dir / "token").string(),
                                       .ca_file = (dir / "ca.crt").string()},
                                      core::Clock::real());
  // A port nothing listens on: the connection attempt itself left the service.
  StepSettings refused;
  // The password can be read here, which moves the failure on from the settings to the connection.
  refused.db_password_file = (dir / "password").string();
  refused.psql_port = 1;
  StepSettings no_password;
  no_password.db_password_file = missing;
  ssh_.fail = "ssh key: read /run/secrets/vm-ssh-key: no such file";  // the fake's
  // resolveInstance in the fake ignores this setting, so the "vm-gone" case still ends in its own
  // not-found error.
  compute_.fail = "operation operation-1: QUOTA_EXCEEDED";

  // Each runner differs from the fixture's in one part, so a case's failure can be traced to that
  // part.
  StepRunner with_ssh{testrt::shared().rt(), StepSettings{}, real_ssh, cluster_, compute_};
  StepRunner without_password{testrt::shared().rt(), no_password, ssh_, cluster_, compute_};
  StepRunner without_token{testrt::shared().rt(), StepSettings{}, ssh_, no_token, compute_};
  StepRunner with_cluster{testrt::shared().rt(), StepSettings{}, ssh_, real_cluster, compute_};
  StepRunner unreachable_db{testrt::shared().rt(), refused, ssh_, cluster_, compute_};
  core::Context cancelled = testrt::background().withCancel();
  cancelled.cancel();

  struct Case {
    const char* name;
    StepRunner& runner;
    scenario::Step step;
    bool nothing_sent;
    // Cases that name no context run under the background one; only the last case passes the
    // cancelled context.
    const core::Context& ctx = testrt::background();
  };
  const Case kCases[] = {
      {"unknown method", steps_, {.method = "reboot"}, true},
      {"ssh key file missing", with_ssh, {.method = "ssh", .host = "10.0.0.5"}, true},
      {"instance that does not resolve", with_ssh, {.method = "ssh", .host = "vm-gone"}, true},
      {"db password file missing",
       without_password,
       {.method = "psql", .host = "10.0.0.5", .sql = "SELECT 1"},
       true},
      {"k8s token file missing", without_token, {.method = "chaos", .manifest = "kind: X\n"}, true},
      {"manifest of another group",
       with_cluster,
       {.method = "chaos", .manifest = "apiVersion: v1\nkind: Pod\n"},
       true},
      {"manifest that does not parse",
       with_cluster,
       {.method = "chaos", .manifest = "apiVersion: [\n"},
       true},
      {"deployment name that does not validate",
       with_cluster,
       {.method = "kubectl_scale", .k8s_namespace = "demo", .deployment = "", .replicas = 1},
       true},
      {"cluster that refuses the connection",
       with_cluster,
       {.method = "chaos", .manifest = "apiVersion: chaos-mesh.org/v1alpha1\nkind: NetworkChaos\n"},
       false},
      {"database that refuses the connection",
       unreachable_db,
       {.method = "psql", .host = "127.0.0.1", .sql = "SELECT 1"},
       false},
      {"operation that failed after it started",
       steps_,
       {.method = "gcloud", .op = "instance_stop", .instance = "legacy:1"},
       false},
      {"context ended during the call", steps_, {.method = "ssh", .host = "h"}, false, cancelled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StepOutcome out = c.runner.runStep(c.ctx, sc_, c.step, kRunID, std::nullopt);
    ASSERT_FALSE(out.status);
    // Prints the error on a mismatch, to show whether the step failed at the intended point or
    // earlier.
    EXPECT_EQ(out.nothing_sent, c.nothing_sent) << out.status.error().message();
  }
  // The error's text decides nothing: this one reads like a local check's, but the fake's
  // command ran.
  EXPECT_FALSE(run({.method = "ssh", .host = "h"}).nothing_sent);
  fs::remove_all(dir);
}

// The name is the lower-cased id, a dash and the last six characters of the run id: "abcdefg"
// gives "bcdefg". Underscores in the id are kept.
TEST(ChaosObjectName, LowerCaseIdAndRunSuffix) {
  EXPECT_EQ(chaosObjectName("Net-Delay", "run-20270115-080000-0a1b2c3d"), "net-delay-1b2c3d");
  EXPECT_EQ(chaosObjectName("pod_kill", "abcdefg"), "pod_kill-bcdefg");
}

}  // namespace
}  // namespace effectors
