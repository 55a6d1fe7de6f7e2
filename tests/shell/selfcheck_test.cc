/*
 * Runs the self-check against in-process fakes and compares its report, which has one key per
 * backend: a result if the probe worked, a text starting with "error: " if it did not. A failing
 * probe must leave the other keys alone. The fixture starts the fake servers, points the clients
 * at their addresses and bundles everything in a SelfCheckDeps, which a test can alter before the
 * call. Some tests go through the HTTP handler, others call selfCheck directly and look at single
 * keys.
 */
#include "shell/selfcheck.h"

#include "clients/gce_compute.h"
#include "clients/google_auth.h"
#include "fakes/fake_backends.h"
#include "fakes/fake_compute.h"
#include "fakes/fake_gce_metadata.h"
#include "fakes/fake_sts.h"
#include "http/client.h"
#include "metricsquery/prometheus_client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace shell {
namespace {

// An answer in the format of the Prometheus query API with one sample. The value is a quoted
// string, as in that API, which is how NaN and +Inf can be sent although JSON has no numbers for
// them.
std::string sample(const std::string& v) {
  return R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,")" +
         v + R"("]}]}})";
}

// Every backend behind its real client and an in-process fake, except the cluster, whose
// client is represented by the in-memory fake, and the database, by a ping function.
class SelfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compute_fake_.add("legacy-b", {.zone = "asia-northeast1-b", .ip = "10.0.0.2"});
    // Added after legacy-b although it sorts before it; the report is expected to list legacy-a
    // first.
    compute_fake_.add("legacy-a",
                      {.zone = "asia-northeast1-a", .ip = "10.0.0.1", .status = "TERMINATED"});
    setProbe("1");
    // A 503 still proves that the load balancer answers, so the report gives it as a status number
    // and not as an error.
    alb_.reply("GET", "/api/orders", 503, "down for maintenance", "text/plain");
  }
  // Can be called again within a test to change the answer to later queries.
  void setProbe(const std::string& v) {
    mimir_.reply("GET", "/prometheus/api/v1/query", 200, sample(v));
  }
  // The ping function captures this, so the returned value must not outlive the fixture.
  SelfCheckDeps deps() {
    return {.ping_db = [this](const core::Context& ctx) -> core::Status {
              // The context is checked before db_down_, so a cancelled request reports the
              // context's error even while the database counts as up.
              if (ctx.done()) {
                return std::unexpected(ctx.err());
              }
              if (db_down_) {
                return core::fail(core::ErrorKind::kUnavailable, "dial tcp: connection refused");
              }
              return {};
            },
            .cluster = cluster_,
            .sts = sts_,
            .compute = compute_,
            .metrics = prom_,
            .client = testrt::httpClient(),
            .rt = testrt::shared(),
            .alb_dns = "127.0.0.1:" + std::to_string(alb_.port())};
  }

  // The order of these members matters: the clients' initialisers ask the fakes for their
  // addresses, so the fakes have to be constructed first. Destruction runs the other way round,
  // and the clients are gone before the servers they talk to.
  fakes::FakeGceMetadata meta_;
  fakes::FakeSts sts_fake_;
  fakes::FakeCompute compute_fake_;
  fakes::FakeHttpServer mimir_;
  fakes::FakeHttpServer alb_;
  std::atomic<bool> db_down_{false};
  effectors::FakeClusterOps cluster_;
  clients::GoogleAuth google_{
      testrt::httpClient(), {.metadata_host = meta_.host()}, core::Clock::real()};
  clients::AwsSts sts_{testrt::httpClient(),
                       google_,
                       {.role_arn = "arn:aws:iam::123456789012:role/lab",
                        .region = "ap-northeast-1",
                        .endpoint = sts_fake_.url()},
                       core::Clock::real()};
  metricsquery::PrometheusClient prom_{testrt::httpClient(), mimir_.baseURL() + "/prometheus"};
  clients::GceCompute compute_{testrt::httpClient(),
                               google_,
                               prom_,
                               {.project = "demo-proj", .api_base = compute_fake_.baseURL()},
                               nullptr};
};

TEST_F(SelfCheckTest, OneBackendDownTheOthersAnswer) {
  compute_fake_.failAll(503, "<html>unavailable</html>");
  http::Request req(testrt::shared().background());  // as the server's requests are
  http::Response w;
  handleSelfcheck(req, w, deps());
  EXPECT_EQ(w.status, 200);
  // Comparing the whole body fixes the alphabetical order of the keys, the indentation and the
  // final newline. The handler answers 200 although two of the backends returned 503.
  EXPECT_EQ(w.body,
            "{\n"
            "  \"alb\": {\n    \"status\": 503\n  },\n"
            "  \"aws\": {\n    \"caller_arn\": "
            "\"arn:aws:sts::123456789012:assumed-role/lab/harness-runner\"\n  },\n"
            "  \"gcp\": \"error: googleapi: got HTTP response code 503 with body: "
            "\\u003chtml\\u003eunavailable\\u003c/html\\u003e\",\n"
            "  \"k8s\": {\n    \"chaos_mesh_pods\": 3\n  },\n"
            "  \"measure_db\": \"ok\",\n"
            "  \"mimir\": {\n    \"probe_success_alb\": 1\n  }\n"
            "}\n");
  // One query is enough for the probe. Decoded, it reads
  // max(probe_success{job="blackbox",target="alb"}).
  auto queries = mimir_.requests();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].query,
            "query=max%28probe_success%7Bjob%3D%22blackbox%22%2Ctarget%3D%22alb%22%7D%29");
  std::lock_guard lock(cluster_.mu);
  EXPECT_EQ(cluster_.calls, std::vector<std::string>{"pods chaos-mesh"});
}

// An empty alb_dns removes the alb key instead of setting it to an error: five of the six keys
// remain, and the fake load balancer gets no request.
TEST_F(SelfCheckTest, DatabaseDownWithoutLoadBalancer) {
  db_down_ = true;
  SelfCheckDeps d = deps();
  d.alb_dns = "";
  core::Json out = selfCheck(testrt::shared().background(), d);
  ASSERT_EQ(out.size(), 5u) << core::toJSON(out);
  EXPECT_EQ(out["measure_db"], "error: dial tcp: connection refused");
  EXPECT_EQ(out["gcp"]["legacy_instances"],
            core::Json::array({"legacy-a(TERMINATED)", "legacy-b(RUNNING)"}));
  EXPECT_EQ(out["k8s"]["chaos_mesh_pods"], 3);
  EXPECT_EQ(alb_.requestCount(), 0u);
}

// These three values come back as strings, whereas a finite sample such as 1 is reported as a
// number.
TEST_F(SelfCheckTest, ValuesJsonCannotExpress) {
  struct Case {
    const char* sample;
    const char* want;
  };
  constexpr Case kCases[] = {{"NaN", "NaN"}, {"+Inf", "+Inf"}, {"-Inf", "-Inf"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sample);
    setProbe(c.sample);
    core::Json out = selfCheck(testrt::shared().background(), deps());
    EXPECT_EQ(out["mimir"]["probe_success_alb"], c.want);
    EXPECT_EQ(out["measure_db"], "ok");
  }
}

// The context is cancelled before the call, so the four listed probes fail with its error. The alb
// key still holds the 503, which shows that this probe does not depend on the request's context.
TEST_F(SelfCheckTest, EndedRequestFailsTheRemainingProbesButNotTheLoadBalancer) {
  core::Context gone = testrt::shared().background().withCancel();
  gone.cancel();
  core::Json out = selfCheck(gone, deps());
  for (const char* key : {"measure_db", "aws", "gcp", "mimir"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(out[key].is_string()) << core::toJSON(out);
    EXPECT_TRUE(out[key].get<std::string>().starts_with("error: ")) << out[key];
    EXPECT_TRUE(out[key].get<std::string>().ends_with("context canceled")) << out[key];
  }
  EXPECT_EQ(out["alb"]["status"], 503);

  // The 60-second limit, made short: its end is reported as the deadline.
  SelfCheckDeps d = deps();
  // With a limit of zero the deadline has passed from the start, so the test does not have to wait
  // for it.
  d.limit = core::Duration(0);
  core::Json late = selfCheck(testrt::shared().background(), d);
  EXPECT_TRUE(late["mimir"].get<std::string>().ends_with("context deadline exceeded"))
      << late["mimir"];
}

TEST_F(SelfCheckTest, LoadBalancerIsReportedOnceItsHeadersArrive) {
  // Headers at once, then a byte a second: reading the body would outlast the probe's limit.
  alb_.on("GET", "/api/orders", fakes::dribbleBody(200, 30));
  auto t0 = std::chrono::steady_clock::now();
  core::Json out = selfCheck(testrt::shared().background(), deps());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out["alb"], core::Json({{"status", 200}})) << core::toJSON(out);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(SelfCheckTest, LoadBalancerTransportFailureIsReportedInItsKey) {
  SelfCheckDeps d = deps();
  {
    // The inner scope ends the server once its port is noted, so the address in d is one the fake
    // no longer listens on and the connection fails.
    fakes::FakeHttpServer gone;
    d.alb_dns = "127.0.0.1:" + std::to_string(gone.port());
  }
  core::Json out = selfCheck(testrt::shared().background(), d);
  ASSERT_TRUE(out["alb"].is_string());
  EXPECT_TRUE(out["alb"].get<std::string>().starts_with("error: ")) << out["alb"];
  EXPECT_EQ(out["measure_db"], "ok");
}

}  // namespace
}  // namespace shell
