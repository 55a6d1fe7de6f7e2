/*
 * Runs the client's scalar and top-instance queries against a fake HTTP server and checks the
 * parsed value or the exact error. Scalar cases register a canned answer on prom_ before each
 * call. The top-instance test scripts raw JSON bodies on the fake's underlying server, below a
 * /top path prefix, and so builds a second client with that base URL. The last test passes an
 * already cancelled context to both queries.
 */
#include "metricsquery/prometheus_client.h"

#include "fakes/prometheus_fake.h"
#include "http/client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace metricsquery {
namespace {

using campaign::PrometheusFake;
using campaign::sampleBody;

constexpr const char* kProbe = R"(min_over_time(probe_success{job="blackbox",target="alb"}[3m]))";

class PrometheusClientTest : public ::testing::Test {
 protected:
  // Must stay above client_: members are initialised in declaration order, and client_ calls
  // prom_.url() in its initialiser.
  PrometheusFake prom_;
  PrometheusClient client_{testrt::httpClient(), prom_.url()};
};

TEST_F(PrometheusClientTest, MimirScalarSpecialValues) {
  struct Case {
    const char* sample;
    double want;
  };
  const Case kCases[] = {{"NaN", NAN},    {"+Inf", INFINITY}, {"-Inf", -INFINITY},
                         {"1e-3", 0.001}, {"-2.5", -2.5},     {"0", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sample);
    prom_.set("probe", {200, sampleBody(c.sample)});
    auto v = client_.mimirScalar(testrt::background(), kProbe);
    ASSERT_TRUE(v) << v.error().message();
    // NaN compares unequal to itself, so EXPECT_EQ could not pass for that case.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*v));
    } else {
      EXPECT_EQ(*v, c.want);
    }
  }
  // The whole sample has to be one number in range: a trailing space, a hex prefix without digits
  // and a doubled sign fail, and 1e400 exceeds the largest double, about 1.8e308.
  for (const char* bad : {"", "1 ", "0x", "++1", "1e400"}) {
    SCOPED_TRACE(bad);
    prom_.set("probe", {200, sampleBody(bad)});
    EXPECT_FALSE(client_.mimirScalar(testrt::background(), kProbe));
  }
}

TEST_F(PrometheusClientTest, MimirTopInstance) {
  const std::string q =
      R"(topk(1, sum by (instance) (rate(node_cpu_seconds_total{mode!="idle"}[2m]))))";
  prom_.server().reply("GET", "/top/api/v1/query", 200,
                       R"({"status":"success","data":{"resultType":"vector","result":[)"
                       R"({"metric":{"instance":"brackwin-legacy-7x2k"},"value":[1,"0.9"]},)"
                       R"({"metric":{"instance":"brackwin-legacy-aaaa"},"value":[1,"0.1"]}]}})");
  PrometheusClient top(testrt::httpClient(), prom_.server().baseURL() + "/top");
  auto name = top.mimirTopInstance(testrt::background(), q);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "brackwin-legacy-7x2k");

  // An empty result, a sample without the instance label and an empty label all give the same
  // error, which quotes the query.
  for (const char* body :
       {R"({"status":"success","data":{"result":[]}})",
        R"({"status":"success","data":{"result":[{"metric":{"job":"x"}}]}})",
        R"({"status":"success","data":{"result":[{"metric":{"instance":""}}]}})"}) {
    SCOPED_TRACE(body);
    prom_.server().reply("GET", "/top/api/v1/query", 200, body);
    auto none = top.mimirTopInstance(testrt::background(), q);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no instance sample for " + q);
  }
  prom_.server().reply("GET", "/top/api/v1/query", 500, "boom");
  auto failed = top.mimirTopInstance(testrt::background(), q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mimir 500 Internal Server Error: boom");
}

TEST_F(PrometheusClientTest, CancelledContextEndsTheQuery) {
  core::Context cancelled = testrt::background().withCancel();
  cancelled.cancel();
  auto v = client_.mimirScalar(cancelled, kProbe);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(core::ErrorKind::kCancelled)) << v.error().message();
  auto top = client_.mimirTopInstance(cancelled, kProbe);
  ASSERT_FALSE(top);
  EXPECT_TRUE(top.error().is(core::ErrorKind::kCancelled)) << top.error().message();
}

}  // namespace
}  // namespace metricsquery
