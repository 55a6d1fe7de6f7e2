// The report pages drawn from in-memory data, no database: a run's scenarios with their
// events, phases and series, an event after the fault was cleared, an aborted run in its
// campaign, a label too long for its column; and the series of a page loaded at the same time
// from a fake of the metrics store's query_range API.
#include "core/task_pool.h"
#include "fakes/fake_http_server.h"
#include "report/campaign_report.h"
#include "report/loader.h"
#include "report/page_text.h"
#include "report/run_page.h"
#include "report/run_report.h"
#include "report/verdict_notes.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>

namespace {

using namespace std::chrono_literals;
using report::RunReport;
using report::ScenarioReport;

constexpr int64_t kT0 = 1797500000;  // the runs below start here (seconds since the epoch)

core::Time at(double seconds_after_t0) {
  return core::Time(std::chrono::seconds(kT0)) +
         std::chrono::nanoseconds(static_cast<int64_t>(seconds_after_t0 * 1e9));
}

double epochSeconds(core::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

using reporttest::count;

// The number value of attribute attr of the first element whose text starts with prefix.
double attrAfter(const std::string& svg, const std::string& prefix, const std::string& attr) {
  size_t pos = svg.find(prefix);
  if (pos == std::string::npos) {
    ADD_FAILURE() << "no " << prefix;
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::smatch m;
  std::string rest = svg.substr(pos, 400);
  if (!std::regex_search(rest, m, std::regex(" " + attr + "=\"([-0-9.]+)\""))) {
    ADD_FAILURE() << "no " << attr << " after " << prefix;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::stod(m[1]);
}

store::RunRow runRow(const std::string& id, const std::string& status,
                     const std::string& model = "model-x") {
  store::RunRow r;
  r.run_id = id;
  r.campaign = "camp";
  r.started_at = at(0);
  r.status = status;
  r.model = model;
  r.git_sha = "abc123";
  return r;
}

store::EventRow event(const std::string& scenario, double t, const std::string& kind,
                      const std::string& actor, const std::string& payload) {
  store::EventRow e;
  e.run_id = "run-a";
  e.scenario_id = scenario;
  e.ts = at(t);
  e.kind = kind;
  e.actor = actor;
  e.payload = payload;
  return e;
}

// A scenario's log as the runner, the alert intake, the AI and the judge write it: baseline
// at +0, inject at +10 (the step ran from +8 to +10.5), alert, diagnosis, recovered at +70,
// revert at +80; the injection was cleared at +85.
void addScenario(report::RunRows& rows, const std::string& sc, double offset) {
  auto add = [&](double t, const char* kind, const char* actor, const std::string& payload) {
    rows.events.rows.push_back(event(sc, offset + t, kind, actor, payload));
  };
  add(0, "note", "runner", R"({"phase":"baseline","seconds":10})");
  add(10, "note", "runner",
      R"({"phase":"inject","started_at":")" + core::formatTime(at(offset + 8)) +
          R"(","returned_at":")" + core::formatTime(at(offset + 10.5)) + R"("})");
  add(25, "alert", "grafana", R"({"alertname":"<b>Lag</b>","status":"firing"})");
  add(40, "diagnosis", "ai", R"({"root_cause_label":"replication_lag"})");
  add(70, "recovered", "judge", R"({"recovered":true})");
  add(80, "note", "runner", R"({"phase":"revert"})");
  store::InjectionRow inj;
  inj.id = static_cast<int64_t>(rows.injections.rows.size()) + 1;
  inj.scenario_id = sc;
  inj.t_inject = at(offset + 10);
  inj.t_clear = at(offset + 85);
  inj.method = "psql";
  rows.injections.rows.push_back(inj);
  store::Verdict v;
  v.run_id = rows.run.run_id;
  v.scenario_id = sc;
  v.layer_actual = 2;
  v.recovered = true;
  v.mttd_s = 15;
  v.mttr_s = 60;
  v.ttr_s = 36.5;
  v.impaired_from = at(offset + 12);
  v.restored_at = at(offset + 46.5);
  v.diagnosis_score = 1;
  v.action_match = true;
  v.notes = "scored";
  rows.verdicts.rows.push_back(v);
}

report::SeriesChart chart(const std::string& name, double threshold,
                          std::vector<metricsquery::Sample> samples) {
  return report::SeriesChart{name, "expr_" + name, threshold, std::move(samples), std::nullopt};
}

TEST(RunReportRender, ScenariosWithEventsPhasesAndSeries) {
  report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
  addScenario(rows, "replica-pause", 0);
  addScenario(rows, "latency", 100);
  // An event of no scenario is not drawn.
  rows.events.rows.push_back(event("", 5, "note", "runner", R"({"phase":"start"})"));
  RunReport r = report::assembleRunReport(std::move(rows));

  ASSERT_EQ(r.scenarios.size(), 2u);
  const ScenarioReport& s = r.scenarios[0];
  EXPECT_EQ(s.id, "replica-pause");
  EXPECT_EQ(r.scenarios[1].id, "latency");
  ASSERT_EQ(s.events.size(), 6u);
  EXPECT_EQ(s.phases.baseline, at(0));
  EXPECT_EQ(s.phases.inject, at(10));
  EXPECT_EQ(s.phases.judged, at(70));
  EXPECT_EQ(s.phases.reverted, at(80));
  EXPECT_EQ(s.phases.cleared, at(85));
  auto window = s.inject_window.value_or(report::InjectWindow{});
  EXPECT_EQ(window.started, at(8));
  EXPECT_EQ(window.returned, at(10.5));
  EXPECT_EQ(s.verdict.value_or(store::Verdict{}).restored_at, at(46.5));
  EXPECT_TRUE(s.charted);
  EXPECT_EQ(s.from, at(0));
  EXPECT_EQ(s.to, at(85));
  EXPECT_EQ(s.step, 5s);

  // Two objectives; the second's NaN splits its line in two, the first failed to load.
  for (ScenarioReport& sc : r.scenarios) {
    double t = epochSeconds(sc.from);
    sc.series.push_back(chart("probe", 1, {}));
    sc.series.back().error = "query_range: <refused>";
    sc.series.push_back(chart("errors", 0.01,
                              {{t, 0.2},
                               {t + 5, std::numeric_limits<double>::quiet_NaN()},
                               {t + 10, 0.3},
                               {t + 15, 0.1}}));
  }
  std::string page = report::renderRunReport(r);

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(count(page, "<section class=\"scenario\""), 2u);
  EXPECT_EQ(count(page, "<g class=\"ev "), 12u);
  EXPECT_EQ(count(page, "<g class=\"ev k-alert v-firing a-grafana\">"), 2u);
  EXPECT_NE(page.find("&lt;b&gt;Lag&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>Lag"), std::string::npos);
  EXPECT_EQ(count(page, "inject step: started <time datetime=\"2026-12-17T"), 2u);
  EXPECT_NE(page.find("(2.5 s)"), std::string::npos);
  for (const char* band : {"b-baseline", "b-observation", "b-revert", "b-injected"}) {
    EXPECT_EQ(count(page, std::string("class=\"band ") + band + "\""), 2u) << band;
  }
  EXPECT_EQ(count(page, "series unavailable: query_range: &lt;refused&gt;"), 2u);
  EXPECT_EQ(count(page, "<polyline class=\"line\""), 2u * 2u);
  // Each drawn chart's threshold across the plot and beside its label.
  EXPECT_EQ(count(page, "<line class=\"threshold\""), 2u * 2u);
  // The verdict table: MTTR and the time to restore side by side.
  EXPECT_EQ(count(page, "<td class=\"num\">60.0</td><td class=\"num\">36.5</td>"), 2u);
  EXPECT_EQ(page.find("<script"), std::string::npos);

  // The timeline: the fault live from t_inject (+10) until the revert step ran (+80), not to
  // the injection's clear (+85), of a span from the baseline (+0) to +85, drawn 840 wide from
  // x = 110.
  double x = attrAfter(page, "<rect class=\"band b-injected\"", "x");
  double width = attrAfter(page, "<rect class=\"band b-injected\"", "width");
  EXPECT_NEAR(x, 110 + 840 * 10.0 / 85, 0.1);
  EXPECT_NEAR(x + width, 110 + 840 * 80.0 / 85, 0.1);
}

TEST(RunReportRender, AnEventAfterTheClearTimeIsDrawnAtItsOwnTime) {
  report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
  addScenario(rows, "replica-pause", 0);
  // A late event, 115 s after the fault was cleared at +85.
  rows.events.rows.push_back(event("replica-pause", 200, "misjudge", "runner", "{}"));
  RunReport r = report::assembleRunReport(std::move(rows));
  ASSERT_EQ(r.scenarios.size(), 1u);
  const ScenarioReport& s = r.scenarios[0];
  EXPECT_EQ(s.phases.cleared, at(85));
  // The span, and so the series' range queries, reach the late event.
  EXPECT_EQ(s.from, at(0));
  EXPECT_EQ(s.to, at(200));

  std::string page = report::renderRunReport(r);
  double reverted_x = attrAfter(page, "<rect class=\"band b-injected\"", "x") +
                      attrAfter(page, "<rect class=\"band b-injected\"", "width");
  double recovered_x = attrAfter(page, "<g class=\"ev k-recovered", "cx");
  double late_x = attrAfter(page, "<g class=\"ev k-misjudge", "cx");
  EXPECT_NEAR(reverted_x, 110 + 840 * 80.0 / 200, 0.1);
  EXPECT_NEAR(recovered_x, 110 + 840 * 70.0 / 200, 0.1);
  EXPECT_NEAR(late_x, 110 + 840, 0.1);
  EXPECT_GT(late_x, reverted_x + 400);
}

TEST(RunReportRender, AnAbortedRunOnItsPageAndInItsCampaign) {
  // Aborted during its second scenario: injected, never cleared, reverted or judged.
  report::RunRows rows{runRow("run-2", "aborted"), {}, {}, {}};
  rows.run.shadow = true;
  addScenario(rows, "replica-pause", 0);
  rows.events.rows.push_back(event("latency", 100, "note", "runner", R"({"phase":"baseline"})"));
  rows.events.rows.push_back(event("latency", 110, "note", "runner", R"({"phase":"inject"})"));
  rows.events.rows.push_back(event("latency", 130, "alert", "grafana", "{}"));
  store::InjectionRow inj;
  inj.scenario_id = "latency";
  inj.t_inject = at(110);
  rows.injections.rows.push_back(inj);
  RunReport r = report::assembleRunReport(std::move(rows));
  ASSERT_EQ(r.scenarios.size(), 2u);
  const ScenarioReport& open = r.scenarios[1];
  EXPECT_FALSE(open.verdict);
  EXPECT_FALSE(open.phases.cleared);
  EXPECT_FALSE(open.inject_window);  // that note records no window
  EXPECT_EQ(open.to, at(130));
  std::string page = report::renderRunReport(r);
  EXPECT_NE(page.find("<dt>status</dt><dd>aborted</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dt>mode</dt><dd>shadow: proposals were scored and approved, never "
                      "carried out</dd>"),
            std::string::npos);
  EXPECT_EQ(count(page, "<section class=\"scenario\""), 2u);
  // The fault is shown live to the last thing known; no observation ends, nothing reverts.
  EXPECT_EQ(count(page, "class=\"band b-injected\""), 2u);
  EXPECT_EQ(count(page, "class=\"band b-revert\""), 1u);
  EXPECT_EQ(count(page, "inject step: started"), 1u);

  // In its campaign: listed with its status and the verdicts it has, a run with none counts
  // no scenario, and neither changes the finished run's model figures.
  std::vector<report::CampaignRun> runs;
  store::Verdict ok;
  ok.scenario_id = "replica-pause";
  ok.recovered = true;
  ok.mttr_s = 30;
  store::Verdict failed = ok;
  failed.recovered = false;
  failed.mttr_s.reset();
  runs.push_back({runRow("run-1", "finished", "model-a"), {ok, ok}});
  runs.push_back({runRow("run-2", "aborted", "model-a"), {failed}});
  runs.push_back({runRow("run-3", "aborted", "model-b"), {}});
  std::string campaign = report::renderCampaignReport("camp", runs);
  EXPECT_NE(campaign.find("3 runs, 2 models"), std::string::npos);
  // Each run: recovered, not recovered, aborted, rate; run-2's scenario that did not recover
  // was cut short by the abort, so it counts as neither.
  EXPECT_NE(campaign.find(">run-2</a></td><td class=\"key\">model-a</td><td "
                          "class=\"key\">aborted</td><td class=\"num\">0</td><td "
                          "class=\"num\">0</td><td class=\"num\">1</td><td class=\"num\">-</td>"),
            std::string::npos);
  EXPECT_NE(campaign.find(">run-3</a></td><td class=\"key\">model-b</td><td "
                          "class=\"key\">aborted</td><td class=\"num\">0</td><td "
                          "class=\"num\">0</td><td class=\"num\">0</td><td class=\"num\">-</td>"),
            std::string::npos);
  EXPECT_NE(campaign.find("<td class=\"key\">model-a</td><td class=\"num\">2</td><td "
                          "class=\"num\">2</td><td class=\"num\">0</td><td "
                          "class=\"num\">1</td><td class=\"num\">100% (2/2)"),
            std::string::npos);
  EXPECT_NE(campaign.find("<td class=\"key\">model-b</td><td class=\"num\">1</td><td "
                          "class=\"num\">0</td><td class=\"num\">0</td><td "
                          "class=\"num\">0</td><td class=\"num\">-</td>"),
            std::string::npos);
  // The only values are the two MTTRs of run-1, in its scenario and model's row.
  EXPECT_EQ(count(campaign, "<circle class=\"dot\""), 2u);
}

TEST(RunReportRender, TheHeaderNamesTheObjectivesTheRunWasJudgedBy) {
  struct Case {
    const char* recorded;  // nullptr: a run recorded before objectives were kept
    const char* shown;
  };
  constexpr Case kCases[] = {
      {nullptr, "not recorded"},
      {R"({"source":"built-in","sha256":null,"names":["probe","p95","p95_1m","errors"]})",
       "built-in: probe, p95, p95_1m, errors"},
      {R"({"source":"svc.yaml","sha256":"ab12","names":["availability","p<99"]})",
       "svc.yaml (sha256 ab12): availability, p&lt;99"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    report::RunRows rows{runRow("run-o", "finished"), {}, {}, {}};
    if (c.recorded != nullptr) {
      rows.run.objectives = c.recorded;
    }
    std::string page = report::renderRunReport(report::assembleRunReport(std::move(rows)));
    EXPECT_NE(page.find(std::string("<dt>objectives</dt><dd>") + c.shown + "</dd>"),
              std::string::npos);
  }
}

TEST(RunReportRender, ALabelTooLongForItsColumnIsCutWithTheWholeTextOnHover) {
  // 200 characters, some of them two bytes long, and markup.
  std::string model = "<i>";
  for (int i = 0; i < 28; ++i) {
    model += "modèle-";
  }
  model += "x";
  std::vector<report::CampaignRun> runs;
  store::Verdict v;
  v.scenario_id = "latency";
  v.recovered = true;
  v.mttd_s = 12;
  runs.push_back({runRow("run-1", "finished", model), {v}});
  std::string page = report::renderCampaignReport("camp", runs);

  // The scenario and model's dot-plot row: cut after 40 characters, whole in its title,
  // escaped.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page, m,
                        std::regex("<text class=\"row\" x=\"4\" y=\"[0-9.]+\">"
                                   "latency · (&lt;i&gt;[^<]*)\u2026<title>latency · ([^<]*)"
                                   "</title></text>")))
      << page.substr(0, 4000);
  std::string shown = m[1];
  shown.replace(0, 9, "<i>");  // the escaped start back as 3 characters
  size_t chars = 0;
  for (char c : shown) {
    chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  EXPECT_EQ(chars, 40u - 10u);            // after "latency · "
  EXPECT_TRUE(model.starts_with(shown));  // cut between characters, never inside one
  EXPECT_EQ(std::string(m[2]), "&lt;i&gt;" + model.substr(3));
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // The dots stand right of the label column, which clips its labels at 300.
  EXPECT_GT(attrAfter(page, "<circle class=\"dot\"", "cx"), 300);
  // Tables show it whole.
  EXPECT_NE(page.find("<td class=\"key\">&lt;i&gt;" + model.substr(3) + "</td>"),
            std::string::npos);
}

// The x of a time after kT0 on a timeline of the span [from, to] seconds after kT0.
double xAt(double t, double from, double to) { return 110 + 840 * (t - from) / (to - from); }

TEST(RunReportRender, MomentsFiguresAlertLanesAndChecksOfAScenario) {
  report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
  addScenario(rows, "replica-pause", 0);
  auto add = [&](double t, const char* kind, const char* actor, const std::string& payload) {
    rows.events.rows.push_back(event("replica-pause", t, kind, actor, payload));
  };
  // The inject note of addScenario records no t_inject: the fault's time is when the step
  // returned, +10.5. Lag fires at +25 and resolves at +60, with one repeated notice at +35;
  // Errors fires at +28 and never resolves; proposal +30, approval +45, action +50.
  add(28, "alert", "grafana", R"({"alertname":"Errors","status":"firing"})");
  add(30, "proposal", "ai", R"({"action_id":"restart"})");
  add(35, "alert", "grafana", R"({"alertname":"<b>Lag</b>","status":"firing","repeat":true})");
  add(45, "approval", "human", "{}");
  add(50, "action", "ai-approved", R"({"result":"ok"})");
  add(60, "alert", "grafana", R"({"alertname":"<b>Lag</b>","status":"resolved"})");
  std::sort(rows.events.rows.begin(), rows.events.rows.end(),
            [](const store::EventRow& a, const store::EventRow& b) { return a.ts < b.ts; });
  rows.verdicts.rows[0].mtta_s = 15;
  RunReport r = report::assembleRunReport(std::move(rows));
  ASSERT_EQ(r.scenarios.size(), 1u);
  const ScenarioReport& s = r.scenarios[0];
  EXPECT_EQ(s.t_inject, at(10.5));
  ASSERT_EQ(s.alerts.size(), 2u);
  EXPECT_EQ(s.alerts[0].name, "<b>Lag</b>");
  ASSERT_EQ(s.alerts[0].spans.size(), 1u);
  EXPECT_EQ(s.alerts[0].spans[0].from, at(25));
  EXPECT_EQ(s.alerts[0].spans[0].to, at(60));
  EXPECT_EQ(s.alerts[0].repeats, std::vector<core::Time>{at(35)});
  ASSERT_EQ(s.alerts[1].spans.size(), 1u);
  EXPECT_FALSE(s.alerts[1].spans[0].to);

  for (ScenarioReport& sc : r.scenarios) {
    sc.series.push_back(chart("probe", 1, {{epochSeconds(at(20)), 1}, {epochSeconds(at(30)), 0}}));
    sc.series.push_back(
        chart("p95", 0.5, {{epochSeconds(at(20)), 0.2}, {epochSeconds(at(40.5)), 0.508}}));
  }
  std::string page = report::renderRunReport(r);

  // One axis for all charts, from +0 to +85, counted from the fault: 15 s ticks from T+0.
  struct Moment {
    const char* guide;
    double t;
  };
  for (const Moment& m : std::initializer_list<Moment>{{"g-inject", 10.5},
                                                       {"g-alert", 25.5},
                                                       {"g-approval", 45},
                                                       {"g-action", 50},
                                                       {"g-restored", 46.5},
                                                       {"g-recovered", 70.5}}) {
    std::string line = std::string("<line class=\"guide ") + m.guide + "\"";
    // Through the timeline and both series charts, at the same x.
    EXPECT_EQ(count(page, line), 3u) << m.guide;
    EXPECT_NEAR(attrAfter(page, line, "x1"), xAt(m.t, 0, 85), 0.1) << m.guide;
  }
  for (const char* label : {"g-inject\" x=\"[0-9.]+\" y=\"[0-9.]+\">injection<",
                            "g-alert\" x=\"[0-9.]+\" y=\"[0-9.]+\">first alert<",
                            "g-approval\" x=\"[0-9.]+\" y=\"[0-9.]+\">approval<",
                            "g-action\" x=\"[0-9.]+\" y=\"[0-9.]+\">action<",
                            "g-restored\" x=\"[0-9.]+\" y=\"[0-9.]+\">service restored<",
                            "g-recovered\" x=\"[0-9.]+\" y=\"[0-9.]+\">SLO recovery<"}) {
    EXPECT_TRUE(
        std::regex_search(page, std::regex(std::string("<text class=\"guide-label ") + label)))
        << label;
  }
  for (const char* label :
       {">MTTD 15.0 s<", ">MTTA 15.0 s<", ">MTTR 60.0 s<", ">time to restore 36.5 s<"}) {
    EXPECT_EQ(count(page, label), 1u) << label;
  }
  // The time to restore counts from the start of the inject step (+8); MTTA from the
  // proposal.
  EXPECT_NEAR(attrAfter(page, "<g class=\"figure\"><title>time to restore", "x1"), xAt(8, 0, 85),
              0.1);
  EXPECT_NEAR(attrAfter(page, "<g class=\"figure\"><title>MTTA", "x1"), xAt(30, 0, 85), 0.1);
  // The service impaired from +12 to +46.5, beside the fault from +10 to the revert at +80.
  EXPECT_NEAR(attrAfter(page, "<rect class=\"band b-impaired\"", "x"), xAt(12, 0, 85), 0.1);
  EXPECT_NEAR(attrAfter(page, "<rect class=\"band b-impaired\"", "width"), 840 * 34.5 / 85, 0.1);
  EXPECT_EQ(count(page, "class=\"band b-inject-window\""), 1u);
  // One lane per alert name: Lag's span closed at its resolved notice, its repeat marked,
  // Errors' open to the end.
  EXPECT_EQ(count(page, "<g class=\"alert-lane\">"), 2u);
  EXPECT_NE(page.find(">&lt;b&gt;Lag&lt;/b&gt;</text>"), std::string::npos);
  EXPECT_NEAR(attrAfter(page, "<rect class=\"alert-span\"", "width"), 840 * 35.0 / 85, 0.1);
  EXPECT_EQ(count(page, "<rect class=\"alert-span open\""), 1u);
  EXPECT_EQ(count(page, "<circle class=\"repeat\""), 1u);
  // The judge's checks every 30 s from the fault until it recovered at +70.
  EXPECT_EQ(count(page, "<line class=\"check\""), 2u);
  EXPECT_NEAR(attrAfter(page, "<line class=\"check\"", "x1"), xAt(40.5, 0, 85), 0.1);
  for (const char* tick : {"T+0 s<", "T+15 s<", "T+60 s<"}) {
    // Under the timeline and the last chart.
    EXPECT_EQ(count(page, std::string("<tspan class=\"rel\">") + tick), 2u) << tick;
  }
  EXPECT_EQ(page.find("<tspan class=\"rel\">T+75 s<"), std::string::npos);
  // The series: values on the y axis with their unit, the threshold and the worst value
  // labelled, so that 0.508 s reads apart from the 0.5 s threshold.
  for (const char* text : {">(s)<", ">(0/1)<", ">threshold 0.5 s<", ">peak 0.508 s at T+30 s<",
                           ">threshold 1<", ">lowest 0 at T+20 s<", ">0.6 s<", ">0.2 s<"}) {
    EXPECT_EQ(count(page, text), 1u) << text;
  }
}

TEST(RunReportRender, TimeAxisTicksAtNiceStepsFromTheInjection) {
  struct Case {
    double span;
    double step;
  };
  for (const Case& c : std::initializer_list<Case>{
           {5, 1}, {40, 5}, {85, 15}, {336, 60}, {1800, 300}, {7200, 900}, {86400, 10800}}) {
    EXPECT_EQ(report::niceTimeStep(c.span, 8), c.step) << c.span;
  }
  struct Text {
    double seconds;
    const char* text;
  };
  for (const Text& t : std::initializer_list<Text>{{0, "T+0 s"},
                                                   {-20, "T-20 s"},
                                                   {90, "T+90 s"},
                                                   {300, "T+5 min"},
                                                   {330, "T+330 s"},
                                                   {3600, "T+1 h"},
                                                   {5400, "T+1 h 30 min"}}) {
    EXPECT_EQ(report::relativeText(t.seconds), t.text);
  }
  // A 336 s span with its injection 100 s in: minute ticks from it, none at odd seconds.
  report::TimeScale scale{1000, 1336, 840, 1100};
  EXPECT_EQ(report::timeTicks(scale), (std::vector<double>{1040, 1100, 1160, 1220, 1280}));
}

TEST(RunReportRender, VerdictNotesReadAsALine) {
  struct Case {
    const char* notes;
    const char* shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(last_slo={"at":"2026-12-17T03:00:00Z","probe_min_3m":1,"p95_s":0.508,)"
            R"("p95_1m_s":0.2,"error_ratio":0.125,"probe_ok":true,"latency_ok":false,)"
            R"("latency_1m_ok":true,"errors_ok":false,"alerts_firing":["Lag","Errors"],)"
            R"("alerts_ok":false,"recovered":false} aborted;)",
            "not recovered at 2026-12-17 03:00:00 UTC; failed: p95 0.508 s, error ratio 0.125; "
            "alerts firing: Lag, Errors; aborted;"},
           {R"(last_slo={"at":"2026-12-17T03:00:00Z","probe_min_3m":1,"p95_s":0.1,)"
            R"("p95_1m_s":0.1,"error_ratio":0,"probe_ok":true,"latency_ok":true,)"
            R"("latency_1m_ok":true,"errors_ok":true,"alerts_ok":true,"recovered":true})",
            "recovered at 2026-12-17 03:00:00 UTC; all objectives met"},
           {R"(last_slo={"at":"2026-12-17T03:00:00Z","probe_min_3m":null,"p95_s":0.1,)"
            R"("p95_1m_s":0.1,"error_ratio":0,"probe_ok":false,"latency_ok":true,)"
            R"("latency_1m_ok":true,"errors_ok":true,"alerts_ok":true,"recovered":false,)"
            R"("missing_data":["probe"]})",
            "not recovered at 2026-12-17 03:00:00 UTC; failed: probe (no value); no data: probe"},
           {R"(last_slo={"at":"0001-01-01T00:00:00Z","probe_min_3m":null,"p95_s":null,)"
            R"("p95_1m_s":null,"error_ratio":null,"probe_ok":false,"latency_ok":false,)"
            R"("latency_1m_ok":false,"errors_ok":false,"alerts_ok":false,"recovered":false})"
            R"( aborted;)",
            "no check was made; aborted;"},
           // Objectives from a file, of which the scenario's recovery needed one.
           {R"(last_slo={"at":"2026-12-17T03:00:00Z","objectives":[{"name":"availability",)"
            R"("value":1,"pass":true},{"name":"p99","value":0.4,"pass":false},)"
            R"({"name":"queue","value":null,"pass":false}],"alerts_ok":true,"recovered":true,)"
            R"("recovery_needs":["availability"]})",
            "recovered at 2026-12-17 03:00:00 UTC; failed: p99 0.4, queue (no value); recovery "
            "needs only: availability"},
           {"injection failed: connection refused", "injection failed: connection refused"},
           {"last_slo={not json", "last_slo={not json"},
       }) {
    EXPECT_EQ(report::readableNotes(c.notes), c.shown);
  }
  // On the run's page the date is said once, in the header: the check's time alone, unless
  // it fell on another day.
  const char* notes = R"(last_slo={"at":"2026-12-17T03:00:00.123456789Z","recovered":true,)"
                      R"("probe_ok":true,"latency_ok":true,"latency_1m_ok":true,"errors_ok":true})";
  EXPECT_EQ(report::readableNotes(notes, *core::parseTime("2026-12-17T01:00:00Z")),
            "recovered at 03:00:00 UTC; all objectives met");
  EXPECT_EQ(report::readableNotes(notes, *core::parseTime("2026-12-16T23:00:00Z")),
            "recovered at 2026-12-17 03:00:00 UTC; all objectives met");
}

TEST(RunReportRender, ARunningRunShowsItsScenarioPhaseAndTimeLeft) {
  report::RunRows rows{runRow("run-a", "running"), {}, {}, {}};
  rows.events.rows.push_back(
      event("sc", 0, "note", "runner", R"({"phase":"baseline","seconds":60})"));
  RunReport r = report::assembleRunReport(rows);
  r.now = at(20);
  auto live = report::liveStateOf(r);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->scenario, "sc");
  EXPECT_EQ(live->phase, "baseline");
  EXPECT_EQ(live->left, std::chrono::seconds(40));

  rows.events.rows.push_back(event("sc", 60, "note", "runner", R"({"phase":"inject"})"));
  r = report::assembleRunReport(rows);
  r.now = at(120);
  std::string page = report::renderRunReport(r);
  EXPECT_NE(page.find("<div class=\"live\"><strong>Running.</strong> Scenario <a "
                      "href=\"#scenario-sc\">sc</a>, observing the fault for 60 s, at most 29 "
                      "min 00 s left."),
            std::string::npos);
  EXPECT_NE(page.find("href=\"/runs/run-a/report\""), std::string::npos);
  // The run's own observation limit, where it was recorded with the run.
  rows.run.observe_timeout_s = 900;
  r = report::assembleRunReport(rows);
  r.now = at(120);
  EXPECT_NE(report::renderRunReport(r).find("observing the fault for 60 s, at most 14 min 00 s "
                                            "left."),
            std::string::npos);

  // A finished run has no live view.
  rows.run.status = "finished";
  r = report::assembleRunReport(rows);
  r.now = at(120);
  EXPECT_EQ(report::renderRunReport(r).find("class=\"live\""), std::string::npos);
}

TEST(RunReportRender, AHundredThousandEventsMakeAPageOfBoundedSize) {
  report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
  addScenario(rows, "replica-pause", 0);
  // 100,000 more events between +10 and +80, each with a 200-byte payload, and 300
  // proposals naming scenarios the run never ran.
  const std::string filler(200, 'x');
  const char* kinds[] = {"diagnosis", "proposal", "misjudge"};
  for (int i = 0; i < 100000; ++i) {
    rows.events.rows.push_back(event("replica-pause", 10 + 70.0 * i / 100000, kinds[i % 3], "ai",
                                     R"({"text":")" + filler + "\"}"));
  }
  for (int i = 0; i < 300; ++i) {
    rows.events.rows.push_back(
        event("invented-" + std::to_string(i), 90, "proposal", "ai", R"({"action_id":"x"})"));
  }
  std::sort(rows.events.rows.begin(), rows.events.rows.end(),
            [](const store::EventRow& a, const store::EventRow& b) { return a.ts < b.ts; });
  RunReport r = report::assembleRunReport(std::move(rows));
  ASSERT_EQ(r.scenarios.size(), 1u);
  const ScenarioReport& s = r.scenarios[0];
  EXPECT_EQ(s.events.size(), 100006u);
  EXPECT_EQ(s.details.size(), report::kMaxDetails);
  EXPECT_EQ(r.not_run.size(), 300u);
  std::string page = report::renderRunReport(r);
  EXPECT_LT(page.size(), 1u << 20);
  // Marks stand for the events on the same pixels, with their number; none is lost.
  size_t drawn = 0;
  std::regex counted(" many\" data-n=\"([0-9]+)\">");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), counted);
       it != std::sregex_iterator(); ++it) {
    drawn += std::stoul((*it)[1]);
  }
  drawn += count(page, "<g class=\"ev ") - count(page, " many\" data-n=");
  EXPECT_EQ(drawn, 100006u);
  EXPECT_LE(count(page, "<g class=\"ev "), 6u * (840 / 4 + 2));
  EXPECT_NE(page.find("99806 more events are drawn above but not listed here"), std::string::npos);
  // The scenarios that did not run: listed by name, up to fifty, without sections.
  EXPECT_EQ(count(page, "<section class=\"scenario\""), 1u);
  EXPECT_NE(page.find("300 scenario names appear only in events"), std::string::npos);
  EXPECT_NE(page.find("<li>and 250 more</li>"), std::string::npos);
}

TEST(RunReportRender, ALongAlertNameIsCutInItsLaneWithTheWholeNameOnHover) {
  report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
  addScenario(rows, "replica-pause", 0);
  std::string name;
  for (int i = 0; i < 40; ++i) {
    name += "Lagé<";  // five characters, one of them two bytes long, and markup
  }
  rows.events.rows.push_back(event("replica-pause", 30, "alert", "grafana",
                                   R"({"alertname":")" + name + R"(","status":"firing"})"));
  std::string page = report::renderRunReport(report::assembleRunReport(std::move(rows)));
  std::string escaped;
  for (int i = 0; i < 40; ++i) {
    escaped += "Lagé&lt;";
  }
  // The label column widens to its widest (270 pixels), where the name is cut after 39
  // characters, whole in its title.
  std::string shown;
  for (int i = 0; i < 7; ++i) {
    shown += "Lagé&lt;";
  }
  EXPECT_NE(page.find(">" + shown + "Lagé&#8230;<title>" + escaped + "</title></text>"),
            std::string::npos);
  EXPECT_NEAR(attrAfter(page, "<line class=\"row\"", "x1"), 270, 0.1);
  EXPECT_EQ(page.find("<Lag"), std::string::npos);
}

TEST(RunReportRender, SamplesAreCutToTheSpanAndThinnedWithoutLosingAPeak) {
  // 200,000 samples, a tenth of them outside [1000, 2000], one peak and one gap inside.
  std::vector<metricsquery::Sample> samples;
  for (int i = 0; i < 200000; ++i) {
    double t = 950 + 1100.0 * i / 200000;
    samples.push_back({t, 0.1});
  }
  samples[100000].v = 9;
  samples[120000].v = std::numeric_limits<double>::quiet_NaN();
  auto fit = report::fitSamples(samples, 1000, 2000, 840);
  EXPECT_LE(fit.size(), 3u * 840);
  EXPECT_GE(fit.size(), 840u);
  EXPECT_TRUE(std::is_sorted(fit.begin(), fit.end(),
                             [](const auto& a, const auto& b) { return a.t < b.t; }));
  // Within the span, give or take a pixel's time.
  EXPECT_TRUE(std::all_of(fit.begin(), fit.end(), [](const auto& s) {
    return s.t >= 1000 - 1000.0 / 840 && s.t <= 2000 + 1000.0 / 840;
  }));
  EXPECT_EQ(std::count_if(fit.begin(), fit.end(), [](const auto& s) { return s.v == 9; }), 1);
  EXPECT_EQ(std::count_if(fit.begin(), fit.end(), [](const auto& s) { return std::isnan(s.v); }),
            1);
  // A short answer is only cut.
  EXPECT_EQ(report::fitSamples({{990, 1}, {1000, 2}, {2010, 3}}, 1000, 2000, 840).size(), 1u);
}

// The fake metrics store answers one sample per query: at the query's start, its value the
// length of the query, so every chart shows whether it got its own query's answer.
class SeriesLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    prom_.on("GET", "/api/v1/query_range",
             [this](const httplib::Request& req, httplib::Response& res) {
               {
                 std::unique_lock lock(mu_);
                 ++in_flight_;
                 max_in_flight_ = std::max(max_in_flight_, in_flight_);
                 cv_.notify_all();
                 // Holds each answer until wait_for_ queries have been in flight at once (at
                 // most ten seconds: a loader that queried one by one would get there too,
                 // late, and fail the test on max_in_flight_).
                 reached_ = reached_ || in_flight_ >= wait_for_;
                 cv_.wait_for(lock, 10s, [&] { return reached_; });
               }
               res.set_content(
                   fmt::format(R"({{"status":"success","data":{{"resultType":"matrix",)"
                               R"("result":[{{"metric":{{}},"values":[[{},"{}"]]}}]}}}})",
                               req.get_param_value("start"), req.get_param_value("query").size()),
                   "application/json");
               std::lock_guard lock(mu_);
               --in_flight_;
             });
  }

  // Three charted scenarios a minute apart and one known only from its verdict.
  static RunReport threeScenarios() {
    report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
    for (int i = 0; i < 3; ++i) {
      addScenario(rows, "sc-" + std::to_string(i), 100.0 * i);
    }
    store::Verdict v;
    v.scenario_id = "never-ran";
    rows.verdicts.rows.push_back(v);
    return report::assembleRunReport(std::move(rows));
  }

  void expectEveryChartHasItsOwnAnswer(const RunReport& r) {
    ASSERT_EQ(r.scenarios.size(), 4u);
    for (const ScenarioReport& s : r.scenarios) {
      SCOPED_TRACE(s.id);
      if (!s.charted) {
        EXPECT_TRUE(s.series.empty());
        continue;
      }
      ASSERT_EQ(s.series.size(), slos_.size());
      for (size_t i = 0; i < slos_.size(); ++i) {
        const report::SeriesChart& c = s.series[i];
        EXPECT_EQ(c.name, slos_[i].name);
        EXPECT_FALSE(c.error) << c.error.value_or("");
        ASSERT_EQ(c.samples.size(), 1u);
        EXPECT_NEAR(c.samples[0].t, epochSeconds(s.from), 0.002);
        EXPECT_EQ(c.samples[0].v, static_cast<double>(slos_[i].expr.size()));
      }
    }
  }

  const std::vector<report::SloSeries> slos_ = {{"probe", "probe_success", 1},
                                                {"errors", "sum(rate(errors[5m]))", 0.01}};
  fakes::FakeHttpServer prom_;
  metricsquery::PromRangeQuery series_{testrt::httpClient(), prom_.baseURL()};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;      // guarded by mu_
  size_t max_in_flight_ = 0;  // guarded by mu_
  size_t wait_for_ = 0;       // guarded by mu_
  bool reached_ = false;      // guarded by mu_: wait_for_ queries were in flight at once
};

TEST_F(SeriesLoad, QueriesOfAPageRunAtTheSameTimeAtMostFourAtOnce) {
  {
    std::lock_guard lock(mu_);
    wait_for_ = report::kMaxConcurrentQueries;
  }
  core::TaskPool pool;
  RunReport r = threeScenarios();
  auto ctx = testrt::shared().timeout(60s);
  report::loadSeries(ctx, series_, slos_, r, pool);
  expectEveryChartHasItsOwnAnswer(r);
  EXPECT_EQ(prom_.requests().size(), 3u * 2u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(max_in_flight_, report::kMaxConcurrentQueries);
}

TEST_F(SeriesLoad, OnlyScenariosThatRanAreQueried) {
  // 300 proposals name scenarios of a finished run that it never ran.
  report::RunRows rows{runRow("run-a", "finished"), {}, {}, {}};
  addScenario(rows, "sc-0", 0);
  for (int i = 0; i < 300; ++i) {
    rows.events.rows.push_back(
        event("invented-" + std::to_string(i), 50, "proposal", "ai", R"({"action_id":"x"})"));
  }
  RunReport r = report::assembleRunReport(std::move(rows));
  core::TaskPool pool;
  report::loadSeries(testrt::shared().timeout(60s), series_, slos_, r, pool);
  EXPECT_EQ(prom_.requests().size(), slos_.size());
  ASSERT_EQ(r.scenarios.size(), 1u);
  EXPECT_EQ(r.scenarios[0].series.size(), slos_.size());
}

TEST_F(SeriesLoad, AFullPoolLeavesTheQueriesToTheCaller) {
  // The pool's only thread is busy until the page is loaded.
  core::TaskPool pool(std::chrono::seconds(30), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  pool.submit([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  RunReport r = threeScenarios();
  report::loadSeries(testrt::shared().timeout(60s), series_, slos_, r, pool);
  expectEveryChartHasItsOwnAnswer(r);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(max_in_flight_, 1u);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
