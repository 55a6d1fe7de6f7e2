// The report pages against the test PostgreSQL, with the metrics store's query_range API
// faked, and once through a headless browser.
#include "core/context.h"
#include "core/time.h"
#include "fakes/fake_http_server.h"
#include "http/router.h"
#include "http/server.h"
#include "report/campaign_report.h"
#include "report/report_handlers.h"
#include "report/run_report.h"
#include "store/pg_store.h"
#include "store/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

size_t count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// The value of one parameter of a raw query string, still encoded.
std::string queryParam(const std::string& query, const std::string& key) {
  std::istringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    if (pair.starts_with(key + "=")) {
      return pair.substr(key.size() + 1);
    }
  }
  return "";
}

const std::vector<report::SloSeries> kSlos = {
    {"probe", "min_over_time(probe_success[3m])", 1.0},
    {"errors", "sum(rate(errors[5m]))", 0.01},
};

constexpr const char* kMatrix = R"({"status":"success","data":{"resultType":"matrix","result":[
  {"metric":{},"values":[[1797500000,"0.2"],[1797500005,"NaN"],[1797500010,"0.3"],[1797500015,"0.1"]]}]}})";

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto s = store::newStore(ctx(), db_->dsn());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    scenario::ScenarioMap m;
    for (const char* id : {"replica-pause", "latency"}) {
      scenario::Scenario sc;
      sc.id = id;
      sc.path = "lab";
      sc.asset = "demo";
      sc.expected_layer = 2;
      sc.inject.method = "none";
      m[id] = sc;
    }
    ASSERT_TRUE(store_->upsertScenarios(ctx(), m));
  }

  static core::Context ctx() { return testrt::shared().timeout(30s); }

  // A finished run of two scenarios: each with its baseline, inject, alert, diagnosis,
  // recovered and revert events, an injection row and a verdict.
  void seedRun(const std::string& id, const std::string& campaign, const std::string& model,
               double mttr) {
    ASSERT_TRUE(store_->createRun(ctx(), id, campaign, 3, "abc123", "a note", model, 10));
    for (const char* sc : {"replica-pause", "latency"}) {
      auto ev = [&](const std::string& kind, const std::string& actor, core::Json payload) {
        store_->event(ctx(), id, std::string(sc), kind, actor, payload);
      };
      ev("note", "runner", {{"phase", "baseline"}, {"seconds", 5}});
      auto inj = store_->insertInjection(ctx(), id, sc, "psql", core::Json::object());
      ASSERT_TRUE(inj);
      ev("note", "runner",
         {{"phase", "inject"},
          {"started_at", "2026-12-17T02:34:56Z"},
          {"returned_at", "2026-12-17T02:35:00.5Z"}});
      ev("alert", "grafana", {{"alertname", "<b>Lag</b>"}, {"status", "firing"}});
      ev("diagnosis", "ai", {{"root_cause_label", "replication_lag"}});
      ev("recovered", "judge", {{"recovered", true}});
      ev("note", "runner", {{"phase", "revert"}});
      ASSERT_TRUE(store_->clearInjection(ctx(), *inj));
      store::Verdict v;
      v.run_id = id;
      v.scenario_id = sc;
      v.layer_actual = 2;
      v.recovered = true;
      v.mtt_ds = 12.5;
      v.mtt_rs = mttr;
      if (std::string_view(sc) == "latency") {
        v.tt_rs = 36.5;
      }
      v.diagnosis_score = 1;
      v.action_match = true;
      v.notes = "scored";
      ASSERT_TRUE(store_->insertVerdict(ctx(), v));
    }
    ASSERT_TRUE(store_->finishRun(ctx(), id, "finished", 4));
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
};

TEST_F(ReportTest, RunPageHasAScenarioSectionVerdictsMarkersAndSeries) {
  seedRun("run-a", "camp", "model-x", 90);
  fakes::FakeHttpServer prom;
  prom.reply("GET", "/api/v1/query_range", 200, kMatrix);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());

  auto data = report::loadRun(ctx(), *store_, "run-a");
  ASSERT_TRUE(data) << data.error().message();
  std::string page = report::renderRunReport(ctx(), *data, series, kSlos);

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(count(page, "<section class=\"scenario\""), 2u);
  EXPECT_NE(page.find("id=\"scenario-replica-pause\""), std::string::npos);
  // Every event is one marker with its hover title; the alert's own text stays text.
  EXPECT_EQ(count(page, "<g class=\"ev "), data->events.rows.size());
  EXPECT_EQ(data->events.rows.size(), 12u);
  EXPECT_NE(page.find("&lt;b&gt;Lag&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>Lag"), std::string::npos);
  // The verdict table and the header.
  EXPECT_NE(page.find("<td class=\"num\">12.5</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"num\">90.0</td>"), std::string::npos);
  // The inject step's window in each scenario's section.
  EXPECT_EQ(count(page,
                  "inject step: started 2026-12-17T02:34:56Z, returned "
                  "2026-12-17T02:35:00.5Z (4.5 s)"),
            2u);
  // MTTR and the time to restore side by side, a missing time to restore as a dash.
  EXPECT_NE(page.find("<th>recovered (SLO windows) s</th><th>service restored s</th>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"num\">90.0</td><td class=\"num\">36.5</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"num\">90.0</td><td class=\"num\">-</td>"), std::string::npos);
  EXPECT_NE(page.find("model-x"), std::string::npos);
  EXPECT_NE(page.find("abc123"), std::string::npos);
  // Phases as bands, and the series: a NaN sample splits the line in two.
  EXPECT_EQ(count(page, "class=\"band b-baseline\""), 2u);
  EXPECT_EQ(count(page, "class=\"band b-injected\""), 2u);
  EXPECT_EQ(count(page, "<polyline class=\"line\""), 2u * 2u * 2u);
  EXPECT_EQ(count(page, "<line class=\"threshold\""), 4u);
  // No script, style sheet or font from elsewhere.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);

  // One range query per objective and scenario, over the scenario's span.
  auto reqs = prom.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/v1/query_range");
  EXPECT_EQ(queryParam(reqs[0].query, "query"), "min_over_time%28probe_success%5B3m%5D%29");
  EXPECT_EQ(queryParam(reqs[1].query, "query"), "sum%28rate%28errors%5B5m%5D%29%29");
  double start = std::stod(queryParam(reqs[0].query, "start"));
  double end = std::stod(queryParam(reqs[0].query, "end"));
  double first_event =
      std::chrono::duration<double>(data->events.rows.front().ts.time_since_epoch()).count();
  EXPECT_NEAR(start, first_event, 0.002);
  EXPECT_GT(end, start);
  EXPECT_EQ(queryParam(reqs[0].query, "step"), "5");
}

TEST_F(ReportTest, RunPageStillDrawsWhenTheQueryApiFails) {
  seedRun("run-b", "camp", "", 30);
  fakes::FakeHttpServer prom;
  prom.reply("GET", "/api/v1/query_range", 503, "<html>" + std::string(1000, 'x') + "</html>",
             "text/html");
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  auto data = report::loadRun(ctx(), *store_, "run-b");
  ASSERT_TRUE(data);
  std::string page = report::renderRunReport(ctx(), *data, series, kSlos);
  EXPECT_EQ(count(page, "series unavailable: query_range 503 Service Unavailable: &lt;html&gt;"),
            4u);
  EXPECT_EQ(count(page, "<section class=\"scenario\""), 2u);
  EXPECT_EQ(count(page, "<polyline"), 0u);
  EXPECT_NE(page.find("<table class=\"verdicts\">"), std::string::npos);
}

TEST_F(ReportTest, OutsideTextIsEscapedWhereItStands) {
  const std::string evil = "<script>alert(1)</script>\"'&";
  seedRun("run-c", evil, evil, 10);
  fakes::FakeHttpServer prom;
  prom.reply("GET", "/api/v1/query_range", 200, kMatrix);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  auto data = report::loadRun(ctx(), *store_, "run-c");
  ASSERT_TRUE(data);
  auto campaign = report::loadCampaign(ctx(), *store_, evil);
  ASSERT_TRUE(campaign);
  for (const std::string& page : {report::renderRunReport(ctx(), *data, series, kSlos),
                                  report::renderCampaignReport(evil, *campaign)}) {
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"),
              std::string::npos);
  }
}

TEST_F(ReportTest, CampaignPageComparesRunsAndModels) {
  seedRun("run-1", "camp", "model-a", 30);
  seedRun("run-2", "camp", "model-a", 50);
  seedRun("run-3", "camp", "model-b", 200);
  seedRun("run-4", "other", "model-b", 1);
  auto runs = report::loadCampaign(ctx(), *store_, "camp");
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 3u);
  std::string page = report::renderCampaignReport("camp", *runs);
  EXPECT_NE(page.find("3 runs, 2 models"), std::string::npos);
  // model-a: MTTRs 30, 30, 50, 50 give the median 40 and the range 30 to 50.
  EXPECT_NE(page.find("40.0 <span class=\"note\">(30.0&ndash;50.0)</span>"), std::string::npos);
  EXPECT_NE(page.find("100% (4/4)"), std::string::npos);
  EXPECT_NE(page.find("href=\"/runs/run-1/report\""), std::string::npos);
  EXPECT_EQ(page.find("run-4"), std::string::npos);
  // The time to restore beside MTTR: one value (36.5) per run.
  EXPECT_NE(page.find("<th>recovered (SLO windows) s</th><th>service restored s</th>"),
            std::string::npos);
  EXPECT_NE(page.find("36.5 <span class=\"note\">(36.5&ndash;36.5)</span>"), std::string::npos);
  // A dot per verdict value in the model and the run plots: MTTD, MTTR and score of six
  // scenarios each (no approvals, so no MTTA), and the time to restore of three.
  EXPECT_EQ(count(page, "<circle class=\"dot\""), 2u * (3u * 6u + 3u));

  auto none = report::loadCampaign(ctx(), *store_, "no-such-campaign");
  ASSERT_TRUE(none);
  EXPECT_NE(
      report::renderCampaignReport("no-such-campaign", *none).find("No runs in this campaign"),
      std::string::npos);
}

// The pages as a person's browser shows them: served by the HTTP server, loaded by headless
// Chromium, whose dumped DOM must hold the sections and charts.
TEST_F(ReportTest, HeadlessBrowserLoadsBothPages) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  }
  seedRun("run-web", "web", "model-a", 20);
  fakes::FakeHttpServer prom;
  prom.reply("GET", "/api/v1/query_range", 200, kMatrix);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  http::Router router;
  report::registerReportRoutes(router, *store_, series, kSlos);
  http::Server server(router.handler(), testrt::shared().rt());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  auto dump = [&](const std::string& path, std::string& dom, std::string& log) {
    std::string dir = std::string(REPORT_TEST_TMP) + "/chromium-" + std::to_string(::getpid());
    std::string out = dir + ".dom", err = dir + ".log";
    std::string cmd =
        "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--user-data-dir=" +
        dir + " --dump-dom '" + base + path + "' >" + out + " 2>" + err;
    int rc = std::system(cmd.c_str());
    std::ifstream d(out), l(err);
    dom.assign(std::istreambuf_iterator<char>(d), {});
    log.assign(std::istreambuf_iterator<char>(l), {});
    std::system(("rm -rf '" + dir + "' '" + out + "' '" + err + "'").c_str());
    return rc;
  };
  std::string dom, log;
  ASSERT_EQ(dump("/runs/run-web/report", dom, log), 0) << log;
  EXPECT_EQ(count(dom, "<section class=\"scenario\""), 2u) << dom.substr(0, 2000);
  EXPECT_GE(count(dom, "<svg"), 2u * 3u);
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to load resource"), std::string::npos) << log;

  ASSERT_EQ(dump("/campaigns/web/report", dom, log), 0) << log;
  EXPECT_NE(dom.find("Campaign web"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_GE(count(dom, "<svg"), 8u);
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  server.stop();
}

}  // namespace
