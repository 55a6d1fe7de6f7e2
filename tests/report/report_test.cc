// The report pages loaded from the test PostgreSQL, with the metrics store's query_range API
// faked; the routes' answers when the run is missing or the database is away; and the pages
// once through a headless browser.
#include "core/context.h"
#include "core/json.h"
#include "core/task_pool.h"
#include "core/time.h"
#include "fakes/fake_http_server.h"
#include "fakes/range_answers.h"
#include "fakes/wait.h"
#include "http/router.h"
#include "http/server.h"
#include "report/campaign_report.h"
#include "report/loader.h"
#include "report/page_text.h"
#include "report/report_handlers.h"
#include "report/route_call.h"
#include "report/run_page.h"
#include "report/run_report.h"
#include "store/pg_store.h"
#include "support/scratch_cluster.h"
#include "support/store_fixture.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

using reporttest::count;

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

size_t eventCount(const report::RunReport& r) {
  size_t n = 0;
  for (const report::ScenarioReport& s : r.scenarios) {
    n += s.events.size();
  }
  return n;
}

// The events a page draws: one per single marker, the number beside each marker of many.
size_t drawnEvents(const std::string& page) {
  size_t n = count(page, "<g class=\"ev ") - count(page, " many\" data-n=");
  std::regex counted(" many\" data-n=\"([0-9]+)\">");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), counted);
       it != std::sregex_iterator(); ++it) {
    n += std::stoul((*it)[1]);
  }
  return n;
}

const std::vector<report::SloSeries> kSlos = {
    {"probe", "min_over_time(probe_success[3m])", 1.0},
    {"errors", "sum(rate(errors[5m]))", 0.01},
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(ctx());
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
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
      v.mttd_s = 12.5;
      v.mttr_s = mttr;
      if (std::string_view(sc) == "latency") {
        v.ttr_s = 36.5;
      }
      v.diagnosis_score = 1;
      v.action_match = true;
      v.notes = "scored";
      ASSERT_TRUE(store_->insertVerdict(ctx(), v));
    }
    ASSERT_TRUE(store_->finishRun(ctx(), id, "finished", 4));
  }

  // The run page as the route's handler loads it.
  report::RunReport load(const std::string& run_id, metricsquery::RangeQuery& series) {
    auto r = report::loadRunReport(ctx(), *store_, series, kSlos, run_id, pool_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : report::RunReport{};
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  core::TaskPool pool_;
};

TEST_F(ReportTest, RunPageHasAScenarioSectionVerdictsMarkersAndSeries) {
  seedRun("run-a", "camp", "model-x", 90);
  fakes::FakeHttpServer prom;
  fakes::answerRangeQueriesWithinTheirSpan(prom);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());

  report::RunReport data = load("run-a", series);
  std::string page = report::renderRunReport(data);

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(count(page, "<section class=\"scenario\""), 2u);
  EXPECT_NE(page.find("id=\"scenario-replica-pause\""), std::string::npos);
  // Every event is drawn with its hover title, those on the same pixels as one marker with
  // their number; the alert's own text stays text.
  EXPECT_EQ(drawnEvents(page), eventCount(data));
  EXPECT_EQ(eventCount(data), 12u);
  EXPECT_NE(page.find("&lt;b&gt;Lag&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>Lag"), std::string::npos);
  // The verdict table and the header.
  EXPECT_NE(page.find("<td class=\"num\">12.5</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"num\">90.0</td>"), std::string::npos);
  // The inject step's window in each scenario's section.
  EXPECT_EQ(count(page, "inject step: started <time datetime=\"2026-12-17T02:34:56Z\""), 2u);
  EXPECT_EQ(
      count(page, "<time datetime=\"2026-12-17T02:35:00.5Z\" title=\"2026-12-17T02:35:00.5Z\">"),
      2u);
  EXPECT_EQ(count(page, "UTC (4.5 s); the fault may have been live"), 2u);
  // MTTR and the time to restore side by side, a missing time to restore as a dash.
  EXPECT_NE(page.find("<th>recovered (SLO windows) s</th><th title=\"the start of the first "
                      "window"),
            std::string::npos);
  EXPECT_NE(page.find("bad answers during the fault\">service restored s</th>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"num\">90.0</td><td class=\"num\">36.5</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"num\">90.0</td><td class=\"num\">-</td>"), std::string::npos);
  EXPECT_NE(page.find("model-x"), std::string::npos);
  EXPECT_NE(page.find("abc123"), std::string::npos);
  // Phases as bands, and the series: a NaN sample splits the line in two.
  EXPECT_EQ(count(page, "class=\"band b-baseline\""), 2u);
  EXPECT_EQ(count(page, "class=\"band b-injected\""), 2u);
  EXPECT_EQ(count(page, "<polyline class=\"line\""), 2u * 2u * 2u);
  // Each chart's threshold across the plot and beside its label above it.
  EXPECT_EQ(count(page, "<line class=\"threshold\""), 2u * 4u);
  // No script, style sheet or font from elsewhere.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);

  // One range query per objective and scenario, over the scenario's span; they may run
  // at the same time, so in any order.
  auto reqs = prom.requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::multiset<std::string> queries;
  std::set<double> starts;
  for (const auto& req : reqs) {
    EXPECT_EQ(req.path, "/api/v1/query_range");
    queries.insert(queryParam(req.query, "query"));
    double start = std::stod(queryParam(req.query, "start"));
    starts.insert(start);
    EXPECT_GT(std::stod(queryParam(req.query, "end")), start);
    EXPECT_EQ(queryParam(req.query, "step"), "5");
  }
  EXPECT_EQ(queries, (std::multiset<std::string>{"min_over_time%28probe_success%5B3m%5D%29",
                                                 "min_over_time%28probe_success%5B3m%5D%29",
                                                 "sum%28rate%28errors%5B5m%5D%29%29",
                                                 "sum%28rate%28errors%5B5m%5D%29%29"}));
  // Each scenario's queries start at its baseline note, its first event.
  ASSERT_EQ(data.scenarios.size(), 2u);
  EXPECT_EQ(starts.size(), 2u);
  for (const report::ScenarioReport& sc : data.scenarios) {
    double first_event =
        std::chrono::duration<double>(sc.events.front().ts.time_since_epoch()).count();
    auto near = starts.lower_bound(first_event - 0.002);
    ASSERT_NE(near, starts.end()) << sc.id;
    EXPECT_NEAR(*near, first_event, 0.002) << sc.id;
  }
}

TEST_F(ReportTest, RunPageStillDrawsWhenTheQueryApiFails) {
  seedRun("run-b", "camp", "", 30);
  fakes::FakeHttpServer prom;
  prom.reply("GET", "/api/v1/query_range", 503, "<html>" + std::string(1000, 'x') + "</html>",
             "text/html");
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  std::string page = report::renderRunReport(load("run-b", series));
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
  fakes::answerRangeQueriesWithinTheirSpan(prom);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  report::RunReport data = load("run-c", series);
  auto campaign = report::loadCampaign(ctx(), *store_, evil);
  ASSERT_TRUE(campaign);
  for (const std::string& page :
       {report::renderRunReport(data), report::renderCampaignReport(evil, *campaign)}) {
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
  ASSERT_EQ(runs->runs.size(), 3u);
  std::string page = report::renderCampaignReport("camp", *runs);
  EXPECT_NE(page.find("3 runs, 2 models"), std::string::npos);
  // model-a: MTTRs 30, 30, 50, 50 give the median 40 and the range 30 to 50.
  EXPECT_NE(page.find("40.0 <span class=\"note\">(30.0&ndash;50.0)</span>"), std::string::npos);
  EXPECT_NE(page.find("100% (4/4)"), std::string::npos);
  EXPECT_NE(page.find("href=\"/runs/run-1/report\""), std::string::npos);
  EXPECT_EQ(page.find("run-4"), std::string::npos);
  // The time to restore beside MTTR: one value (36.5) per run.
  size_t mttr_head = page.find(">MTTR s (SLO windows)</th>");
  size_t ttr_head = page.find(">TTR s (service restored)</th>");
  ASSERT_NE(mttr_head, std::string::npos);
  ASSERT_NE(ttr_head, std::string::npos);
  EXPECT_EQ(page.substr(mttr_head, ttr_head - mttr_head).find("</th><th"),
            std::string_view(">MTTR s (SLO windows)").size());
  // The same value in every run: no range.
  EXPECT_NE(page.find("<td class=\"num\">36.5</td>"), std::string::npos);
  EXPECT_EQ(page.find("(36.5&ndash;36.5)"), std::string::npos);
  // A dot per verdict value in the scenario and model plots: MTTD, MTTR and score of six
  // scenarios each (no approvals, so no MTTA), and the time to restore of three.
  EXPECT_EQ(count(page, "<circle class=\"dot\""), 3u * 6u + 3u);

  auto none = report::loadCampaign(ctx(), *store_, "no-such-campaign");
  ASSERT_TRUE(none);
  EXPECT_NE(
      report::renderCampaignReport("no-such-campaign", *none).find("No runs in this campaign"),
      std::string::npos);
}

struct RouteReply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string refresh;  // the Refresh header
};

RouteReply get(const http::Router& router, const std::string& path) {
  http::Response w = reporttest::serveGet(router, path);
  // The run page is streamed: drawn while it is sent.
  EXPECT_TRUE(http::collectStream(w));
  return {w.status, w.header("Content-Type"), w.body, w.header("Refresh")};
}

// The error text of a JSON error answer.
std::string errorText(const RouteReply& r) {
  auto doc = core::parseJSON(r.body);
  return doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string()
             ? (*doc)["error"].get<std::string>()
             : "(not an error answer: " + r.body.substr(0, 200) + ")";
}

TEST_F(ReportTest, RoutesAnswer404OnlyForARunThatIsNotThere) {
  seedRun("run-here", "camp", "model-a", 30);
  fakes::FakeHttpServer prom;
  fakes::answerRangeQueriesWithinTheirSpan(prom);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  http::Router router;
  report::registerReportRoutes(router, *store_, series, kSlos, testrt::shared().rt());

  RouteReply missing = get(router, "/runs/run-not-there/report");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorText(missing), "run not found");

  RouteReply page = get(router, "/runs/run-here/report");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(count(page.body, "<section class=\"scenario\""), 2u);
  EXPECT_EQ(count(page.body, "<polyline class=\"line\""), 2u * 2u * 2u);

  // A campaign is only its runs: a name without any is a page that says so.
  RouteReply campaign = get(router, "/campaigns/camp/report");
  EXPECT_EQ(campaign.status, 200);
  EXPECT_NE(campaign.body.find("href=\"/runs/run-here/report\""), std::string::npos);
  RouteReply empty = get(router, "/campaigns/no-such-campaign/report");
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("No runs in this campaign"), std::string::npos);
}

// While a run is active its page reloads itself every 10 s and says where the run is; once
// the run has ended the same address is the finished page, which does not.
TEST_F(ReportTest, TheRunningRunsPageReloadsItselfUntilTheRunEnds) {
  ASSERT_TRUE(store_->createRun(ctx(), "run-live", "camp", 3, "abc123", "", "model-x", 0));
  store_->event(ctx(), "run-live", std::string("latency"), "note", "runner",
                {{"phase", "baseline"}, {"seconds", 600}});
  fakes::FakeHttpServer prom;
  fakes::answerRangeQueriesWithinTheirSpan(prom);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  http::Router router;
  report::registerReportRoutes(router, *store_, series, kSlos, testrt::shared().rt());

  RouteReply live = get(router, "/runs/run-live/report");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.refresh, "10");
  EXPECT_NE(live.body.find("<div class=\"live\"><strong>Running.</strong> Scenario <a "
                           "href=\"#scenario-latency\">latency</a>, baseline for "),
            std::string::npos)
      << live.body.substr(0, 3000);
  EXPECT_EQ(live.body.find("<meta http-equiv"), std::string::npos);

  ASSERT_TRUE(store_->finishRun(ctx(), "run-live", "finished", 3));
  RouteReply done = get(router, "/runs/run-live/report");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.refresh, "");
  EXPECT_EQ(done.body.find("class=\"live\""), std::string::npos);
  EXPECT_NE(done.body.find("<dt>status</dt><dd>finished</dd>"), std::string::npos);
}

// With the measurement database stopped the pages answer 503, for a run it holds and for one
// it does not alike, since neither can be told; once it is back they answer as before. On a
// PostgreSQL cluster of the test's own, which it stops and starts.
TEST_F(ReportTest, RoutesAnswer503WhileTheDatabaseIsAway) {
  auto cluster = testdb::ScratchCluster::create();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto own = store::newStore(testrt::shared().rt(), ctx(), (*cluster)->dsn());
  ASSERT_TRUE(own) << own.error().message();
  store_ = std::move(*own);
  seedRun("run-kept", "camp", "model-a", 30);
  fakes::FakeHttpServer prom;
  fakes::answerRangeQueriesWithinTheirSpan(prom);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  http::Router router;
  report::registerReportRoutes(router, *store_, series, kSlos, testrt::shared().rt());
  ASSERT_EQ(get(router, "/runs/run-kept/report").status, 200);

  ASSERT_TRUE((*cluster)->stop());
  for (const char* path :
       {"/runs/run-kept/report", "/runs/run-not-there/report", "/campaigns/camp/report"}) {
    SCOPED_TRACE(path);
    RouteReply r = get(router, path);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_TRUE(errorText(r).starts_with("measurement database unavailable: ")) << r.body;
  }
  EXPECT_EQ(prom.requests().size(), 4u);  // only the first page's queries

  ASSERT_TRUE((*cluster)->start());
  // The pool's connections died with the server; wait until it answers again.
  RouteReply back;
  fakes::waitUntil([&] {
    back = get(router, "/runs/run-kept/report");
    return back.status == 200;
  });
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(get(router, "/runs/run-not-there/report").status, 404);
  EXPECT_EQ(get(router, "/campaigns/camp/report").status, 200);
  store_.reset();  // before the cluster goes
}

// The pages as a person's browser shows them: served by the HTTP server, loaded by headless
// Chromium, whose dumped DOM must hold the sections and charts.
TEST_F(ReportTest, HeadlessBrowserLoadsBothPages) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  }
  seedRun("run-web", "web", "model-a", 20);
  fakes::FakeHttpServer prom;
  fakes::answerRangeQueriesWithinTheirSpan(prom);
  metricsquery::PromRangeQuery series(testrt::httpClient(), prom.baseURL());
  http::Router router;
  report::registerReportRoutes(router, *store_, series, kSlos, testrt::shared().rt());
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
  EXPECT_GE(count(dom, "<svg"), 5u);  // a dot plot per figure
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  server.stop();
}

}  // namespace
