/*
 * Checks how an objectives file becomes a set of objectives and how that set drives the judge, the
 * scenario check and the start-up check. The YAML text goes through parseObjectives, which yields
 * either the set or a one-line error, and most tests start from the same good file. For the tests
 * that need answers, a small fake query API matches each request by its exact expression text, so
 * a wrongly built query shows up as a refusal. Tests that change the set or the fake's answers do
 * so step by step, and later checks in the same test build on the earlier changes.
 */
#include "campaign/objectives.h"

#include "campaign/slo_judge.h"
#include "fakes/fake_http_server.h"
#include "fakes/prometheus_fake.h"
#include "metricsquery/prometheus_client.h"
#include "scenario/scenario.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace campaign {
namespace {

using std::chrono::seconds;

// The built-in set is what operators without a file rely on: every field, byte for byte.
TEST(ObjectivesTest, DefaultSetIsTheDemoApplicationsFourObjectives) {
  struct Case {
    const char* name;
    const char* expr;
    Comparison pass;
    double threshold;
    bool no_data_passes;
    const char* restore_30s;  // "" when not a restore signal
  };
  // The order counts as well as the content, because entry i is compared with objective i of the
  // built-in set. For p95 the judged expression looks back 5 minutes and the restore form 30
  // seconds, while p95_1m has no restore form.
  constexpr Case kCases[] = {
      {"probe", R"(min_over_time(probe_success{job="blackbox",target="alb"}[3m]))",
       Comparison::kAtLeast, 1.0, false,
       R"(min_over_time(probe_success{job="blackbox",target="alb"}[30s]))"},
      {"p95",
       R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[5m]))))",
       Comparison::kBelow, 0.5, true,
       R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[30s]))))"},
      {"p95_1m",
       R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[1m]))))",
       Comparison::kBelow, 0.5, true, ""},
      {"errors",
       R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[5m])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[5m])))",
       Comparison::kBelow, 0.01, true,
       R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[30s])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[30s])))"},
  };
  const Objectives& d = defaultObjectives();
  EXPECT_TRUE(d.builtin());
  EXPECT_EQ(d.sha256, "");
  EXPECT_EQ(d.selfcheck_probe, R"(max(probe_success{job="blackbox",target="alb"}))");
  EXPECT_EQ(
      d.busy_instance_query,
      R"(topk(1, sum by (instance) (rate(legacy_http_requests_total{route!="healthz"}[2m]))))");
  // This has to stop the test on a mismatch: the loop runs over the set's length and indexes
  // kCases with it, so a longer set would read past the end of the table.
  ASSERT_EQ(d.list.size(), std::size(kCases));
  for (size_t i = 0; i < d.list.size(); ++i) {
    const Case& c = kCases[i];
    const Objective& o = d.list[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.expr, c.expr);
    EXPECT_EQ(o.pass, c.pass);
    EXPECT_EQ(o.threshold, c.threshold);
    EXPECT_EQ(o.no_data_passes, c.no_data_passes);
    // An objective without a restore expression is compared as an empty text and never reaches
    // restoreExpr. For the others the 30-second window must appear in the query as [30s], for
    // example in both rates of the errors ratio.
    EXPECT_EQ(o.restore_expr.empty() ? "" : restoreExpr(o, seconds(30)), c.restore_30s);
  }
}

// Only availability has a restore_expr, and the busy_instance_query key is left out, so tests can
// see both the optional field missing and the built-in fallback. The text ends with a newline and
// returns to column zero, which lets a test append another top-level key.
constexpr const char* kGoodFile = R"(
selfcheck_probe: 'max(up{job="checkout"})'
objectives:
  - name: availability
    expr: 'avg_over_time(up{job="checkout"}[3m])'
    pass: ">="
    threshold: 1
    no_data: fail
    restore_expr: 'avg_over_time(up{job="checkout"}[$window])'
    unit: "0/1"
  - name: p99
    expr: 'checkout:latency_p99:5m'
    pass: "<="
    threshold: 0.25
    no_data: pass
    unit: seconds
)";

// Covers the parsed fields, the window substitution and the comparisons at the edge of a
// threshold, then parses the file again with one key added.
TEST(ObjectivesTest, FileIsParsed) {
  auto o = parseObjectives(kGoodFile, "svc.yaml");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_FALSE(o->builtin());
  // A SHA-256 digest written in hexadecimal has 64 characters.
  EXPECT_EQ(o->sha256.size(), 64u);
  EXPECT_EQ(o->selfcheck_probe, R"(max(up{job="checkout"}))");
  EXPECT_EQ(o->names(), (std::vector<std::string>{"availability", "p99"}));
  EXPECT_EQ(o->list[1].pass, Comparison::kAtMost);
  EXPECT_TRUE(o->list[1].no_data_passes);
  EXPECT_FALSE(o->list[0].no_data_passes);
  // p99 has no restore_expr and gives no signal, so one of the two objectives is left. Its $window
  // becomes 20s, the length passed here.
  std::vector<RestoreSignal> r = restoreSignals(*o, seconds(20));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].expr, R"(avg_over_time(up{job="checkout"}[20s]))");
  // 0.25 is within "<=", and nothing passes "<" at its own threshold.
  EXPECT_TRUE(passes(o->list[1], 0.25));
  EXPECT_FALSE(passes(Comparison::kBelow, 0.25, 0.25));
  // This overload takes the threshold before the measured value: 0.26 lies above 0.25 and passes.
  // With the two swapped the check would fail.
  EXPECT_TRUE(passes(Comparison::kAbove, 0.25, 0.26));

  // Without the key, the busy-instance query is the built-in one; with it, the file's.
  EXPECT_EQ(o->busy_instance_query, defaultObjectives().busy_instance_query);
  // The added line starts at column zero, so YAML reads it as a key of the whole file and not as a
  // field of the p99 objective above it.
  auto busy = parseObjectives(std::string(kGoodFile) +
                                  "busy_instance_query: 'topk(1, sum by (instance) "
                                  "(rate(checkout_requests_total[2m])))'\n",
                              "svc.yaml");
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ(busy->busy_instance_query,
            "topk(1, sum by (instance) (rate(checkout_requests_total[2m])))");
}

// LAB_OBJECTIVES must be a string literal, since it is joined to the file name at compile time.
// The four objectives give three restore signals, so one of them has no restore expression.
TEST(ObjectivesTest, LabFileLoads) {
  auto o = loadObjectives(LAB_OBJECTIVES "/reshaped.yaml");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->names(), (std::vector<std::string>{"probe", "p95", "p95_recent", "success_ratio"}));
  EXPECT_EQ(restoreSignals(*o, seconds(30)).size(), 3u);
  auto missing = loadObjectives(LAB_OBJECTIVES "/none.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            LAB_OBJECTIVES "/none.yaml: cannot read the objectives file");
}

TEST(ObjectivesTest, BadFilesStopWithOneLineNamingFileObjectiveAndField) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Each text breaks one rule, and the wanted message gives the most exact place available. An
  // objective with a usable name is quoted by it; one whose name is missing or malformed is given
  // by position, as #1. The last entry also lacks pass, threshold and no_data, yet the name is
  // what gets reported, so the name is checked before those fields.
  constexpr Case kCases[] = {
      {"objectives: [", "f.yaml: field (file): yaml: line "},
      {"objectives: []", "f.yaml: field objectives: want a non-empty list of objectives"},
      {"objectivs: []", "f.yaml: field objectivs: unknown key"},
      {"objectives:\n  - expr: up\n", "f.yaml: objective #1: field name: missing"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', threshold: 1, no_data: pass}\n"
       "  - {name: a, expr: up, pass: '>', threshold: 1, no_data: pass}\n",
       R"(f.yaml: objective "a": field name: used twice)"},
      {"objectives:\n  - {name: a, pass: '>', threshold: 1, no_data: pass}\n",
       R"(f.yaml: objective "a": field expr: missing)"},
      {"objectives:\n  - {name: a, expr: up, pass: '=>', threshold: 1, no_data: pass}\n",
       R"(f.yaml: objective "a": field pass: want one of >=, >, <, <=, got "=>")"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', threshold: high, no_data: pass}\n",
       R"(f.yaml: objective "a": field threshold: want a number)"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', threshold: .nan, no_data: pass}\n",
       R"(f.yaml: objective "a": field threshold: want a finite number)"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', no_data: pass}\n",
       R"(f.yaml: objective "a": field threshold: missing)"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', threshold: 1, no_data: maybe}\n",
       R"(f.yaml: objective "a": field no_data: want pass or fail, got "maybe")"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', threshold: 1, no_data: pass, tresh: 2}\n",
       R"(f.yaml: objective "a": field tresh: unknown key)"},
      {"objectives:\n  - {name: a, expr: up, pass: '>', threshold: 1, no_data: pass, "
       "restore_expr: 'up[30s]'}\n",
       R"(f.yaml: objective "a": field restore_expr: no $window placeholder for the window)"},
      {"busy_instance_query: ''\nobjectives:\n"
       "  - {name: a, expr: up, pass: '>', threshold: 1, no_data: pass}\n",
       "f.yaml: field busy_instance_query: empty expression"},
      {"objectives:\n  - {name: 'a b', expr: up}\n",
       R"(f.yaml: objective #1: field name: want 1 to 64 letters, digits, '_', '-' or '.', got "a b")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto o = parseObjectives(c.text, "f.yaml");
    ASSERT_FALSE(o.has_value());
    // Only the start is compared, because the first case ends in the YAML parser's own line number
    // and wording.
    EXPECT_TRUE(o.error().message().starts_with(c.want)) << o.error().message();
    EXPECT_EQ(o.error().message().find('\n'), std::string::npos);
  }
}

// A query API that knows only the custom objectives' expressions and refuses the rest as
// bad expressions, as Prometheus does.
class CustomQueryApi {
 public:
  // Registers one handler that separates three outcomes: an expression not in the map gets a 400,
  // a known one with an empty value gets a successful answer without series, and any other gets
  // its value as a sample. Tests rely on the first two being different, as a query error and as
  // missing data.
  CustomQueryApi() {
    server_.on("GET", "/prometheus/api/v1/query",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mu_);
                 auto it = values_.find(req.get_param_value("query"));
                 if (it == values_.end()) {
                   res.status = 400;
                   res.set_content(R"({"status":"error","errorType":"bad_data"})",
                                   "application/json");
                   return;
                 }
                 res.set_content(it->second.empty() ? emptyBody() : sampleBody(it->second),
                                 "application/json");
               });
  }
  // The prefix must match the registered path: the client is given this base, and the handler
  // answers at the same base followed by /api/v1/query.
  std::string url() const { return server_.baseURL() + "/prometheus"; }
  // An expression's sample; "" answers no series.
  void set(const std::string& expr, std::string value) {
    std::lock_guard lock(mu_);
    // Overwrites a known expression or adds a new one, which from then on is no longer refused.
    values_[expr] = std::move(value);
  }

 private:
  std::mutex mu_;
  // Holds the good file's expressions as they are sent, with the restore query already at a
  // 30-second window. The topk entry is the built-in busy-instance query, which that file falls
  // back to; without it the start-up check would be refused. The p99 value of 0.4 is over the
  // file's limit of 0.25, so p99 fails until a test changes it.
  std::map<std::string, std::string> values_ = {
      {R"(avg_over_time(up{job="checkout"}[3m]))", "1"},
      {R"(topk(1, sum by (instance) (rate(legacy_http_requests_total{route!="healthz"}[2m]))))",
       "1"},
      {R"(avg_over_time(up{job="checkout"}[30s]))", "1"},
      {R"(max(up{job="checkout"}))", "1"},
      {"checkout:latency_p99:5m", "0.4"},
  };
  // Declared last so that it is destroyed first, before the mutex and the map that its handler
  // uses.
  fakes::FakeHttpServer server_;
};

TEST(ObjectivesTest, JudgeReportsEachFileObjectiveInsteadOfTheFixedFields) {
  CustomQueryApi api;
  auto o = parseObjectives(kGoodFile, "svc.yaml");
  ASSERT_TRUE(o.has_value());
  SloJudge judge(testrt::httpClient(), api.url());
  judge.setObjectives(*o);

  SLOState s = judge.evaluateSLO(testrt::background(), core::nowUTC());
  core::Json j = toJSON(s);
  // The evaluation time differs on each run, so it is removed before the exact comparison of the
  // rest.
  j.erase("at");
  EXPECT_EQ(core::toJSON(j),
            R"({"objectives":[{"name":"availability","value":1,"pass":true},)"
            R"({"name":"p99","value":0.4,"pass":false}],"alerts_ok":true,"recovered":false})");

  // No data: p99 passes as its file says, availability fails.
  api.set("checkout:latency_p99:5m", "");
  api.set(R"(avg_over_time(up{job="checkout"}[3m]))", "");
  s = judge.evaluateSLO(testrt::background(), core::nowUTC());
  ASSERT_EQ(s.objectives.size(), 2u);
  EXPECT_FALSE(s.objectives[0].pass);
  EXPECT_TRUE(s.objectives[1].pass);
  // Both are listed, so an objective that passes on no data is still reported as having had none.
  EXPECT_EQ(s.missing_data, (std::vector<std::string>{"availability", "p99"}));
}

// A scenario may name the objectives its recovery needs; the others are still evaluated and
// reported but do not hold up recovery or the time to restore.
TEST(ObjectivesTest, AScenarioNamesTheObjectivesItsRecoveryNeeds) {
  CustomQueryApi api;  // availability 1 passes, p99 0.4 fails
  auto o = parseObjectives(kGoodFile, "svc.yaml");
  ASSERT_TRUE(o.has_value());
  SloJudge judge(testrt::httpClient(), api.url());
  judge.setObjectives(*o);
  struct Case {
    std::vector<std::string> needed;
    bool recovered;
  };
  // An empty list means that every objective is needed, so p99 at 0.4 blocks recovery just as it
  // does when named. Only the case that leaves p99 out recovers.
  const Case kCases[] = {
      {{}, false},
      {{"availability"}, true},
      {{"p99"}, false},
      {{"availability", "p99"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.needed.size());
    SLOState s = judge.evaluateSLO(testrt::background(), core::nowUTC(), c.needed);
    EXPECT_EQ(s.recovered, c.recovered);
    ASSERT_EQ(s.objectives.size(), 2u);
    EXPECT_FALSE(s.objectives[1].pass);
    core::Json j = toJSON(s);
    // The key is written only when the scenario named objectives, so other events keep their
    // shape.
    EXPECT_EQ(j.contains("recovery_needs"), !c.needed.empty());
  }
  // A failing query of an objective recovery does not need holds nothing up either.
  api.set("checkout:latency_p99:5m", "0.1");
  api.set(R"(avg_over_time(up{job="checkout"}[3m]))", "0");
  // The fake does not know this text and answers 400, which makes availability a failed query
  // instead of a low value. p99 now reads 0.1 and passes, so it alone decides the next result.
  o->list[0].expr = "unknown_to_the_api";
  judge.setObjectives(*o);
  SLOState s =
      judge.evaluateSLO(testrt::background(), core::nowUTC(), std::vector<std::string>{"p99"});
  EXPECT_EQ(s.query_errors.size(), 1u);
  EXPECT_TRUE(s.recovered);
  // The same answers without a list of needed objectives: the failed query now counts and recovery
  // is refused.
  EXPECT_FALSE(judge.evaluateSLO(testrt::background(), core::nowUTC()).recovered);
}

TEST(ObjectivesTest, ScenariosNameOnlyObjectivesOfTheSet) {
  struct Case {
    const char* yaml;  // the scenario's recovery_objectives line
    const char* want;  // "" loads and passes the check
  };
  constexpr Case kCases[] = {
      {"recovery_objectives: [p99]", ""},
      {"recovery_objectives: [availability, p99]", ""},
      {"recovery_objectives: [latency]",
       R"(scenario "s1": field recovery_objectives: no objective "latency" in svc.yaml )"
       "(availability, p99)"},
      {"recovery_objectives: []",
       "yaml: line 2: field recovery_objectives: want a non-empty list of objective names"},
      {"recovery_objectives: p99",
       "yaml: line 2: field recovery_objectives: want a non-empty list of objective names"},
      {"recovery_objectives: [p99, p99]",
       R"(yaml: line 2: field recovery_objectives: objective "p99" named twice)"},
      {"recovery_objectives: [{a: b}]", "yaml: line 2: field recovery_objectives: cannot"},
  };
  auto o = parseObjectives(kGoodFile, "svc.yaml");
  ASSERT_TRUE(o.has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    auto sc = scenario::parseScenario(std::string("id: s1\n") + c.yaml + "\n");
    // The check against the set runs only on a scenario that parsed. A parse error is turned into
    // the same status type, so both kinds are compared below in one way.
    core::Status st =
        sc ? checkRecoveryObjectives(*o, {{"s1", *sc}}) : core::Status(std::unexpected(sc.error()));
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_EQ(st.error().message().find('\n'), std::string::npos);
  }
  // The built-in set's names are known too.
  scenario::Scenario sc;
  // Built directly and not parsed, so the map key s2 is the only source of the scenario name in
  // the error below.
  sc.recovery_objectives = {"probe", "errors"};
  EXPECT_TRUE(checkRecoveryObjectives(defaultObjectives(), {{"s2", sc}}).has_value());
  sc.recovery_objectives = {"availability"};
  auto st = checkRecoveryObjectives(defaultObjectives(), {{"s2", sc}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(scenario "s2": field recovery_objectives: no objective "availability" in the )"
            "built-in set (probe, p95, p95_1m, errors)");
}

// A refusal by the API must stop the start, while an API that does not answer must not.
TEST(ObjectivesTest, StartUpCheckRefusesBadExpressionsAndOnlyLogsAnUnreachableApi) {
  auto o = parseObjectives(kGoodFile, "svc.yaml");
  ASSERT_TRUE(o.has_value());
  {
    CustomQueryApi api;
    metricsquery::PrometheusClient prom(testrt::httpClient(), api.url());
    EXPECT_TRUE(checkExpressions(testrt::background(), prom, *o, seconds(30)).has_value());
    o->list[1].expr = "checkout:latency_p99:5m{";
    auto st = checkExpressions(testrt::background(), prom, *o, seconds(30));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(
        R"(svc.yaml: objective "p99": field expr: refused by the query API: mimir 400)"))
        << st.error().message();
    // The first expression is repaired before the next is broken, so the second refusal can only
    // come from the busy-instance query.
    o->list[1].expr = "checkout:latency_p99:5m";
    o->busy_instance_query = "topk(1, nope{)";
    st = checkExpressions(testrt::background(), prom, *o, seconds(30));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(
        "svc.yaml: field busy_instance_query: refused by the query API: mimir 400"))
        << st.error().message();
  }
  std::string dead;
  {
    // The server lives only inside this block. Its address outlives it, which gives the client a
    // URL where nothing answers any more.
    fakes::FakeHttpServer gone;
    dead = gone.baseURL() + "/prometheus";
  }
  metricsquery::PrometheusClient prom(testrt::httpClient(), dead);
  // The set still carries the broken busy-instance query from above, and the check passes all the
  // same: with no answer from the API, nothing has refused the expression.
  EXPECT_TRUE(checkExpressions(testrt::background(), prom, *o, seconds(30)).has_value());
}

}  // namespace
}  // namespace campaign
