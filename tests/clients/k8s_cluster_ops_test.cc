// K8sClusterOps through the real HTTP client against an in-process HTTPS fake of the API
// server whose certificate comes from a throwaway CA.
#include "clients/k8s_cluster_ops.h"

#include "fakes/fake_k8s_api.h"
#include "fakes/wait.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace clients {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// The bare token the fake API is built with; SetUp writes it to the file with a newline added.
constexpr char kToken[] = "test-token";

// Gives each test its own fake API server and settings, while the directory and the certificates
// are shared by the whole suite. DrainTest inherits the static functions, so its suite makes and
// removes a set of its own.
class K8sClusterOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps parallel test processes out of each other's files. This has to run
    // before writeFile, which expects the directory to exist.
    dir = new std::filesystem::path(std::filesystem::path(::testing::TempDir()) /
                                    ("k8s-" + std::to_string(getpid())));
    pki = new fakes::TestPki(*dir / "pki");
  }
  static void TearDownTestSuite() {
    // The path is still needed for the removal, so dir is deleted last.
    std::filesystem::remove_all(*dir);
    delete pki;
    delete dir;
  }

  // Leaves settings_ in a working state, so a test that wants a failure changes just the field it
  // is about. The newline after the token makes every request depend on trimming: sent as read, it
  // would not match the fake's token.
  void SetUp() override {
    settings_.api_url = api_.baseURL();
    settings_.token_file = writeFile("token", std::string(kToken) + "\n");
    settings_.ca_file = pki->ca_file;
  }

  // Writing the same name again replaces the contents, which lets a test swap a token under an
  // unchanged path. The stream is a temporary and is closed before the path is returned.
  std::string writeFile(const std::string& name, const std::string& text) {
    auto p = *dir / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Builds a new object from the present settings_ on each call, so a test can change a setting
  // and see it take effect at the next ops().
  K8sClusterOps ops() {
    return K8sClusterOps(testrt::httpClient(), settings_, core::Clock::real());
  }

  static Json bodyOf(const fakes::RecordedRequest& r) { return Json::parse(r.body); }

  static std::filesystem::path* dir;
  static fakes::TestPki* pki;
  // Reads *pki while the fixture is being constructed. That works because gtest runs
  // SetUpTestSuite before it constructs the suite's first fixture.
  fakes::FakeK8sApi api_{*pki, kToken};
  K8sSettings settings_;
  core::Context ctx_ = testrt::background();
};

std::filesystem::path* K8sClusterOpsTest::dir = nullptr;
fakes::TestPki* K8sClusterOpsTest::pki = nullptr;

TEST_F(K8sClusterOpsTest, ConfigFilesAndTrust) {
  api_.reply("GET", "/api/v1/namespaces/chaos-mesh/pods", 200, R"({"items":[{},{}]})");
  auto n = ops().podCount(ctx_, "chaos-mesh");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].header("Authorization"), "Bearer test-token");  // trimmed

  const std::string missing = (*dir / "missing").string();
  // Holds blanks alone, so it counts as empty once trimmed.
  const std::string empty = writeFile("empty", " \n");
  struct Case {
    std::string token_file;
    std::string ca_file;
    std::string want;
  };
  // One broken file per case, with the other one good, so the message shows which of the two was
  // at fault.
  const Case kCases[] = {
      {missing, pki->ca_file, "k8s token: open " + missing + ": no such file or directory"},
      {empty, pki->ca_file, "k8s token: " + empty + ": empty"},
      {settings_.token_file, missing, "k8s ca: open " + missing + ": no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    settings_.token_file = c.token_file;
    settings_.ca_file = c.ca_file;
    auto res = ops().podCount(ctx_, "chaos-mesh");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
  }
  // Still the single request from the successful call: an unreadable or empty file stops the call
  // before anything is sent.
  EXPECT_EQ(api_.requests().size(), 1u);

  // A server certificate from another CA is refused before any request is answered.
  settings_.token_file = writeFile("token", kToken);
  // The token is good again, which leaves the CA as the one thing wrong. The handshake fails, so
  // the token never reaches the server.
  settings_.ca_file = pki->other_ca_file;
  auto res = ops().podCount(ctx_, "chaos-mesh");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("certificate"), std::string::npos) << res.error().message();
  EXPECT_EQ(api_.requests().size(), 1u);
}

TEST_F(K8sClusterOpsTest, PodCountFollowsContinueTokens) {
  api_.on("GET", "/api/v1/namespaces/demo/pods",
          [](const httplib::Request& req, httplib::Response& res) {
            // The first page has one pod and a token, the second has three pods and no token, so
            // the count is 1 + 3 = 4 after two requests.
            std::string body = req.has_param("continue")
                                   ? R"({"metadata":{},"items":[{},{},{}]})"
                                   : R"({"metadata":{"continue":"tok/1="},"items":[{}]})";
            res.set_content(body, "application/json");
          });
  auto n = ops().podCount(ctx_, "demo");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The token has to be escaped: "/" becomes %2F and "=" becomes %3D.
  EXPECT_EQ(reqs[1].query, "continue=tok%2F1%3D");
}

TEST_F(K8sClusterOpsTest, PodCountRefusesAnswersThatAreNotAPodList) {
  // Continue tokens that come round again: none -> a -> b -> a.
  auto cycling = [](const httplib::Request& req, httplib::Response& res) {
    std::string at = req.get_param_value("continue");
    // The first request has no token and gets "a", the second sends "a" and gets "b", the third
    // sends "b" and gets "a" again. The call must stop there, after three requests. Comparing with
    // just the previous token would miss this loop, as no two neighbours are equal.
    std::string next = at == "b" ? "a" : at == "a" ? "b" : "a";
    res.set_content(R"({"metadata":{"continue":")" + next + R"("},"items":[{}]})",
                    "application/json");
  };
  auto fixed = [](std::string body) {
    // The handler holds its own copy of the body, because the parameter is gone by the time a
    // request arrives.
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
  };
  // Taken from the default configuration, so the test follows a changed limit. In the last case
  // the padding alone is as long as the cap, and the 21 characters of JSON around it push the
  // answer over.
  const size_t cap = RestConfig{}.max_answer;
  struct Case {
    const char* name;
    fakes::FakeK8sApi::Handler handler;
    size_t requests;
    std::string error;  // empty: succeeds with no pods
  };
  const Case kCases[] = {
      {"items an object", fixed(R"({"items":{"a":{}}})"), 1,
       "decode pods: items is a JSON object, not an array"},
      {"items a number", fixed(R"({"items":3})"), 1,
       "decode pods: items is a JSON number, not an array"},
      {"no items: an empty list", fixed(R"({"metadata":{}})"), 1, ""},
      {"repeated continue token", cycling, 3,
       "list pods: the server repeated the continue token \"a\""},
      {"answer over the cap", fixed(R"({"items":[],"pad":")" + std::string(cap, 'x') + R"("})"), 1,
       "answer body larger than " + std::to_string(cap) + " bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log is emptied so that the count below belongs to this case alone.
    api_.clearRequests();
    api_.on("GET", "/api/v1/namespaces/demo/pods", c.handler);
    auto n = ops().podCount(ctx_, "demo");
    // Checked ahead of the outcome, so it covers the succeeding case and the failing ones alike.
    EXPECT_EQ(api_.requests().size(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, 0);
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().ends_with(c.error)) << n.error().message();
  }
}

TEST_F(K8sClusterOpsTest, ApplyChaosCreatesTheObjectUnderTheGivenName) {
  const std::string path = "/apis/chaos-mesh.org/v1alpha1/namespaces/chaos-mesh/podchaos";
  api_.on("POST", path, [](const httplib::Request& req, httplib::Response& res) {
    Json obj = Json::parse(req.body);
    // Echoes the posted object with a uid added, as a server would, so the name and namespace in
    // the answer are the ones the client sent.
    obj["metadata"]["uid"] = "u-1";
    res.status = 201;
    res.set_content(obj.dump(), "application/json");
  });
  // Has a name of its own, which must give way to the one passed in, and no namespace, which must
  // be filled in with chaos-mesh. The plain 0 and the quoted "25" are there to show that a number
  // stays a number and a string stays a string.
  const std::string manifest = R"(apiVersion: chaos-mesh.org/v1alpha1
kind: PodChaos
metadata:
  name: own-name
spec:
  action: pod-kill
  mode: one
  gracePeriod: 0
  value: "25"
  selector:
    namespaces: [demo]
    labelSelectors: {app: web}
)";
  auto applied = ops().applyChaos(ctx_, manifest, "pod-kill-0a1b2c");
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  // This is the form deleteChaos takes, so the reference can be handed back later to revert the
  // change.
  EXPECT_EQ(applied.ref, (Json{{"kind", "PodChaos"},
                               {"version", "v1alpha1"},
                               {"namespace", "chaos-mesh"},
                               {"name", "pod-kill-0a1b2c"}}));
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, path);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  Json body = bodyOf(reqs[0]);
  // Compares the whole metadata object, so a leftover "own-name" or an extra field would fail as
  // well.
  EXPECT_EQ(body["metadata"], (Json{{"name", "pod-kill-0a1b2c"}, {"namespace", "chaos-mesh"}}));
  EXPECT_EQ(body["spec"]["gracePeriod"], 0);
  EXPECT_EQ(body["spec"]["value"], "25");
  EXPECT_EQ(body["spec"]["selector"]["labelSelectors"]["app"], "web");

  // JSON is YAML too; the manifest's own namespace is kept.
  api_.reply("POST", "/apis/chaos-mesh.org/v1alpha1/namespaces/lab/networkchaos", 201,
             R"({"metadata":{"name":"returned-name"}})");
  applied = ops().applyChaos(ctx_, R"({"apiVersion":"chaos-mesh.org/v1alpha1","kind":"NetworkChaos",
               "metadata":{"namespace":"lab"},"spec":{}})",
                             "net");
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  // The answer holds no namespace, so this one comes from the manifest.
  EXPECT_EQ(applied.ref["namespace"], "lab");
  // The name comes from the server's answer, although "net" was asked for.
  EXPECT_EQ(applied.ref["name"], "returned-name");
}

TEST_F(K8sClusterOpsTest, ApplyChaosErrors) {
  api_.reply("POST", "/apis/chaos-mesh.org/v1alpha1/namespaces/chaos-mesh/podchaos", 409,
             fakes::FakeK8sApi::status(409, "AlreadyExists",
                                       R"(podchaos.chaos-mesh.org "x" already exists)"));
  // Without metadata, so the name is the one passed in and the namespace the default.
  const std::string kPod = "apiVersion: chaos-mesh.org/v1alpha1\nkind: PodChaos\n";
  struct Case {
    std::string manifest;
    std::string name;
    std::string want;
    size_t requests;
  };
  // The count is 0 where the manifest is turned down on the client's side and 1 where the server
  // says no. "v1" has no group at all, and "a/b/c" has one slash too many for group/version. No
  // reply is set up for NoSuchChaos, so its message is built from the verb and the resource. The
  // namespace ".." would change the request path and is stopped before sending.
  const Case kCases[] = {
      {"apiVersion: v1\nkind: Pod\n", "x", "only chaos-mesh.org manifests are allowed, got v1", 0},
      {"apiVersion: a/b/c\nkind: PodChaos\n", "x", "unexpected GroupVersion string: a/b/c", 0},
      {"apiVersion: [\n", "x", "manifest: yaml: ", 0},
      {kPod, "x", R"(create PodChaos/x: podchaos.chaos-mesh.org "x" already exists)", 1},
      {"apiVersion: chaos-mesh.org/v1alpha1\nkind: NoSuchChaos\n", "x",
       "create NoSuchChaos/x: the server could not find the requested resource (post "
       "nosuchchaos.chaos-mesh.org)",
       1},
      {"apiVersion: chaos-mesh.org/v1alpha1\nkind: PodChaos\nmetadata: {namespace: '..'}\n", "x",
       R"(create PodChaos/x: invalid namespace "..": [may not be '..'])", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // The log keeps growing over the cases, so each one is measured by the difference.
    size_t before = api_.requests().size();
    auto applied = ops().applyChaos(ctx_, c.manifest, c.name);
    ASSERT_FALSE(applied.status);
    // A prefix is enough, since the YAML case ends in the parser's own words.
    EXPECT_TRUE(applied.status.error().message().starts_with(c.want))
        << applied.status.error().message();
    EXPECT_EQ(api_.requests().size() - before, c.requests);
    // A request that left may have created the object: its reference comes back for the
    // revert to delete; none without a request.
    if (c.requests == 0) {
      EXPECT_TRUE(applied.ref.is_null()) << applied.ref;
    } else {
      EXPECT_EQ(applied.ref["name"], c.name);
      EXPECT_EQ(applied.ref["namespace"], "chaos-mesh");
    }
  }
}

// A create cut after its request left (here the API never answers and the call's context
// ends): the reference it would have created comes back with the error.
TEST_F(K8sClusterOpsTest, ACreateCutShortKeepsItsReference) {
  const std::string path = "/apis/chaos-mesh.org/v1alpha1/namespaces/chaos-mesh/networkchaos";
  // Owned by the handler too: it may still be returning when the test body ends.
  auto arrived = std::make_shared<std::promise<void>>();
  // Taken before the request starts, because the canceller thread waits on it.
  std::future<void> reached = arrived->get_future();
  std::promise<void> finished;
  // A shared future can be copied into the handler, which a plain future, being move-only, could
  // not.
  std::shared_future<void> gone = finished.get_future().share();
  api_.on("POST", path, [arrived, gone](const httplib::Request&, httplib::Response& res) {
    arrived->set_value();
    // Holds the answer back until the client has given up. The limit lets the server thread finish
    // even if nobody releases it.
    gone.wait_for(std::chrono::seconds(30));
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  core::Context call = testrt::background().withCancel();
  // Cancels only after the handler has reported the request, so the call is cut with the request
  // already at the server and not before it left.
  std::thread canceller([&] {
    reached.wait();
    call.cancel();
  });
  auto applied = ops().applyChaos(call, "apiVersion: chaos-mesh.org/v1alpha1\nkind: NetworkChaos\n",
                                  "net-delay-1b2c3d");
  // The release and the join come before the first ASSERT. An assertion that returned early would
  // destroy a thread that is still joinable, and that terminates the process.
  finished.set_value();
  canceller.join();
  ASSERT_FALSE(applied.status);
  EXPECT_TRUE(applied.status.error().is(core::ErrorKind::kCancelled))
      << applied.status.error().message();
  // No answer arrived, so the reference is made up entirely from the request: the kind and version
  // from the manifest, the default namespace and the given name.
  EXPECT_EQ(applied.ref, (Json{{"kind", "NetworkChaos"},
                               {"version", "v1alpha1"},
                               {"namespace", "chaos-mesh"},
                               {"name", "net-delay-1b2c3d"}}));
}

TEST_F(K8sClusterOpsTest, ManifestAliasesAreRefusedAtOnce) {
  // Nine levels of ten aliases each: a billion nodes once expanded, in a few hundred bytes.
  std::string manifest =
      "apiVersion: chaos-mesh.org/v1alpha1\nkind: PodChaos\n"
      "metadata: {name: boom}\nl0: &l0 [lol]\n";
  // Level 1 becomes "l1: &l1 [*l0, *l0, ...]" with ten aliases, and each further level refers ten
  // times to the one before, so l9 stands for 10^9 copies of l0's single entry.
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = fmt::format("*l{}", level - 1);
    manifest += fmt::format("l{0}: &l{0} [", level);
    for (int i = 0; i < 10; ++i) {
      manifest += (i > 0 ? ", " : "") + prev;
    }
    manifest += "]\n";
  }
  manifest += "spec: *l9\n";
  auto t0 = Clock::now();
  auto applied = ops().applyChaos(ctx_, manifest, "boom-abc123");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(applied.status);
  EXPECT_EQ(applied.status.error().message(),
            "manifest: yaml: line 4: anchors and aliases are not allowed");
  // A generous limit that expanding the aliases would be expected to exceed.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(K8sClusterOpsTest, DeleteChaosTreatsAMissingObjectAsDeleted) {
  const std::string path = "/apis/chaos-mesh.org/v1alpha1/namespaces/chaos-mesh/podchaos/x";
  // Atomic because the handler runs on the server's thread while the test reads the count.
  std::atomic<int> calls{0};
  api_.on("DELETE", path, [&](const httplib::Request&, httplib::Response& res) {
    // The first delete succeeds and the second finds the object gone. Both must be reported as
    // success, so a revert can be repeated without harm.
    if (calls++ == 0) {
      res.set_content(R"({"kind":"Status","status":"Success"})", "application/json");
    } else {
      res.status = 404;
      res.set_content(
          fakes::FakeK8sApi::status(404, "NotFound", R"(podchaos.chaos-mesh.org "x" not found)"),
          "application/json");
    }
  });
  Json ref = {
      {"kind", "PodChaos"}, {"version", "v1alpha1"}, {"namespace", "chaos-mesh"}, {"name", "x"}};
  for (int i = 0; i < 2; ++i) {
    auto st = ops().deleteChaos(ctx_, ref);
    EXPECT_TRUE(st) << st.error().message();
  }
  ASSERT_EQ(calls.load(), 2);
  EXPECT_EQ(api_.requests().at(0).method, "DELETE");

  // Without a name nothing is sent.
  auto st = ops().deleteChaos(ctx_, Json{{"kind", "PodChaos"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no chaos reference to delete");
  // A null reference is what applyChaos hands back when it sent nothing, so it has to be accepted
  // as input and refused with an error.
  st = ops().deleteChaos(ctx_, Json(nullptr));
  ASSERT_FALSE(st);
  // The two requests of the loop above; neither incomplete reference added one.
  EXPECT_EQ(api_.requests().size(), 2u);

  // Other refusals are errors.
  api_.reply("DELETE", path, 403,
             fakes::FakeK8sApi::status(403, "Forbidden", "podchaos is forbidden: no"));
  st = ops().deleteChaos(ctx_, ref);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "podchaos is forbidden: no");
}

TEST_F(K8sClusterOpsTest, DeploymentAndNodePatches) {
  const std::string dep = "/apis/apps/v1/namespaces/demo/deployments/web";
  api_.reply("PATCH", dep, 200, "{}");
  api_.reply("PATCH", "/api/v1/nodes/node-a", 200, "{}");
  // Zero replicas is a valid target and must be sent as 0, not dropped as an unset value.
  ASSERT_TRUE(ops().scaleDeployment(ctx_, "demo", "web", 0).status);
  ASSERT_TRUE(ops().rolloutRestart(ctx_, "demo", "web"));
  ASSERT_TRUE(ops().cordon(ctx_, "node-a", false));
  ASSERT_TRUE(ops().cordon(ctx_, "node-a", true));
  // The log is in call order, so the indices below follow the four calls above: scale, restart,
  // uncordon, cordon.
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "PATCH");
  }
  EXPECT_EQ(reqs[0].path, dep);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(reqs[0].body, R"({"spec":{"replicas":0}})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/strategic-merge-patch+json");
  // The time changes from run to run, so the pattern fixes just its form: UTC to the second, with
  // no fraction and a closing Z. The rest of the body has to match exactly, because regex_match
  // covers the whole string.
  EXPECT_TRUE(std::regex_match(
      reqs[1].body,
      std::regex(R"(\{"spec":\{"template":\{"metadata":\{"annotations":\{"kubectl\.kubernetes\.io/)"
                 R"(restartedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\}\}\}\})")))
      << reqs[1].body;
  EXPECT_EQ(reqs[2].path, "/api/v1/nodes/node-a");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(reqs[2].body, R"({"spec":{"unschedulable":false}})");
  EXPECT_EQ(reqs[3].body, R"({"spec":{"unschedulable":true}})");

  // Replaces the 200 set up above for the same path.
  api_.reply("PATCH", dep, 404,
             fakes::FakeK8sApi::status(404, "NotFound", R"(deployments.apps "web" not found)"));
  auto scaled = ops().scaleDeployment(ctx_, "demo", "web", 3);
  ASSERT_FALSE(scaled.status);
  EXPECT_EQ(scaled.status.error().message(), R"(deployments.apps "web" not found)");
  EXPECT_TRUE(scaled.status.error().is(core::ErrorKind::kNotFound));
  // Set although the call failed: the request went out and the server answered. In the refusals of
  // the next test it stays false.
  EXPECT_TRUE(scaled.sent);
}

TEST_F(K8sClusterOpsTest, BadNamesAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Brings methods with different results down to one Status. scaleDeployment and drain return
    // more than that, so their lambdas pick the status out, and the scale cases check sent on the
    // way.
    std::function<core::Status(K8sClusterOps&)> call;
    std::string want;
  };
  const Case kCases[] = {
      {"dot namespace",
       [](auto& o) {
         auto change = o.scaleDeployment(testrt::background(), ".", "web", 1);
         EXPECT_FALSE(change.sent);
         return change.status;
       },
       R"(invalid namespace ".": [may not be '.'])"},
      {"dotdot name", [](auto& o) { return o.rolloutRestart(testrt::background(), "demo", ".."); },
       R"(invalid resource name "..": [may not be '..'])"},
      {"slash and percent", [](auto& o) { return o.cordon(testrt::background(), "a/%2e", true); },
       R"(invalid resource name "a/%2e": [may not contain '/' may not contain '%'])"},
      {"empty name",
       [](auto& o) {
         auto change = o.scaleDeployment(testrt::background(), "demo", "", 1);
         EXPECT_FALSE(change.sent);
         return change.status;
       },
       "resource name may not be empty"},
      {"empty node", [](auto& o) { return o.cordon(testrt::background(), "", true); },
       "resource name may not be empty"},
      {"empty namespace", [](auto& o) { return o.rolloutUndo(testrt::background(), "", "web"); },
       "an empty namespace may not be set when a resource name is provided"},
      {"drain", [](auto& o) { return o.drain(testrt::background(), "../nodes").status; },
       R"(invalid resource name "../nodes": [may not contain '/'])"},
      {"chaos ref",
       [](auto& o) {
         // The other fields are valid, so the refusal is due to the name. Left unescaped, its
         // slashes and ".." would lead to another path.
         return o.deleteChaos(testrt::background(), Json{{"kind", "PodChaos"},
                                                         {"version", "v1alpha1"},
                                                         {"namespace", "chaos-mesh"},
                                                         {"name", "x/../y"}});
       },
       R"(invalid resource name "x/../y": [may not contain '/'])"},
  };
  // One object serves the whole table, since a refused call leaves nothing behind that the next
  // one could trip over.
  auto o = ops();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = c.call(o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Covers the whole table at once: none of the calls above reached the server, not even the
  // cordon that drain starts with.
  EXPECT_EQ(api_.requests().size(), 0u);

  // Other characters are escaped, so they stay inside their segment.
  api_.reply("PATCH", "/api/v1/nodes/n?x #y", 200, "{}");
  // Unescaped, "?" would begin a query and "#" a fragment. The fake finds the reply under the
  // decoded path, and the empty query below shows that nothing leaked out of the segment.
  auto st = o.cordon(ctx_, "n?x #y", true);
  EXPECT_TRUE(st) << st.error().message();
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].query, "");
}

TEST(PickUndoRevision, HighestOtherThanCurrent) {
  struct Case {
    const char* name;
    std::string current;
    std::vector<std::string> revisions;
    // An index into revisions, not a revision number; -1 means there is nothing to go back to.
    int want;
  };
  // Entries that are empty or equal to the current text are passed over, and the highest number
  // among the rest wins. With current "3" the candidates are 1 and 2, so index 1. The entries "
  // 7x", "+8" and "-1" read as 7, 8 and -1, so index 1 again. "4" and "04" are both 4 and the
  // first is kept. "03" differs from "3" as text, so it remains a candidate.
  const Case kCases[] = {
      {"restores the one below", "3", {"1", "2", "3"}, 1},
      {"takes a newer one too", "2", {"1", "2", "3"}, 2},
      {"only the current", "1", {"1"}, -1},
      {"nothing", "", {}, -1},
      {"empty texts skipped", "2", {"", "2"}, -1},
      {"no digits count as 0", "2", {"2", "abc"}, 1},
      {"leading blanks, sign, trailing text", "9", {" 7x", "+8", "-1"}, 1},
      {"tie keeps the earlier", "5", {"4", "04", "5"}, 0},
      {"current compared as text", "3", {"03", "3"}, 0},
      {"no annotation on the deployment", "", {"1", "2"}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickUndoRevision(c.current, c.revisions), c.want);
  }
}

TEST(LabelSelectorText, StandardForm) {
  struct Case {
    const char* selector;
    // Tells two successes apart: an empty text for a selector without requirements, which in
    // Kubernetes matches everything, and no value for a null selector, which matches nothing.
    std::optional<std::string> want;
  };
  // The output order is fixed whatever the input order: requirements are sorted by key, so app
  // comes before tier and canary before env. Values are sorted and repeats dropped, so staging,
  // prod, prod turns into (prod,staging).
  const Case kCases[] = {
      {R"({"matchLabels":{"tier":"backend","app":"web"}})", "app=web,tier=backend"},
      {R"({"matchLabels":{"app":"web"},"matchExpressions":[
          {"key":"env","operator":"In","values":["staging","prod","prod"]},
          {"key":"canary","operator":"DoesNotExist"}]})",
       "app=web,!canary,env in (prod,staging)"},
      {R"({"matchExpressions":[{"key":"env","operator":"NotIn","values":["dev"]},
          {"key":"a","operator":"Exists"}]})",
       "a,env notin (dev)"},
      {"{}", ""},
      {"null", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.selector);
    auto text = labelSelectorText(Json::parse(c.selector));
    // Checks for an error only; a null selector passes here and is compared as an empty optional
    // below.
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
  // An unknown operator must fail. Leaving the requirement out would widen the selection.
  auto bad =
      labelSelectorText(Json::parse(R"({"matchExpressions":[{"key":"a","operator":"Is"}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"("Is" is not a valid pod selector operator)");
}

// A replica set item of the list the fake returns.
Json replicaSet(const std::string& name, const std::string& revision) {
  // Starts as an object so that a replica set without a revision still has "annotations": {} and
  // not null.
  Json annotations = Json::object();
  if (!revision.empty()) {
    annotations["deployment.kubernetes.io/revision"] = revision;
  }
  // The name also goes into the hash label and the image tag, so a template found in a patch can
  // be traced to the replica set it came from.
  return {{"metadata", {{"name", name}, {"annotations", annotations}}},
          {"spec",
           {{"template",
             {{"metadata", {{"labels", {{"app", "web"}, {"pod-template-hash", name}}}}},
              {"spec", {{"containers", {{{"name", "app"}, {"image", "web:" + name}}}}}}}}}}};
}

TEST_F(K8sClusterOpsTest, RolloutUndoRestoresTheChosenTemplate) {
  const std::string dep = "/apis/apps/v1/namespaces/demo/deployments/web";
  struct Case {
    const char* name;
    std::string current;
    std::vector<std::pair<std::string, std::string>> sets;  // name, revision
    std::string restored;                                   // empty: no previous revision
  };
  // The last case has a revision without digits. It counts as 0 but is the sole candidate besides
  // the current one, so it is restored.
  const Case kCases[] = {
      {"previous", "3", {{"r1", "1"}, {"r2", "2"}, {"r3", "3"}}, "r2"},
      {"newer than current", "2", {{"r1", "1"}, {"r2", "2"}, {"r3", "3"}}, "r3"},
      {"single replica set", "1", {{"r1", "1"}}, ""},
      {"no digits", "2", {{"r2", "2"}, {"rx", "abc"}}, "rx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    api_.reply(
        "GET", dep, 200,
        Json{{"metadata",
              {{"name", "web"},
               {"annotations", {{"deployment.kubernetes.io/revision", c.current}}}}},
             {"spec",
              {{"selector",
                {{"matchLabels", {{"app", "web"}}},
                 {"matchExpressions", {{{"key", "canary"}, {"operator", "DoesNotExist"}}}}}}}}}
            .dump());
    Json items = Json::array();
    for (const auto& [name, rev] : c.sets) {
      items.push_back(replicaSet(name, rev));
    }
    api_.reply("GET", "/apis/apps/v1/namespaces/demo/replicasets", 200,
               Json{{"items", items}}.dump());
    api_.reply("PATCH", dep, 200, "{}");
    // Marks where this case begins in the log. From here on come the deployment at +0, the replica
    // sets at +1 and, if there is something to restore, the patch at +2.
    size_t before = api_.requests().size();

    auto st = ops().rolloutUndo(ctx_, "demo", "web");
    auto reqs = api_.requests();
    ASSERT_GE(reqs.size(), before + 2);
    // The deployment's selector "app=web,!canary" in escaped form: "=" is %3D, "," is %2C and "!"
    // is %21.
    EXPECT_EQ(reqs[before + 1].query, "labelSelector=app%3Dweb%2C%21canary");
    if (c.restored.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "no previous revision for demo/web");
      // Two reads and no patch, so the deployment is left as it was.
      EXPECT_EQ(reqs.size(), before + 2);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(reqs.size(), before + 3);
    const auto& patch = reqs[before + 2];
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.header("Content-Type"), "application/strategic-merge-patch+json");
    // The revision does not matter here because only the template is used.
    Json want_template = replicaSet(c.restored, "")["spec"]["template"];
    // Kubernetes puts this label on the templates of replica sets to tell them apart. It must not
    // be carried back into the deployment's template.
    want_template["metadata"]["labels"].erase("pod-template-hash");
    EXPECT_EQ(bodyOf(patch), (Json{{"spec", {{"template", want_template}}}}));
  }
}

// A pod of the node list.
Json pod(const std::string& name, const std::string& phase, Json annotations = Json::object(),
         Json owners = Json::array()) {
  return {{"metadata",
           {{"name", name},
            {"namespace", "demo"},
            {"annotations", annotations},
            {"ownerReferences", owners}}},
          {"status", {{"phase", phase}}}};
}

// Puts seven pods on node-a, of which p1, p2 and p3 are to be evicted. The reply for p2 is missing
// here on purpose: each test that gets as far as evicting decides how that one ends.
class DrainTest : public K8sClusterOpsTest {
 protected:
  void SetUp() override {
    // Comes first because it fills in settings_, without which ops() has no server to talk to.
    K8sClusterOpsTest::SetUp();
    api_.reply("PATCH", "/api/v1/nodes/node-a", 200, "{}");
    // The first four must be skipped: a DaemonSet's pod, a mirror pod, and two that have already
    // finished, one well and one badly. The other three show that an owner of another kind, a
    // pending phase or no owner at all does not protect a pod.
    Json items = {
        pod("ds", "Running", Json::object(), Json::array({{{"kind", "DaemonSet"}}})),
        pod("mirror", "Running", Json{{"kubernetes.io/config.mirror", ""}}),
        pod("job", "Succeeded"),
        pod("failed", "Failed"),
        pod("p1", "Running", Json::object(), Json::array({{{"kind", "ReplicaSet"}}})),
        pod("p2", "Pending"),
        pod("p3", "Running"),
    };
    api_.reply("GET", "/api/v1/pods", 200, Json{{"items", items}}.dump());
    for (const char* p : {"p1", "p3"}) {
      api_.reply(
          "POST", std::string("/api/v1/namespaces/demo/pods/") + p + "/eviction", 201,
          R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success","code":201})");
    }
  }

  // Lists the pods for which an eviction was requested, in order, whatever the server answered. A
  // refused pod is therefore in this list but not in the count that drain returns.
  std::vector<std::string> evicted() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) {
      if (r.path.ends_with("/eviction")) {
        out.push_back(Json::parse(r.body)["metadata"]["name"]);
      }
    }
    return out;
  }
};

TEST_F(DrainTest, EvictsOnlyOrdinaryRunningPods) {
  api_.reply("POST", "/api/v1/namespaces/demo/pods/p2/eviction", 201,
             R"({"kind":"Status","status":"Success"})");
  auto res = ops().drain(ctx_, "node-a");
  ASSERT_TRUE(res.status) << res.status.error().message();
  EXPECT_EQ(res.evicted, 3);
  auto reqs = api_.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  // The node is closed to new pods before anything is evicted; otherwise a replacement could be
  // scheduled onto it again.
  EXPECT_EQ(reqs[0].body, R"({"spec":{"unschedulable":true}})");
  // The server is asked for this node's pods only. The "=" inside the value is escaped, while the
  // one after fieldSelector is not.
  EXPECT_EQ(reqs[1].query, "fieldSelector=spec.nodeName%3Dnode-a");
  EXPECT_EQ(evicted(), (std::vector<std::string>{"p1", "p2", "p3"}));
  // The third request, after the cordon and the list, is the first eviction.
  const auto& ev = reqs[2];
  EXPECT_EQ(ev.method, "POST");
  EXPECT_EQ(ev.header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(ev.body), (Json{{"apiVersion", "policy/v1"},
                                        {"kind", "Eviction"},
                                        {"metadata", {{"name", "p1"}, {"namespace", "demo"}}}}));
}

TEST_F(DrainTest, StopsAtTheFirstRefusal) {
  // This is how the eviction API answers when a disruption budget forbids the eviction.
  api_.reply("POST", "/api/v1/namespaces/demo/pods/p2/eviction", 429,
             fakes::FakeK8sApi::status(
                 429, "TooManyRequests",
                 "Cannot evict pod as it would violate the pod's disruption budget."));
  auto res = ops().drain(ctx_, "node-a");
  // Just p1: the pod that was refused is not counted, but what was done before the failure is
  // still reported.
  EXPECT_EQ(res.evicted, 1);
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().message(),
            "evict demo/p2: Cannot evict pod as it would violate the pod's disruption budget.");
  EXPECT_EQ(evicted(), (std::vector<std::string>{"p1", "p2"}));  // p3 never tried
}

TEST_F(DrainTest, FailedCordonEvictsNothing) {
  // Replaces the 200 from SetUp, so the very first step of the drain fails.
  api_.reply("PATCH", "/api/v1/nodes/node-a", 404,
             fakes::FakeK8sApi::status(404, "NotFound", R"(nodes "node-a" not found)"));
  auto res = ops().drain(ctx_, "node-a");
  EXPECT_EQ(res.evicted, 0);
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().message(), R"(nodes "node-a" not found)");
  // The cordon alone. The pods were not even listed.
  EXPECT_EQ(api_.requests().size(), 1u);
}

TEST_F(K8sClusterOpsTest, ContextEndsARequest) {
  std::atomic<bool> release{false};
  api_.on("GET", "/api/v1/namespaces/demo/pods",
          [&](const httplib::Request&, httplib::Response& res) {
            // Holds the answer back until the test lets go, for at most 10 seconds.
            fakes::waitUntil([&] { return release.load(); }, std::chrono::seconds(10));
            res.set_content("{}", "application/json");
          });
  auto start = Clock::now();
  // The deadline of 300 ms passes long before the handler would answer by itself.
  auto n = ops().podCount(testrt::shared().timeout(std::chrono::milliseconds(300)), "demo");
  auto took = Clock::now() - start;
  // Set ahead of the assertions, so that a failing one does not leave the handler waiting out its
  // full time.
  release = true;
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().ends_with("context deadline exceeded")) << n.error().message();
  EXPECT_TRUE(n.error().is(core::ErrorKind::kDeadlineExceeded));
  // Lies between the 300 ms deadline and the handler's 10 seconds, so passing shows that the
  // context ended the call and not the server's answer.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace clients
