/*
 * Exercises the compute client against a fake compute API, a fake metadata server that issues
 * access tokens, and an in-memory metrics query. References such as "legacy:0", "legacy:busy" or
 * "db-replica" are resolved through the instance listing, and operations then send one request and
 * poll until it ends. Tests shape the fakes first, run the client, and compare both its results
 * and the recorded requests. The expected indexes and counts rest on the machines that the fixture
 * registers, three of which have names starting with "legacy-".
 */
#include "clients/gce_compute.h"

#include "core/text.h"
#include "fakes/fake_compute.h"
#include "fakes/fake_gce_metadata.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace clients {
namespace {

// The busy-instance query of the metrics store, in memory: answers a settable label and
// counts the questions.
class FakeMetrics : public metricsquery::MetricsQuery {
 public:
  // Fails instead of returning a number, so a resolution that came to depend on this query would
  // show up as an error.
  core::Result<double> mimirScalar(const core::Context&, const std::string&) const override {
    return core::fail("not used");
  }
  // Counts the question before looking at the label, so failed questions are counted too. An empty
  // label stands for a store without samples and gives kNotFound.
  core::Result<std::string> mimirTopInstance(const core::Context&,
                                             const std::string& expr) const override {
    std::lock_guard lock(mu);
    ++calls;
    last_expr = expr;
    if (label.empty()) {
      return core::fail(core::ErrorKind::kNotFound, "no instance sample for " + expr);
    }
    return label;
  }
  // Mutable because the query methods are const in the interface but still have to lock and
  // record.
  mutable std::mutex mu;
  mutable int calls = 0;           // guarded by mu
  mutable std::string last_expr;   // guarded by mu
  std::string label = "legacy-b";  // guarded by mu
};

class GceComputeTest : public ::testing::Test {
 protected:
  // The names are chosen for near misses: old-legacy-x contains "legacy-" but does not start with
  // it, and brackwin-db-replica is itself the start of brackwin-db-replica-2. The legacy machines
  // are added as c, a, b, while listings are expected as a, b, c. Each has its own zone, so a
  // wrong pick also shows in zone paths.
  void SetUp() override {
    fake_.add("legacy-c", {.zone = "asia-northeast1-c", .ip = "10.0.0.3"});
    fake_.add("legacy-a", {.zone = "asia-northeast1-a", .ip = "10.0.0.1"});
    fake_.add("legacy-b", {.zone = "asia-northeast1-b", .ip = "", .status = "TERMINATED"});
    fake_.add("brackwin-db-replica", {.zone = "asia-northeast1-a", .ip = "10.0.1.5"});
    fake_.add("brackwin-db-replica-2", {.zone = "asia-northeast1-a", .ip = "10.0.1.6"});
    fake_.add("old-legacy-x", {.zone = "asia-northeast1-a", .ip = "10.0.2.1"});
  }

  // Fills in the demo project when none is given, so a client without a project cannot be made
  // here. The API base is overwritten in every case, which keeps the requests on the fake.
  GceCompute compute(ComputeSettings s = {}) {
    if (s.project.empty()) {
      s.project = fakes::FakeCompute::kProject;
    }
    s.api_base = fake_.baseURL();
    // The callback reads key_ at the time of each call, so setKey also affects a client that
    // already exists. It captures the fixture, which therefore has to outlive the client.
    return GceCompute(testrt::httpClient(), auth_, metrics_, std::move(s), [this] {
      std::lock_guard lock(key_mu_);
      return key_;
    });
  }
  void setKey(std::string k) {
    std::lock_guard lock(key_mu_);
    key_ = std::move(k);
  }
  // Takes the lock of the metrics fake, so it must not be called while a test holds metrics_.mu.
  void setLabel(std::string l) {
    std::lock_guard lock(metrics_.mu);
    metrics_.label = std::move(l);
  }
  int metricsCalls() {
    std::lock_guard lock(metrics_.mu);
    return metrics_.calls;
  }

  fakes::FakeGceMetadata meta_;
  fakes::FakeCompute fake_;
  // Has to be declared after meta_, whose host is read while this member is being built.
  GoogleAuth auth_{testrt::httpClient(), {.metadata_host = meta_.host()}, core::Clock::real()};
  FakeMetrics metrics_;
  std::mutex key_mu_;
  std::string key_;  // guarded by key_mu
};

TEST_F(GceComputeTest, ListingReadsEveryPageAndSortsByName) {
  // One machine per page, so three matches can only be collected by following the page tokens.
  fake_.setPageSize(1);
  GceCompute c = compute();
  auto list = c.gcpInstances(testrt::background(), "legacy-");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "legacy-a");
  EXPECT_EQ((*list)[0].zone, "asia-northeast1-a");
  EXPECT_EQ((*list)[0].ip, "10.0.0.1");
  EXPECT_EQ((*list)[1].name, "legacy-b");
  EXPECT_EQ((*list)[1].ip, "") << "no network interface";
  EXPECT_EQ((*list)[2].name, "legacy-c");

  auto reqs = fake_.server().requests();
  ASSERT_EQ(reqs.size(), 4u) << "three pages and an empty one";
  // Every page request has to repeat the filter, which decodes to "name eq ^legacy-.*". Only the
  // start of the query is compared because later pages append their token.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/compute/v1/projects/demo-proj/aggregated/instances");
    EXPECT_EQ(r.header("Authorization"), "Bearer meta-token-1");
    EXPECT_TRUE(r.query.starts_with("filter=name%20eq%20%5Elegacy-.%2A&maxResults=500")) << r.query;
  }
  EXPECT_EQ(reqs[1].query.substr(reqs[1].query.find("&pageToken")), "&pageToken=page-1");
  // Four API requests shared one token from the metadata server.
  EXPECT_EQ(meta_.token_requests.load(), 1) << "the access token is cached";

  // The text form puts the status in brackets after the name, and stopped machines are listed too.
  auto text = c.listInstances(testrt::background(), "legacy-");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, (std::vector<std::string>{"legacy-a(RUNNING)", "legacy-b(TERMINATED)",
                                             "legacy-c(RUNNING)"}));
  // A prefix that matches nothing is an empty list, not an error.
  auto none = c.listInstances(testrt::background(), "nothing-");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GceComputeTest, PrefixIsMatchedAsText) {
  fake_.add("legacyxa", {.zone = "asia-northeast1-a", .ip = "10.0.3.1"});
  fake_.add("legacy.a", {.zone = "asia-northeast1-a", .ip = "10.0.3.2"});
  // The dot has to be escaped in the filter. Read as a pattern it would stand for any character,
  // and legacyxa and legacy-a would match as well.
  auto list = compute().gcpInstances(testrt::background(), "legacy.");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "legacy.a");
  // Each metacharacter gains one backslash, the backslash itself included, and letters stay as
  // they are. Both sides are raw strings, so the backslashes count as written.
  EXPECT_EQ(regexQuote(R"(a.b*c+(d)[e]{f}|g^h$i?j\k)"),
            R"(a\.b\*c\+\(d\)\[e\]\{f\}\|g\^h\$i\?j\\k)");
}

TEST_F(GceComputeTest, InstanceReferences) {
  struct Case {
    const char* ref;
    const char* want_name;   // null: an error
    const char* want_error;  // when want_name is null
  };
  // A number after "legacy:" indexes the list sorted by name, from 0. Text that is no number, or
  // nothing at all, counts as 0, while a negative index is refused. Numbers too large for 64 bits
  // are clamped to the nearest limit and then reported as out of range, so they cannot wrap round
  // to a valid index. Other names get "brackwin-" in front unless they already have it, and must
  // then match exactly: "db-repl" finds nothing although two names begin that way.
  constexpr Case kCases[] = {
      {.ref = "legacy:0", .want_name = "legacy-a", .want_error = nullptr},
      {.ref = "legacy:2", .want_name = "legacy-c", .want_error = nullptr},
      {.ref = "legacy:+1", .want_name = "legacy-b", .want_error = nullptr},
      {.ref = "legacy:x", .want_name = "legacy-a", .want_error = nullptr},
      {.ref = "legacy:", .want_name = "legacy-a", .want_error = nullptr},
      {.ref = "legacy:3",
       .want_name = nullptr,
       .want_error = "legacy:3 out of range (3 instances)"},
      {.ref = "legacy:-1",
       .want_name = nullptr,
       .want_error = "legacy:-1 out of range (3 instances)"},
      {.ref = "legacy:99999999999999999999",
       .want_name = nullptr,
       .want_error = "legacy:9223372036854775807 out of range (3 instances)"},
      {.ref = "legacy:-99999999999999999999",
       .want_name = nullptr,
       .want_error = "legacy:-9223372036854775808 out of range (3 instances)"},
      {.ref = "db-replica", .want_name = "brackwin-db-replica", .want_error = nullptr},
      {.ref = "brackwin-db-replica", .want_name = "brackwin-db-replica", .want_error = nullptr},
      {.ref = "db-repl", .want_name = nullptr, .want_error = "instance brackwin-db-repl not found"},
  };
  GceCompute c = compute();
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.ref);
    auto inst = c.resolveInstance(testrt::background(), k.ref);
    if (k.want_name != nullptr) {
      ASSERT_TRUE(inst) << inst.error().message();
      EXPECT_EQ(inst->name, k.want_name);
    } else {
      ASSERT_FALSE(inst);
      EXPECT_EQ(inst.error().message(), k.want_error);
    }
  }
  auto replica = c.resolveInstance(testrt::background(), "db-replica");
  ASSERT_TRUE(replica);
  EXPECT_EQ(replica->zone, "asia-northeast1-a");
  EXPECT_EQ(replica->ip, "10.0.1.5");
  EXPECT_EQ(replica->status, "RUNNING");
}

TEST_F(GceComputeTest, BusyLegacyIsAskedOncePerScenario) {
  GceCompute c = compute();
  // The key names the run and scenario under which the chosen machine is remembered.
  setKey("run-1/s1");
  auto first = c.resolveInstance(testrt::background(), "legacy:busy");
  ASSERT_TRUE(first) << first.error().message();
  // This machine is TERMINATED in the fixture: the metrics label decides, not the status.
  EXPECT_EQ(first->name, "legacy-b");
  {
    // The inner scope releases the mutex before setLabel below locks it again.
    std::lock_guard lock(metrics_.mu);
    EXPECT_EQ(metrics_.last_expr, kBusyLegacyQuery);
  }
  // The traffic moves; the scenario keeps its machine without asking again.
  setLabel("legacy-c");
  // Counted after the first resolution, so the comparison below covers the second one alone.
  size_t api_requests = fake_.server().requestCount();
  auto again = c.resolveInstance(testrt::background(), "legacy:busy");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "legacy-b");
  EXPECT_EQ(metricsCalls(), 1);
  EXPECT_EQ(fake_.server().requestCount(), api_requests) << "a mark needs no listing";

  // Another scenario has no mark yet, so it asks again and sees the moved traffic.
  setKey("run-1/s2");
  EXPECT_EQ(c.resolveInstance(testrt::background(), "legacy:busy")->name, "legacy-c");
  EXPECT_EQ(metricsCalls(), 2);

  // Outside a run every resolution asks again and nothing is kept.
  setKey("");
  EXPECT_EQ(c.resolveInstance(testrt::background(), "legacy:busy")->name, "legacy-c");
  setLabel("legacy-a");
  EXPECT_EQ(c.resolveInstance(testrt::background(), "legacy:busy")->name, "legacy-a");
  // One question for s1, one for s2, and one for each of the two resolutions without a key.
  EXPECT_EQ(metricsCalls(), 4);

  // An objectives file's query takes the place of the built-in one.
  c.setBusyQuery("topk(1, sum by (instance) (rate(checkout_requests_total[2m])))");
  EXPECT_EQ(c.resolveInstance(testrt::background(), "legacy:busy")->name, "legacy-a");
  // Locked only after the last resolution: the metrics fake takes the same mutex inside the query,
  // and holding it across that call would deadlock.
  std::lock_guard lock(metrics_.mu);
  EXPECT_EQ(metrics_.last_expr, "topk(1, sum by (instance) (rate(checkout_requests_total[2m])))");
}

TEST_F(GceComputeTest, BusyLegacyFailuresStoreNoMark) {
  GceCompute c = compute();
  // All three resolutions share this key, so a mark stored by a failure would be found by the next
  // one.
  setKey("run-2/s1");
  setLabel("");
  auto none = c.resolveBusyLegacy(testrt::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            std::string("legacy:busy: no instance sample for ") + kBusyLegacyQuery);

  // The metrics store may name a machine that the listing does not have; the label is checked
  // against the listed instances and not returned blindly.
  setLabel("legacy-zz");
  auto stranger = c.resolveBusyLegacy(testrt::background());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(),
            "legacy:busy: instance \"legacy-zz\" from Mimir not in the MIG (3 instances)");

  setLabel("legacy-a");
  EXPECT_EQ(c.resolveBusyLegacy(testrt::background())->name, "legacy-a");
  // Each of the three calls asked, which shows that neither failure left a mark.
  EXPECT_EQ(metricsCalls(), 3);
}

TEST_F(GceComputeTest, OperationsSendTheirRequestAndWaitInTheirScope) {
  struct Case {
    const char* op;
    const char* instance;
    const char* mig;
    int64_t size;
    const char* method;
    const char* path;  // below the project
    const char* body;
    const char* poll;  // below the project, without the operation's name
    const char* result;
  };
  // Group operations run and are polled in the region, instance operations in the zone of the
  // resolved machine: "legacy:2" is legacy-c, so its paths use asia-northeast1-c. Recreating is a
  // mix, a regional call whose body names the machine by its zone. Deleting has no verb at the end
  // of the path, since the method says it.
  constexpr Case kCases[] = {
      {.op = "mig_resize",
       .instance = "",
       .mig = "legacy-mig",
       .size = 4,
       .method = "POST",
       .path = "regions/asia-northeast1/instanceGroupManagers/legacy-mig/resize",
       .body = "",
       .poll = "regions/asia-northeast1/operations/",
       .result = R"({"op":"mig_resize","mig":"legacy-mig","size":4})"},
      {.op = "mig_recreate",
       .instance = "legacy:1",
       .mig = "legacy-mig",
       .size = 0,
       .method = "POST",
       .path = "regions/asia-northeast1/instanceGroupManagers/legacy-mig/recreateInstances",
       .body = R"({"instances":["zones/asia-northeast1-b/instances/legacy-b"]})",
       .poll = "regions/asia-northeast1/operations/",
       .result = R"({"op":"mig_recreate","instance":"legacy-b"})"},
      {.op = "instance_stop",
       .instance = "db-replica",
       .mig = "",
       .size = 0,
       .method = "POST",
       .path = "zones/asia-northeast1-a/instances/brackwin-db-replica/stop",
       .body = "",
       .poll = "zones/asia-northeast1-a/operations/",
       .result =
           R"({"op":"instance_stop","instance":"brackwin-db-replica","zone":"asia-northeast1-a"})"},
      {.op = "instance_reset",
       .instance = "legacy:2",
       .mig = "",
       .size = 0,
       .method = "POST",
       .path = "zones/asia-northeast1-c/instances/legacy-c/reset",
       .body = "",
       .poll = "zones/asia-northeast1-c/operations/",
       .result = R"({"op":"instance_reset","instance":"legacy-c","zone":"asia-northeast1-c"})"},
      {.op = "instance_start",
       .instance = "legacy:0",
       .mig = "",
       .size = 0,
       .method = "POST",
       .path = "zones/asia-northeast1-a/instances/legacy-a/start",
       .body = "",
       .poll = "zones/asia-northeast1-a/operations/",
       .result = R"({"op":"instance_start","instance":"legacy-a","zone":"asia-northeast1-a"})"},
      {.op = "instance_delete",
       .instance = "brackwin-db-replica-2",
       .mig = "",
       .size = 0,
       .method = "DELETE",
       .path = "zones/asia-northeast1-a/instances/brackwin-db-replica-2",
       .body = "",
       .poll = "zones/asia-northeast1-a/operations/",
       .result =
           R"({"op":"instance_delete","instance":"brackwin-db-replica-2","zone":"asia-northeast1-a"})"},
  };
  // Each operation reports DONE at its third poll; the one-millisecond interval below keeps those
  // waits short.
  fake_.setOperations(3);
  GceCompute c = compute({.poll_interval = std::chrono::milliseconds(1)});
  const std::string root = "/compute/v1/projects/demo-proj/";
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.op);
    // Cleared for each row, so the requests examined below belong to this operation alone.
    fake_.server().clearRequests();
    auto [result, status, left] = c.gcpOp(testrt::background(), k.op, k.instance, k.mig, k.size);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(left);
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(core::toJSON(result), k.result);
    auto reqs = fake_.server().requests();
    // Resolving an instance lists machines with GET before the operation starts, so the first
    // request of another method is the operation itself.
    auto sent =
        std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.method != "GET"; });
    ASSERT_NE(sent, reqs.end());
    EXPECT_EQ(sent->method, k.method);
    EXPECT_EQ(sent->path, root + k.path);
    EXPECT_EQ(sent->body, k.body);
    if (sent->method == "POST") {
      // The API's front end refuses a POST without a length, also an empty one.
      EXPECT_EQ(sent->header("Content-Length"), std::to_string(std::string_view(k.body).size()));
    }
    // The new size travels in the query string, and the body stays empty.
    if (std::string_view(k.op) == "mig_resize") {
      EXPECT_EQ(sent->query, "size=4");
    }
    // Three polls of the operation in its scope, the last one DONE.
    ASSERT_EQ(reqs.end() - sent, 4);
    // The range runs from the operation's own request to the end, one plus three polls, so this
    // loop sees the polls only.
    for (auto poll = sent + 1; poll != reqs.end(); ++poll) {
      EXPECT_EQ(poll->method, "GET");
      EXPECT_TRUE(poll->path.starts_with(root + k.poll)) << poll->path;
    }
  }
}

TEST_F(GceComputeTest, OperationEndings) {
  GceCompute c = compute({.poll_interval = std::chrono::milliseconds(1)});

  // A failed wait keeps the result object: the operation was started and may take effect.
  fake_.setOperations(2, {"Instance 'legacy-a' is not ready.", "second error"});
  auto failed = c.gcpOp(testrt::background(), "instance_reset", "legacy:0", "", 0);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(),
            "operation operation-1: Instance 'legacy-a' is not ready.");
  EXPECT_EQ(core::toJSON(failed.result),
            R"({"op":"instance_reset","instance":"legacy-a","zone":"asia-northeast1-a"})");
  EXPECT_EQ(fake_.polls("operation-1"), 2);
  EXPECT_TRUE(failed.sent);

  // A negative count makes an operation that never finishes, so the client has to give up by
  // itself. Its name is operation-2 because the fake's numbering runs on within the test.
  fake_.setOperations(-1);
  auto endless = c.gcpOp(testrt::background(), "instance_stop", "legacy:0", "", 0);
  ASSERT_FALSE(endless.status);
  EXPECT_EQ(endless.status.error().message(), "operation operation-2 timed out");
  EXPECT_EQ(core::toJSON(endless.result),
            R"({"op":"instance_stop","instance":"legacy-a","zone":"asia-northeast1-a"})");
  // The wait ended after 150 polls, which the short interval makes affordable here.
  EXPECT_EQ(fake_.polls("operation-2"), 150);

  // A refused start call leaves no result: nothing was started. Its request left, though.
  fake_.failAll(403, R"({"error":{"code":403,"message":"Required 'compute.instances.stop'"}})");
  // Resizing takes the group by name and looks up no instance, so the refusal meets the start call
  // itself and not a listing before it.
  auto refused = c.gcpOp(testrt::background(), "mig_resize", "", "legacy-mig", 2);
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.result.is_null()) << refused.result;
  EXPECT_TRUE(refused.sent);
  EXPECT_EQ(refused.status.error().message(),
            "googleapi: Error 403: Required 'compute.instances.stop'");
}

TEST_F(GceComputeTest, CancelledContextEndsTheWaitPromptly) {
  fake_.setOperations(-1);
  GceCompute c = compute({.poll_interval = std::chrono::seconds(30)});
  core::Context ctx = testrt::background().withCancel();
  // Cancels only after the first poll has arrived, so the operation is certain to have been
  // started.
  std::thread canceller([&] {
    fakes::waitUntil([&] { return fake_.polls("operation-1") >= 1; });
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto [result, r, sent] = c.gcpOp(ctx, "instance_start", "legacy:0", "", 0);
  // Measured before the join, so it covers the call alone.
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(sent);
  // The cancel lands in the wait between polls or, when the poll is still in flight, in the
  // request itself: the context's error either way.
  EXPECT_TRUE(r.error().is(core::ErrorKind::kCancelled)) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("context canceled")) << r.error().message();
  EXPECT_EQ(result["instance"], "legacy-a") << "the started operation is still named";
  // The bound lies well below 30 seconds, so a wait that slept through one interval would fail,
  // yet it leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(20)) << "the 30-second interval was not waited out";

  // A timeout of zero has already passed when the call begins, and is reported as an exceeded
  // deadline, not as a cancellation.
  core::Context deadline = testrt::shared().timeout(std::chrono::milliseconds(0));
  auto late = c.listInstances(deadline, "legacy-");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(core::ErrorKind::kDeadlineExceeded)) << late.error().message();
}

TEST_F(GceComputeTest, InstanceListsThatNeverEndOrOverflowFail) {
  GceCompute c = compute();
  // Page tokens that come round again: none -> a -> b -> a.
  fake_.server().on("GET", "/compute/v1/projects/demo-proj/aggregated/instances",
                    [](const httplib::Request& req, httplib::Response& res) {
                      std::string at = req.get_param_value("pageToken");
                      std::string next = at == "b" ? "a" : at == "a" ? "b" : "a";
                      res.set_content(R"({"items":{},"nextPageToken":")" + next + R"("})",
                                      "application/json");
                    });
  auto cycling = c.listInstances(testrt::background(), "legacy-");
  ASSERT_FALSE(cycling);
  EXPECT_EQ(cycling.error().message(), "compute api: instance list repeated the page token \"a\"");
  // The answers give a, then b, then a again. The third is recognised as a repeat, so no fourth
  // request is sent.
  EXPECT_EQ(fake_.server().requestCount(), 3u);

  // Taken from the default settings, which compute() leaves as they are, so the test follows a
  // change of the limit. The padding alone fills it, and the JSON around it takes the answer over.
  const size_t cap = ComputeSettings{}.max_answer;
  fake_.server().reply("GET", "/compute/v1/projects/demo-proj/aggregated/instances", 200,
                       R"({"items":{},"pad":")" + std::string(cap, 'x') + R"("})");
  auto huge = c.listInstances(testrt::background(), "legacy-");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(
      huge.error().message().ends_with("answer body larger than " + std::to_string(cap) + " bytes"))
      << huge.error().message();
}

TEST_F(GceComputeTest, RefusalsAndBadArguments) {
  // Built directly because compute() would fill in the missing project.
  GceCompute no_project =
      GceCompute(testrt::httpClient(), auth_, metrics_, {.project = ""}, nullptr);
  // One group operation and one instance operation, as they start differently: the latter has an
  // instance to resolve first.
  for (const char* op : {"mig_resize", "instance_stop"}) {
    auto [result, r, sent] = no_project.gcpOp(testrt::background(), op, "legacy:0", "m", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GCP_PROJECT not set");
    EXPECT_TRUE(result.is_null());
    EXPECT_FALSE(sent);
  }
  EXPECT_EQ(no_project.listInstances(testrt::background(), "legacy-").error().message(),
            "GCP_PROJECT not set");
  // A missing project is noticed before any token is fetched.
  EXPECT_EQ(fake_.server().requestCount() + meta_.server().requestCount(), 0u);

  GceCompute c = compute();
  // The instance reference is valid, so the operation name is the only thing to refuse. The
  // request count below also covers this call: the name is rejected before the instance is looked
  // up.
  auto unknown = c.gcpOp(testrt::background(), "instance_explode", "legacy:0", "", 0);
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().message(), "unknown gcp op \"instance_explode\"");
  EXPECT_FALSE(unknown.sent);

  // Each of these would change the request path if it were inserted as a group name: an empty
  // segment, a step upwards, and a slash, plain or percent-encoded.
  for (const char* mig : {"", "..", "a/b", "a%2Fb"}) {
    SCOPED_TRACE(mig);
    auto bad = c.gcpOp(testrt::background(), "mig_resize", "", mig, 1);
    ASSERT_FALSE(bad.status);
    EXPECT_TRUE(bad.status.error().message().starts_with("invalid group name"))
        << bad.status.error().message();
    EXPECT_FALSE(bad.sent);
  }
  EXPECT_EQ(fake_.server().requestCount(), 0u) << "a bad name is never a request";

  fake_.failAll(403, R"({"error":{"code":403,"message":"Required 'compute.instances.list' )"
                     R"(permission","errors":[{"message":"Required 'compute.instances.list' )"
                     R"(permission","domain":"global","reason":"forbidden"}]}})");
  auto forbidden = c.listInstances(testrt::background(), "legacy-");
  ASSERT_FALSE(forbidden);
  // The reason from the error list follows the message after a comma.
  EXPECT_EQ(forbidden.error().message(),
            "googleapi: Error 403: Required 'compute.instances.list' permission, forbidden");
  // A body that is not the API's JSON error is quoted as it came, with the status code. The
  // failure arises in the listing behind the reference and comes through resolveInstance
  // unchanged.
  fake_.failAll(502, "<html>bad gateway</html>");
  EXPECT_EQ(c.resolveInstance(testrt::background(), "legacy:0").error().message(),
            "googleapi: got HTTP response code 502 with body: <html>bad gateway</html>");
}

}  // namespace
}  // namespace clients
