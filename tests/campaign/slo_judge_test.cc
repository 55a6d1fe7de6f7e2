/*
 * Runs SloJudge against a fake Prometheus and checks the SLOState it returns: which queries go
 * out, which objectives hold, and what becomes of answers it cannot use. The fixture holds the
 * fake, a judge pointed at its URL and a settable list of firing alerts. Tests set the fake's
 * answers by query name (probe, p95, p95_1m, errors), call evaluateSLO and read the state. Answers
 * stay set until replaced, so a test that evaluates twice has to reset or override them itself.
 */
#include "campaign/slo_judge.h"

#include "fakes/prometheus_fake.h"
#include "http/client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace campaign {
namespace {

constexpr const char* kProbe = R"(min_over_time(probe_success{job="blackbox",target="alb"}[3m]))";
constexpr const char* kP95 =
    R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[5m]))))";
constexpr const char* kP95Now =
    R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[1m]))))";
// In PromQL a numerator without series makes the whole result empty, which is the "no 5xx series"
// case below, while zero traffic divides 0 by 0 and gives NaN, as in "no traffic". The judge has
// to cope with both.
constexpr const char* kErrors =
    R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[5m])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[5m])))";

// A test writes names and the judge reads them through firing(). The judge gets a plain pointer to
// this object, so it has to outlive the evaluations that use it.
class FixedFiring : public FiringSource {
 public:
  std::vector<std::string> firing() const override { return names; }
  std::vector<std::string> names;
};

// Undoes the form encoding of a query component.
std::string formDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // For "%28" the substring is "28", read in base 16 as 40, which is '('. The bound in the
      // condition lets an escape cut off at the end of the text pass through as plain characters.
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class SloJudgeTest : public ::testing::Test {
 protected:
  // Declared before judge_ because members are built in this order and judge_ calls prom_.url() in
  // its initializer; swapped, it would use a fake not yet constructed.
  PrometheusFake prom_;
  SloJudge judge_{testrt::httpClient(), prom_.url()};
  FixedFiring firing_;
};

// The order matters beyond this test: missing_data and query_errors are expected elsewhere in the
// same sequence as the queries.
TEST_F(SloJudgeTest, QueriesAreSentInOrderAndFormEncoded) {
  SLOState s = judge_.evaluateSLO(testrt::background(), core::nowUTC());
  std::vector<fakes::RecordedRequest> reqs = prom_.server().requests();
  ASSERT_EQ(reqs.size(), 4u);
  const char* want[] = {kProbe, kP95, kP95Now, kErrors};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].path, "/prometheus/api/v1/query");
    ASSERT_TRUE(reqs[i].query.starts_with("query="));
    EXPECT_EQ(formDecode(reqs[i].query.substr(6)), want[i]);
    EXPECT_EQ(reqs[i].header("Authorization"), "");
  }
  // formDecode accepts several spellings of one text, such as a space as '+' or %20, so the raw
  // bytes are pinned as well: upper-case hex digits for punctuation, '+' for spaces, the
  // underscore left as it is.
  EXPECT_EQ(reqs[0].query,
            "query=min_over_time%28probe_success%7Bjob%3D%22blackbox%22%2Ctarget%3D%22alb%22%7D%"
            "5B3m%5D%29");
  EXPECT_TRUE(reqs[1].query.starts_with("query=histogram_quantile%280.95%2C+sum+by+%28le%29+"));
  EXPECT_TRUE(s.recovered);
}

// Latency and errors must lie strictly below their limits: a p95 of 0.49999 passes and 0.5 fails,
// and an error ratio of 0.01 fails. The probe passes at 1.0 and fails at 0.99. The state counts as
// recovered when the five flags hold and no query failed.
TEST_F(SloJudgeTest, Objectives) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, FakeAnswer>> answers = {};  // on top of healthy ones
    std::vector<std::string> firing = {};
    // These have no defaults, so a flag left out of a case is expected to be false.
    bool probe_ok, latency_ok, latency_1m_ok, errors_ok, alerts_ok, recovered;
    // Queries that answered without a usable sample. For p95, p95_1m and errors the objective then
    // counts as met, so a quiet service can still recover; for the probe it counts as failed.
    std::vector<std::string> missing = {};
    // Queries that failed or gave an answer that cannot be read. The latency or errors flag still
    // holds, as with missing data, but recovered turns false, so a broken metrics store does not
    // pass for a recovery.
    size_t query_errors = 0;
    const char* json = nullptr;  // expected JSON without "at", when given
  };
  const std::string long_body(1000, 'e');
  // The line between the two kinds: an empty result, NaN, a 200 with status "error" and a value
  // array of one element are missing data; a 400, an unquoted sample, the text "fast", a scalar
  // result and a body that is not JSON are query errors. +Inf is neither: it is a value that fails
  // the limit, written as a string because JSON has no infinity.
  const Case kCases[] = {
      {.name = "all met",
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true,
       .json =
           R"({"probe_min_3m":1,"p95_s":0.2,"p95_1m_s":0.3,"error_ratio":0.001,"probe_ok":true,)"
           R"("latency_ok":true,"latency_1m_ok":true,"errors_ok":true,"alerts_ok":true,"recovered":true})"},
      {.name = "p95 exactly 0.5",
       .answers = {{"p95", {200, sampleBody("0.5")}}},
       .probe_ok = true,
       .latency_ok = false,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false},
      {.name = "p95 just below 0.5",
       .answers = {{"p95", {200, sampleBody("0.49999")}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true},
      {.name = "p95_1m exactly 0.5",
       .answers = {{"p95_1m", {200, sampleBody("0.5")}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = false,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false},
      {.name = "error ratio exactly 0.01",
       .answers = {{"errors", {200, sampleBody("0.01")}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = false,
       .alerts_ok = true,
       .recovered = false},
      {.name = "probe exactly 1.0",
       .answers = {{"probe", {200, sampleBody("1.0")}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true},
      {.name = "probe below 1",
       .answers = {{"probe", {200, sampleBody("0.99")}}},
       .probe_ok = false,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false},
      {.name = "no traffic",
       .answers = {{"p95", {200, sampleBody("NaN")}},
                   {"p95_1m", {200, emptyBody()}},
                   {"errors", {200, sampleBody("NaN")}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true,
       .missing = {"p95", "p95_1m", "errors"},
       .json =
           R"({"probe_min_3m":1,"p95_s":null,"p95_1m_s":null,"error_ratio":null,"probe_ok":true,)"
           R"("latency_ok":true,"latency_1m_ok":true,"errors_ok":true,"alerts_ok":true,)"
           R"("recovered":true,"missing_data":["p95","p95_1m","errors"]})"},
      {.name = "no 5xx series",
       .answers = {{"errors", {200, emptyBody()}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true,
       .missing = {"errors"}},
      {.name = "probe without series",
       .answers = {{"probe", {200, emptyBody()}}},
       .probe_ok = false,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .missing = {"probe"}},
      {.name = "alert firing",
       .firing = {"HighLatency", "PodCrashLooping"},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = false,
       .recovered = false,
       .json =
           R"({"probe_min_3m":1,"p95_s":0.2,"p95_1m_s":0.3,"error_ratio":0.001,"probe_ok":true,)"
           R"("latency_ok":true,"latency_1m_ok":true,"errors_ok":true,)"
           R"("alerts_firing":["HighLatency","PodCrashLooping"],"alerts_ok":false,"recovered":false})"},
      {.name = "infinite p95",
       .answers = {{"p95", {200, sampleBody("+Inf")}}},
       .probe_ok = true,
       .latency_ok = false,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .json =
           R"({"probe_min_3m":1,"p95_s":"+Inf","p95_1m_s":0.3,"error_ratio":0.001,"probe_ok":true,)"
           R"("latency_ok":false,"latency_1m_ok":true,"errors_ok":true,"alerts_ok":true,"recovered":false})"},
      {.name = "status error is missing data",
       .answers = {{"p95_1m", {200, R"({"status":"error","errorType":"bad_data","error":"x"})"}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true,
       .missing = {"p95_1m"}},
      {.name = "short sample is missing data",
       .answers = {{"p95_1m", {200, R"({"status":"success","data":{"result":[{"value":[1]}]}})"}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = true,
       .missing = {"p95_1m"}},
      {.name = "errors query refused with a long body",
       .answers = {{"errors", {400, long_body}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .query_errors = 1},
      {.name = "sample not a string",
       .answers = {{"p95",
                    {200,
                     R"({"status":"success","data":{"result":[{"value":[1700000000,0.2]}]}})"}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .query_errors = 1},
      {.name = "sample not a number",
       .answers = {{"p95", {200, sampleBody("fast")}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .query_errors = 1},
      {.name = "scalar result type",
       .answers =
           {{"probe",
             {200,
              R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"1"]}})"}}},
       .probe_ok = false,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .query_errors = 1},
      {.name = "body not JSON",
       .answers = {{"errors", {200, "<html>"}}},
       .probe_ok = true,
       .latency_ok = true,
       .latency_1m_ok = true,
       .errors_ok = true,
       .alerts_ok = true,
       .recovered = false,
       .query_errors = 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake. Without this reset the 0.5 set for p95_1m in one case would also
    // fail latency in the error ratio case that follows it.
    prom_.setHealthy();
    for (const auto& [name, a] : c.answers) {
      prom_.set(name, a);
    }
    firing_.names = c.firing;
    judge_.setFiringSource(&firing_);
    auto before = core::nowUTC();
    SLOState s = judge_.evaluateSLO(testrt::background(), core::nowUTC());
    ASSERT_TRUE(s.at.has_value());
    EXPECT_GE(*s.at, before);
    EXPECT_EQ(s.probe_ok, c.probe_ok);
    EXPECT_EQ(s.latency_ok, c.latency_ok);
    // The same flag under two names: latency_now_ok in the struct, latency_1m_ok in the JSON.
    EXPECT_EQ(s.latency_now_ok, c.latency_1m_ok);
    EXPECT_EQ(s.errors_ok, c.errors_ok);
    EXPECT_EQ(s.alerts_ok, c.alerts_ok);
    EXPECT_EQ(s.recovered, c.recovered);
    EXPECT_EQ(s.alerts_firing, c.firing);
    EXPECT_EQ(s.missing_data, c.missing);
    EXPECT_EQ(s.query_errors.size(), c.query_errors);
    if (c.json != nullptr) {
      core::Json j = toJSON(s);
      // The stamp differs on each run, so its place as the first key is checked and the entry is
      // then removed. The rest is compared as text, which pins the key order too.
      ASSERT_EQ(j.begin().key(), "at");
      j.erase("at");
      EXPECT_EQ(core::toJSON(j), c.json);
    }
  }
}

// The answers are set in reverse, yet p95 is expected before errors: the entries follow the order
// of the queries, each starting with its query's name.
TEST_F(SloJudgeTest, QueryErrorTexts) {
  prom_.set("errors", {400, std::string(1000, 'e')});
  prom_.set("p95", {200, sampleBody("fast")});
  SLOState s = judge_.evaluateSLO(testrt::background(), core::nowUTC());
  ASSERT_EQ(s.query_errors.size(), 2u);
  EXPECT_EQ(s.query_errors[0].rfind("p95: ", 0), 0u) << s.query_errors[0];
  EXPECT_EQ(s.query_errors[1],
            "errors: mimir 400 Bad Request: " + std::string(300, 'e') + "...(truncated)");
  EXPECT_FALSE(s.error_ratio.has_value());
  EXPECT_FALSE(s.p95.has_value());
  // The flag alone would let this state pass; the entries in query_errors are what keep recovered
  // false.
  EXPECT_TRUE(s.errors_ok);
  EXPECT_FALSE(s.recovered);

  // A body of exactly 300 bytes is shown whole.
  prom_.set("errors", {503, std::string(300, 'f')});
  // p95 still answers "fast" from above, so there are two entries again and errors stays at index
  // 1.
  SLOState t = judge_.evaluateSLO(testrt::background(), core::nowUTC());
  ASSERT_EQ(t.query_errors.size(), 2u);
  EXPECT_EQ(t.query_errors[1], "errors: mimir 503 Service Unavailable: " + std::string(300, 'f'));
}

TEST_F(SloJudgeTest, TransportFailuresAreQueryErrors) {
  // Nothing listens on the port of a stopped fake.
  std::string dead_url;
  {
    // The URL is read while the fake lives and used after its destructor has run, so it is well
    // formed but has no listener.
    fakes::FakeHttpServer gone;
    dead_url = gone.baseURL() + "/prometheus";
  }
  SloJudge dead(testrt::httpClient(), dead_url);
  SLOState s = dead.evaluateSLO(testrt::background(), core::nowUTC());
  // A failed query does not end the evaluation; the remaining ones are still tried and leave one
  // entry each.
  EXPECT_EQ(s.query_errors.size(), 4u);
  EXPECT_FALSE(s.recovered);
  EXPECT_FALSE(s.probe_ok);

  // A slow store runs into the per-query limit.
  prom_.server().on("GET", "/slow/api/v1/query",
                    [](const httplib::Request&, httplib::Response& res) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(800));
                      res.set_content(sampleBody("1"), "application/json");
                    });
  // The limit of 150 ms lies far below the handler's 800 ms. The 700 ms bound checked below sits
  // between them, so meeting it shows that the call gave up instead of waiting for the answer.
  metricsquery::PrometheusClient slow(testrt::httpClient(), prom_.server().baseURL() + "/slow",
                                      std::chrono::milliseconds(150));
  auto t0 = std::chrono::steady_clock::now();
  auto v = slow.mimirScalar(testrt::background(), kProbe);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(core::ErrorKind::kDeadlineExceeded)) << v.error().message();

  // A cancelled caller ends the query with the cancellation.
  core::Context cancelled = testrt::background().withCancel();
  cancelled.cancel();
  SLOState c = judge_.evaluateSLO(cancelled, core::nowUTC());
  ASSERT_EQ(c.query_errors.size(), 4u);
  // The client's own text for a cancelled request, passed on unchanged.
  EXPECT_TRUE(c.query_errors[0].starts_with("probe: ")) << c.query_errors[0];
  EXPECT_TRUE(c.query_errors[0].ends_with("context canceled")) << c.query_errors[0];
}

// A null source is accepted and reads as an empty list, so alerts_ok holds and the fake's healthy
// answers decide the recovery.
TEST_F(SloJudgeTest, NoFiringSourceMeansNothingFiring) {
  judge_.setFiringSource(nullptr);
  SLOState s = judge_.evaluateSLO(testrt::background(), core::nowUTC());
  EXPECT_TRUE(s.alerts_firing.empty());
  EXPECT_TRUE(s.alerts_ok);
  EXPECT_TRUE(s.recovered);
}

}  // namespace
}  // namespace campaign
