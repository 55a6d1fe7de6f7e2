// Whole runs judged by an objectives file of two objectives of a service other than the demo
// application, against a fake of its query API: the judge's events carry the file's objectives
// instead of the built-in fields, the verdicts and the time to restore follow them, and the run
// page draws one chart per objective. The runs execute on simulated time.
#include "campaign/objectives.h"
#include "campaign/run_fixture.h"
#include "core/json.h"
#include "fakes/prometheus_fake.h"
#include "metricsquery/range_query.h"
#include "report/loader.h"
#include "report/run_page.h"
#include "shell/shell_routes.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace campaign {
namespace {

using std::chrono::seconds;

constexpr const char* kAvailability = R"(avg_over_time(up{job="checkout"}[3m]))";
constexpr const char* kAvailability30s = R"(avg_over_time(up{job="checkout"}[30s]))";
constexpr const char* kP99 = "checkout:latency_p99:5m";
constexpr const char* kP99of30s = "max_over_time(checkout:latency_p99:1m[30s])";

constexpr const char* kFile = R"(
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
    restore_expr: 'max_over_time(checkout:latency_p99:1m[$window])'
    unit: seconds
)";

// The service's query API in place of the demo application's: instant answers by exact
// expression, one value per evaluation (the last one repeats), and range answers with a
// value per step from the asked start. Other expressions are refused as bad ones.
class CheckoutQueries {
 public:
  explicit CheckoutQueries(PrometheusFake& prom) {
    prom.server().on(
        "GET", "/prometheus/api/v1/query",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          auto it = instant_.find(req.get_param_value("query"));
          if (it == instant_.end() || it->second.empty()) {
            res.status = 400;
            res.set_content(R"({"status":"error","errorType":"bad_data"})", "application/json");
            return;
          }
          std::vector<double>& left = it->second;
          res.set_content(sampleBody(fmt::format("{}", left.front())), "application/json");
          if (left.size() > 1) {
            left.erase(left.begin());
          }
        });
    prom.server().on(
        "GET", "/prometheus/api/v1/query_range",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          auto it = ranges_.find(req.get_param_value("query"));
          if (it == ranges_.end()) {
            res.status = 400;
            res.set_content(R"({"status":"error","errorType":"bad_data"})", "application/json");
            return;
          }
          res.set_content(
              matrixBody(std::strtod(req.get_param_value("start").c_str(), nullptr),
                         std::strtod(req.get_param_value("step").c_str(), nullptr), it->second),
              "application/json");
        });
  }

  void set(std::map<std::string, std::vector<double>> instant,
           std::map<std::string, std::vector<double>> ranges) {
    std::lock_guard lock(mu_);
    instant_ = std::move(instant);
    ranges_ = std::move(ranges);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<double>> instant_;  // guarded by mu_
  std::map<std::string, std::vector<double>> ranges_;   // guarded by mu_
};

class ObjectivesRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    scenarios_["checkout-latency"] = testing::chaosScenario("checkout-latency");
    auto fresh = testdb::freshStore(testrt::shared().timeout(std::chrono::seconds(60)), scenarios_);
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
    auto parsed = parseObjectives(kFile, "checkout.yaml");
    ASSERT_TRUE(parsed) << parsed.error().message();
    objectives_ = std::move(*parsed);
    rig_ = std::make_unique<testing::RunRig>(*store_, scenarios_, testing::RigClock::kFake);
    range_ = std::make_unique<metricsquery::PromRangeQuery>(testrt::httpClient(), rig_->prom.url());
    queries_ = std::make_unique<CheckoutQueries>(rig_->prom);
    rig_->judge.setObjectives(objectives_);
    rig_->judge.setRangeSource(range_.get(), seconds(30));  // steps of 5 s
    rig_->settings.judge_every = seconds(5);
    rig_->settings.observe_max = seconds(20);
    rig_->start();
  }

  void TearDown() override {
    rig_.reset();
    queries_.reset();
    range_.reset();
    store_.reset();
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  scenario::ScenarioMap scenarios_;
  Objectives objectives_;
  std::unique_ptr<testing::RunRig> rig_;
  std::unique_ptr<metricsquery::PromRangeQuery> range_;
  std::unique_ptr<CheckoutQueries> queries_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ObjectivesRunTest, VerdictEventsAndPageFollowTheFile) {
  struct Case {
    const char* name;
    std::vector<double> availability, p99;          // per evaluation
    std::vector<double> availability_30s, p99_30s;  // per restore step from the inject step
    const char* judged;                             // the observation's end
    const char* last;  // its payload's objectives, without "at", as JSON
    std::optional<int> impaired_from_s = std::nullopt;
    std::optional<int> restored_at_s = std::nullopt;
  };
  const Case kCases[] = {
      {.name = "recovers at the third evaluation",
       .availability = {0, 0.9, 1},
       .p99 = {0.4, 0.3, 0.25},
       .availability_30s = {1, 0, 0, 1},
       .p99_30s = {0.1, 0.4, 0.3, 0.2},
       .judged = "recovered",
       .last = R"({"objectives":[{"name":"availability","value":1,"pass":true},)"
               R"({"name":"p99","value":0.25,"pass":true}],"alerts_ok":true,"recovered":true})",
       .impaired_from_s = 5,
       .restored_at_s = 5},
      {.name = "latency stays too high",
       .availability = {1},
       .p99 = {0.4},
       .availability_30s = {1, 1, 1, 1, 1, 1},
       .p99_30s = {0.1, 0.4, 0.4, 0.4, 0.4, 0.4},
       .judged = "timeout",
       .last = R"({"objectives":[{"name":"availability","value":1,"pass":true},)"
               R"({"name":"p99","value":0.4,"pass":false}],"alerts_ok":true,"recovered":false})",
       .impaired_from_s = 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The charts ask the instant expressions over the scenario's span.
    queries_->set({{kAvailability, c.availability}, {kP99, c.p99}},
                  {{kAvailability30s, c.availability_30s},
                   {kP99of30s, c.p99_30s},
                   {kAvailability, c.availability_30s},
                   {kP99, c.p99_30s}});
    const std::string id = rig_->startRun(
        R"({"campaign":"checkout","scenario_ids":["checkout-latency"],"baseline_s":0,)"
        R"("min_observe_s":0})");
    rig_->runToEnd(id);

    core::Json run = rig_->getRun(id);
    EXPECT_EQ(core::toJSON(run["run"]["objectives"]), R"({"source":"checkout.yaml","sha256":")" +
                                                          objectives_.sha256 +
                                                          R"(","names":["availability","p99"]})");
    std::vector<std::string> want = {"note:baseline", "note:inject", c.judged, "note:revert"};
    if (!c.restored_at_s) {
      want.emplace_back("note:restore");
    }
    ASSERT_EQ(testing::RunRig::kinds(run), want);
    core::Json judged = run["events"][2]["payload"];
    EXPECT_EQ(judged["at"].is_string(), true);
    judged.erase("at");
    // No built-in field is filled with a guess (the store keeps the keys in its own order).
    EXPECT_EQ(core::toJSON(core::sortKeys(judged)),
              core::toJSON(core::sortKeys(core::Json::parse(c.last))));

    ASSERT_EQ(run["verdicts"].size(), 1u);
    const core::Json& v = run["verdicts"][0];
    EXPECT_EQ(v["recovered"], c.restored_at_s.has_value());
    EXPECT_TRUE(has(v["notes"].get<std::string>(), R"("name":"p99")")) << v.dump();
    const core::Json& inject = run["events"][1]["payload"];
    const core::Time started = core::parseTime(inject["started_at"].get<std::string>()).value();
    auto near = [&](const core::Json& got, std::optional<int> s) {
      if (!s || got.is_null()) {
        return got.is_null() && !s;
      }
      auto t = core::parseTime(got.get<std::string>());
      return t && std::chrono::abs(*t - (started + seconds(*s))) < std::chrono::microseconds(1);
    };
    EXPECT_TRUE(near(v["impaired_from"], c.impaired_from_s)) << v.dump();
    EXPECT_TRUE(near(v["restored_at"], c.restored_at_s)) << v.dump();

    // The page: the objectives named in the header, one chart each with its unit and the
    // side that fails.
    auto report =
        report::loadRunReport(testrt::background(), *store_, *range_,
                              shell::objectiveCharts(objectives_), id, testrt::shared().pool());
    ASSERT_TRUE(report) << report.error().message();
    const std::string page = report::renderRunReport(*report);
    EXPECT_TRUE(has(page, "<dt>objectives</dt><dd>checkout.yaml (sha256 " + objectives_.sha256 +
                              "): availability, p99</dd>"));
    const size_t availability = page.find(">availability<title>");
    const size_t p99 = page.find(">p99<title>");
    ASSERT_NE(availability, std::string::npos);
    ASSERT_NE(p99, std::string::npos);
    EXPECT_LT(availability, p99);
    const std::string first = page.substr(availability, p99 - availability);
    EXPECT_TRUE(has(first, ">(0/1)</text>"));
    EXPECT_TRUE(has(first, "below the threshold fail the objective"));
    const std::string second = page.substr(p99);
    EXPECT_TRUE(has(second, ">(s)</text>"));
    EXPECT_TRUE(has(second, "above the threshold fail the objective"));
    EXPECT_FALSE(has(page, "probe_success"));
    // The verdict's line reads the file's objectives.
    EXPECT_TRUE(has(page, c.restored_at_s ? "; all objectives met" : "; failed: p99 0.4"));
  }
}

}  // namespace
}  // namespace campaign
