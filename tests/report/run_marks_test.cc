// What the run page marks and says, drawn from the in-memory demo run (report/demo_run.h), no
// database: only actions carried out are marked, the platform's observe records as what they
// are; worst points in red only where they fail, spans without data, the threshold's label
// clear of the lines; alerts the verdict ignored with their real start and the reason; firing
// and resolved notices apart and alert names whole; times to the second with the exact one on
// hover; events summarised by kind with the whole payload on demand; the expected layer beside
// the measured one; the fault's band with the remedy on it.
#include "report/charts.h"
#include "report/demo_run.h"
#include "report/page_text.h"
#include "report/run_page.h"
#include "report/run_report.h"
#include "report/run_timeline.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using reporttest::count;
using reporttest::demoAt;
using reporttest::has;

// The section of a scenario on the page.
std::string section(const std::string& page, const std::string& id) {
  size_t from = page.find("<section class=\"scenario\" id=\"scenario-" + id + "\"");
  if (from == std::string::npos) {
    ADD_FAILURE() << "no section " << id;
    return "";
  }
  return page.substr(from, page.find("</section>", from) - from);
}

// The number value of attribute attr of the first element whose text starts with prefix.
double attrAfter(const std::string& text, const std::string& prefix, const std::string& attr) {
  size_t pos = text.find(prefix);
  std::smatch m;
  std::string rest = pos == std::string::npos ? "" : text.substr(pos, 600);
  if (!std::regex_search(rest, m, std::regex(" " + attr + "=\"([-0-9.]+)\""))) {
    ADD_FAILURE() << "no " << attr << " after " << prefix;
    return -1;
  }
  return std::stod(m[1]);
}

// The page's text as a reader sees it before opening anything: no markup, no hover titles,
// no payloads.
std::string visibleText(const std::string& page) {
  std::string text = std::regex_replace(page, std::regex("<title>[^<]*</title>"), "");
  text = std::regex_replace(text, std::regex("<pre>[^<]*</pre>"), "");
  text = std::regex_replace(text, std::regex("<style>[^<]*</style>"), "");
  return std::regex_replace(text, std::regex("<[^>]*>"), " ");
}

class RunPageMarks : public ::testing::Test {
 protected:
  report::RunReport report_ = reporttest::demoRunReport();
  std::string page_ = report::renderRunReport(report_);
  std::string latency_ = section(page_, "lab-demo-latency");
  std::string replica_ = section(page_, "lab-replica-replay-pause");
};

TEST_F(RunPageMarks, OnlyActionsCarriedOutAreMarkedWithTheRemedyOnTheFaultBand) {
  // The self-clearing scenario: the platform's record at T+27 s is no action, and is shown on
  // a row of its own.
  EXPECT_FALSE(has(latency_, "g-action"));
  EXPECT_FALSE(has(latency_, "class=\"remedy\""));
  EXPECT_EQ(count(latency_, "<g class=\"ev k-observe v-observe a-platform\">"), 1u);
  EXPECT_FALSE(has(latency_, "k-action"));
  EXPECT_TRUE(has(latency_, ">fault live until reverted<"));
  // The remedied one: the action's line through the timeline and the three charts, at its
  // time, and on the fault's band that stays live until the revert.
  EXPECT_EQ(count(replica_, "<line class=\"guide g-action\""), 4u);
  EXPECT_EQ(count(replica_, "<g class=\"ev k-action v-done a-ai-approved\">"), 1u);
  EXPECT_TRUE(has(replica_,
                  "<g class=\"remedy\"><title>remedy: db.replay_resume by ai-approved "
                  "at 03:41:23 T+23 s</title>"));
  EXPECT_TRUE(has(replica_, ">fault live until reverted<"));
  const report::TimeScale scale = report::scenarioScale(report_.scenarios[1]);
  const double action_x =
      scale.x(std::chrono::duration<double>(demoAt(483).time_since_epoch()).count());
  EXPECT_NEAR(attrAfter(replica_, "<line class=\"guide g-action\"", "x1"), action_x, 0.1);
  EXPECT_NEAR(attrAfter(replica_, "<g class=\"remedy\">", "x"), action_x - 1.5, 0.1);

  // Which action records make the action's line, and how each is drawn.
  struct Case {
    const char* name;
    const char* actor;
    const char* payload;
    const char* mark;
    const char* action;  // the remedy's text, "" for none
  };
  constexpr Case kCases[] = {
      {"observe", "platform", R"({"action_id":"observe"})", "k-observe v-observe", ""},
      {"runbook action handed on by the platform", "platform",
       R"({"action_id":"k8s.rollout_restart"})", "k-observe v-observe", ""},
      {"recorded only", "human", R"({"action_id":"db.note","recorded_only":true})",
       "k-action v-recorded", ""},
      {"failed", "runbook", R"({"action_id":"k8s.rollout_restart","error":"timeout"})",
       "k-action v-failed", "k8s.rollout_restart by runbook, failed"},
      {"human", "human", R"({"action_id":"db.replay_resume","error":""})", "k-action v-done",
       "db.replay_resume by human"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    report::RunRows rows = reporttest::demoRunRows();
    std::erase_if(rows.events.rows, [](const store::EventRow& e) {
      return e.kind == "action" || e.scenario_id != "lab-demo-latency";
    });
    store::EventRow e = rows.events.rows[2];
    e.ts = demoAt(90);
    e.kind = "action";
    e.actor = c.actor;
    e.payload = c.payload;
    rows.events.rows.push_back(e);
    std::sort(rows.events.rows.begin(), rows.events.rows.end(),
              [](const store::EventRow& a, const store::EventRow& b) { return a.ts < b.ts; });
    report::RunReport r = report::assembleRunReport(std::move(rows));
    EXPECT_EQ(r.scenarios[0].phases.action, c.action);
    std::string page = report::renderRunReport(r);
    EXPECT_EQ(count(page, std::string("<g class=\"ev ") + c.mark), 1u);
    EXPECT_EQ(count(page, "<line class=\"guide g-action\""), *c.action == '\0' ? 0u : 1u);
  }
}

TEST_F(RunPageMarks, WorstPointsAreRedOnlyWhereTheyFailAndSpansWithoutDataAreShown) {
  // p95 stays far below its threshold: a neutral note; the error ratio fails: in red.
  EXPECT_EQ(count(latency_, "<circle class=\"worst\""), 1u);
  EXPECT_TRUE(has(latency_, ">highest 0.0047 s at T+5 s: within the threshold<"));
  EXPECT_TRUE(has(latency_, ">lowest 1 at T-60 s: within the threshold<"));
  EXPECT_TRUE(has(latency_, "<text class=\"worst\""));
  EXPECT_TRUE(has(latency_, ">peak 0.0205 at T+85 s<"));
  EXPECT_FALSE(has(latency_, ">peak 0.0047"));
  // The error ratio has no series before the first 5xx at T+15 s: that span says "no data",
  // and no line runs across it.
  const report::TimeScale scale = report::scenarioScale(report_.scenarios[0]);
  const double at15 = scale.x(std::chrono::duration<double>(demoAt(75).time_since_epoch()).count());
  EXPECT_EQ(count(latency_, "<g class=\"no-data\">"), 1u);
  EXPECT_NEAR(attrAfter(latency_, "<g class=\"no-data\">", "x"), scale.left, 0.1);
  EXPECT_NEAR(attrAfter(latency_, "<g class=\"no-data\">", "width"), at15 - scale.left, 0.1);
  // The threshold's label above the plot (which starts at y = 24), clear of every line; the
  // probe's line at 1 below the plot's top edge, where the threshold's line cannot hide it.
  const std::regex above("<text class=\"threshold\" x=\"[0-9.]+\" y=\"20.0\"");
  EXPECT_EQ(count(page_, "<text class=\"threshold\""), 6u);
  EXPECT_EQ(std::distance(std::sregex_iterator(page_.begin(), page_.end(), above),
                          std::sregex_iterator()),
            6);
  EXPECT_TRUE(
      std::regex_search(latency_, std::regex("<polyline class=\"line\" points=\"[0-9.]+,34.4 ")));

  // Gaps and NaN samples on a chart of [0, 100] every 10 s: the spans without data, and the
  // line in that many pieces.
  struct Case {
    const char* name;
    std::vector<double> missing;  // sample times left out
    std::vector<double> nan;      // sample times with NaN
    size_t no_data;
    size_t pieces;
  };
  const Case kCases[] = {
      {"all there", {}, {}, 0, 1},
      {"a gap inside", {40, 50}, {}, 1, 2},
      {"missing at both ends", {0, 10, 20, 90, 100}, {}, 2, 1},
      {"one sample missing", {50}, {}, 1, 2},
      {"NaN inside", {}, {50, 60}, 1, 2},
      {"one NaN inside", {}, {50}, 1, 2},
      {"NaN at both ends", {}, {0, 100}, 2, 1},
      {"all NaN", {}, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    report::SeriesChart chart{"errors", "expr", 0.5, {}, std::nullopt, 10};
    for (double t = 0; t <= 100; t += 10) {
      if (std::find(c.missing.begin(), c.missing.end(), t) != c.missing.end()) {
        continue;
      }
      bool nan = std::find(c.nan.begin(), c.nan.end(), t) != c.nan.end();
      chart.samples.push_back({t, nan ? std::numeric_limits<double>::quiet_NaN() : 0.1});
    }
    std::string svg = report::seriesSVG(report::TimeScale{0, 100, 840, std::nullopt}, chart);
    EXPECT_EQ(count(svg, "<g class=\"no-data\">"), c.no_data);
    EXPECT_EQ(count(svg, "<polyline class=\"line\""), c.pieces);
  }
}

// An objective from a file says its unit and which side fails; the chart follows it, not
// the name.
TEST(SeriesChartSides, AFileObjectiveChartsItsOwnUnitAndFailingSide) {
  report::SeriesChart chart{"success_ratio",         "expr",       0.99,
                            {{0, 0.995}, {10, 0.9}}, std::nullopt, 10};
  const report::TimeScale scale{0, 10, 840, std::nullopt};
  EXPECT_TRUE(has(report::seriesSVG(scale, chart), "above the threshold fail the objective"));
  chart.low_fails = true;
  chart.unit = "ratio";
  std::string svg = report::seriesSVG(scale, chart);
  EXPECT_TRUE(has(svg, "below the threshold fail the objective"));
  EXPECT_TRUE(has(svg, "lowest 0.9"));
  EXPECT_TRUE(has(svg, ">(ratio)</text>"));
}

TEST_F(RunPageMarks, AlertsTheVerdictIgnoredShowTheirRealStartAndWhy) {
  // PostgresReplicationLagHigh began ten minutes before the fault, was sent at T+5 s: grey,
  // led in from beyond the chart's left edge, with the reason; its repeat marked as one.
  EXPECT_EQ(count(latency_, "<rect class=\"alert-span not-counted\""), 1u);
  EXPECT_TRUE(has(latency_, "<text class=\"not-counted\" x=\""));
  EXPECT_TRUE(has(latency_, ">not counted: began before the fault</text>"));
  EXPECT_TRUE(has(latency_,
                  "<g class=\"alert-lead\"><title>began 03:24:20 (T-10 min), first "
                  "notice 03:34:25</title>"));
  EXPECT_EQ(count(latency_, "<circle class=\"repeat\""), 1u);
  EXPECT_EQ(count(latency_, "<g class=\"ev k-alert v-repeat a-grafana\">"), 1u);
  // HighLatencyP95 began 5 s before its notice, with the fault: counted, led in.
  EXPECT_EQ(count(latency_, "<g class=\"alert-lead\">"), 2u);
  EXPECT_TRUE(has(latency_,
                  "<g class=\"alert-lead\"><title>began 03:34:30 (T+10 s), first "
                  "notice 03:34:35</title>"));

  // As the verdict counts: from its first notice after the fault, begun at most 30 s before.
  struct Case {
    const char* name;
    double notice;
    std::optional<double> starts;
    bool counted;
  };
  const Case kCases[] = {
      {"began with the fault", 75, 70, true},     {"began within the clocks' slack", 75, 35, true},
      {"began long before", 65, -540, false},     {"no start given", 75, std::nullopt, true},
      {"notice before the fault", 55, 50, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<core::Time> starts;
    if (c.starts) {
      starts = demoAt(*c.starts);
    }
    EXPECT_EQ(report::alertCounted(demoAt(c.notice), starts, demoAt(60)), c.counted);
  }
}

TEST_F(RunPageMarks, FiringAndResolvedMarksDifferAndAlertNamesFit) {
  EXPECT_EQ(count(latency_, "<g class=\"ev k-alert v-firing a-grafana\">"), 2u);
  EXPECT_EQ(count(latency_, "<g class=\"ev k-alert v-resolved a-grafana\">"), 2u);
  // Firing points up, resolved down.
  EXPECT_TRUE(std::regex_search(
      latency_,
      std::regex(
          "v-firing a-grafana\"><title>[^<]*</title><path d=\"M[0-9.]+ [0-9.]+l6 10h-12z\"")));
  EXPECT_TRUE(std::regex_search(
      latency_,
      std::regex(
          "v-resolved a-grafana\"><title>[^<]*</title><path d=\"M[0-9.]+ [0-9.]+l6 -10h-12z\"")));
  // The label column fits the longest name, whole; the plot gives up that room.
  EXPECT_TRUE(has(latency_, ">PostgresReplicationLagHigh</text>"));
  const double left = report::labelColumnWidth(std::string("PostgresReplicationLagHigh").size());
  EXPECT_GT(left, 110 + 6.5 * 10);
  EXPECT_NEAR(attrAfter(latency_, "<line class=\"row\"", "x1"), left, 0.1);
  EXPECT_NEAR(attrAfter(latency_, "<svg", "width"), 110 + 840 + 20, 0.1);
}

TEST_F(RunPageMarks, TimesReadToTheSecondWithTheExactOneOnHover) {
  EXPECT_TRUE(has(page_,
                  "<dt>started</dt><dd><time datetime=\"2026-12-17T03:33:20Z\" "
                  "title=\"2026-12-17T03:33:20Z\">2026-12-17 03:33:20 UTC</time></dd>"));
  EXPECT_TRUE(has(page_,
                  "<dt>finished</dt><dd><time datetime=\"2026-12-17T03:46:00Z\" "
                  "title=\"2026-12-17T03:46:00Z\">03:46:00</time> UTC</dd>"));
  EXPECT_TRUE(has(latency_,
                  "inject step: started <time datetime=\"2026-12-17T03:34:18.4Z\" "
                  "title=\"2026-12-17T03:34:18.4Z\">03:34:18</time>, returned "));
  EXPECT_TRUE(has(page_, ">last check: recovered at 03:36:20 UTC; all objectives met</td>"));
  // What a reader sees holds no RFC 3339 time, and the date once.
  const std::string text = visibleText(page_);
  EXPECT_FALSE(std::regex_search(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:")));
  EXPECT_EQ(count(text, "2026-12-17"), 1u);
}

TEST_F(RunPageMarks, EventsAreSummarisedByKindWithTheWholePayloadOnDemand) {
  for (const char* summary :
       {"<summary>PostgresReplicationLagHigh, firing, started 03:24:20, not counted: began before "
        "the fault</summary>",
        "<summary>PostgresReplicationLagHigh, firing, started 03:24:20, repeated notice</summary>",
        "<summary>PostgresReplicationLagHigh, resolved, started 03:24:20</summary>",
        "<summary>observe, not an action: the platform owns the recovery, for alert "
        "HighLatencyP95</summary>"}) {
    EXPECT_EQ(count(latency_, summary), 1u) << summary;
  }
  for (const char* summary :
       {"<summary>label replication_replay_paused, confidence 0.82, proposed action "
        "db.replay_resume, for alert ReplicaReplayPaused</summary>",
        "<summary>db.replay_resume, on instance 127.0.0.4:5432, carried out</summary>",
        "<summary>ReplicaReplayPaused, resolved, started 03:41:08</summary>"}) {
    EXPECT_EQ(count(replica_, summary), 1u) << summary;
  }
  // The whole payload, indented, behind its summary: nothing cut.
  EXPECT_TRUE(has(latency_, "limit of the lab&#39;s objective&quot;"));
  EXPECT_TRUE(std::regex_search(
      latency_, std::regex("resolved, started 03:24:20</summary><pre>\\{\n  &quot;alertname&quot;: "
                           "&quot;PostgresReplicationLagHigh&quot;,[^<]*&quot;status&quot;: "
                           "&quot;resolved&quot;\n\\}\n</pre>")));
  EXPECT_FALSE(has(page_, "(truncated)"));

  // Payloads past the page's budget are left to the run's record, said so.
  report::RunRows rows = reporttest::demoRunRows();
  const std::string big = R"({"text":")" + std::string(size_t{20} * 1024, 'x') + "\"}";
  for (int i = 0; i < 200; ++i) {
    store::EventRow e = rows.events.rows[2];
    e.ts = demoAt(100 + i * 0.1);
    e.kind = "misjudge";
    e.payload = big;
    rows.events.rows.push_back(e);
  }
  std::sort(rows.events.rows.begin(), rows.events.rows.end(),
            [](const store::EventRow& a, const store::EventRow& b) { return a.ts < b.ts; });
  std::string page = report::renderRunReport(report::assembleRunReport(std::move(rows)));
  // Each kept at its first 16 KiB, as many as 2 MiB hold; every listed event (the first 200 of
  // the latency scenario, the 10 of the other) has its payload or the note.
  const size_t cut = count(page, "xxx...(truncated)</pre>");
  const size_t dropped = count(page, "The page keeps no more payloads");
  EXPECT_GT(cut, 100u);
  EXPECT_LE(cut * (report::kMaxDetailPayload + 14), report::kDetailPayloadBudget);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(count(page, "<pre>") + dropped, report::kMaxDetails + 10);
}

TEST_F(RunPageMarks, TheExpectedLayerStandsBesideTheMeasuredOne) {
  EXPECT_TRUE(has(page_, "<th title=\"the layer the scenario expects to own the outcome"));
  EXPECT_TRUE(has(page_,
                  "lab-demo-latency</td><td class=\"yes\">yes</td><td class=\"num\">1</td>"
                  "<td class=\"num\">1</td>"));
  EXPECT_TRUE(has(page_,
                  "lab-replica-replay-pause</td><td class=\"yes\">yes</td><td "
                  "class=\"num\">2</td><td class=\"num\">2</td>"));
  report_.expected_layers["lab-demo-latency"] = 2;
  report_.expected_layers.erase("lab-replica-replay-pause");
  std::string page = report::renderRunReport(report_);
  EXPECT_TRUE(has(page,
                  "lab-demo-latency</td><td class=\"yes\">yes</td><td class=\"num\">2</td>"
                  "<td class=\"num differs\" title=\"expected layer 2, measured 1\">1 "
                  "&#8800;</td>"));
  EXPECT_TRUE(has(page,
                  "lab-replica-replay-pause</td><td class=\"yes\">yes</td><td "
                  "class=\"num\">-</td><td class=\"num\">2</td>"));
}

}  // namespace
