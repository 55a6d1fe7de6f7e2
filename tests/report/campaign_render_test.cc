// The campaign page drawn from in-memory data, no database: how a scenario ended (aborted
// apart from failed), the rows by scenario and model, the differences between models, the
// dot plots' axes and hover titles, a 200-character label, runs left out; and the turns that
// keep report pages to a few at a time.
#include "core/context.h"
#include "fakes/wait.h"
#include "report/campaign_report.h"
#include "report/page_text.h"
#include "report/report_handlers.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using report::CampaignRun;
using report::Outcome;

using reporttest::count;
using reporttest::has;

store::RunRow runRow(const std::string& id, const std::string& status, const std::string& model) {
  store::RunRow r;
  r.run_id = id;
  r.campaign = "camp";
  r.status = status;
  r.model = model;
  return r;
}

store::Verdict verdict(const std::string& scenario, bool recovered, std::optional<double> mttd,
                       int64_t layer = 1) {
  store::Verdict v;
  v.scenario_id = scenario;
  v.recovered = recovered;
  v.mttd_s = mttd;
  if (recovered) {
    v.mttr_s = 30;
  }
  v.layer_actual = layer;
  v.notes = "last_slo={}";
  return v;
}

// The cells of a table row from its first key cell on.
std::string row(const std::vector<std::string>& keys, const std::vector<std::string>& nums) {
  std::string out;
  for (const std::string& k : keys) {
    out += "<td class=\"key\">" + k + "</td>";
  }
  for (const std::string& n : nums) {
    out += "<td class=\"num\">" + n + "</td>";
  }
  return out;
}

TEST(CampaignOutcome, AnAbortedScenarioIsNeitherRecoveredNorFailed) {
  struct Case {
    const char* run_status;
    bool recovered;
    const char* notes;
    Outcome want;
  };
  const Case cases[] = {
      {"finished", true, "last_slo={}", Outcome::kRecovered},
      {"finished", false, "last_slo={}", Outcome::kNotRecovered},
      {"running", false, "last_slo={}", Outcome::kNotRecovered},
      // Cut short during its observation: the runner's mark, whatever the run's status.
      {"aborted", false, "last_slo={} aborted;", Outcome::kAborted},
      {"finished", false, "last_slo={} aborted;", Outcome::kAborted},
      // Not recovered in a run that ended aborted: its window may not have run out.
      {"aborted", false, "last_slo={}", Outcome::kAborted},
      // A recovery before the abort stands.
      {"aborted", true, "last_slo={}", Outcome::kRecovered},
  };
  for (const Case& c : cases) {
    store::Verdict v = verdict("latency", c.recovered, std::nullopt);
    v.notes = c.notes;
    EXPECT_EQ(report::outcomeOf(runRow("run-1", c.run_status, "m"), v), c.want)
        << c.run_status << " " << c.recovered << " " << c.notes;
  }
}

TEST(CampaignRender, AnAbortedRunCountsApartAndAddsNoFigures) {
  store::Verdict cut = verdict("latency", false, 99);
  cut.notes += " aborted;";
  cut.misjudge_count = 4;
  std::vector<CampaignRun> runs = {
      {runRow("run-1", "finished", "model-a"),
       {verdict("latency", true, 10), verdict("latency", true, 20)}},
      {runRow("run-2", "aborted", "model-a"), {verdict("latency", true, 30), cut}},
      {runRow("run-3", "aborted", "model-a"), {verdict("latency", false, 50)}},
  };
  std::string page = report::renderCampaignReport("camp", runs);
  EXPECT_FALSE(has(page, "67%")) << "an aborted scenario counted as a failed recovery";
  // runs, recovered, not recovered, aborted, rate, then MTTD without 99 and 50.
  EXPECT_TRUE(has(
      page, row({"latency", "model-a"}, {"-", "3", "3", "0", "2", "100% (3/3)",
                                         "20.0 <span class=\"note\">(10.0&ndash;30.0)</span>"})))
      << page;
  EXPECT_TRUE(has(page, row({"model-a"}, {"3", "3", "0", "2", "100% (3/3)"})));
  // The runs: run-2 recovered once and was cut once; its misjudgements and MTTD are not counted.
  EXPECT_TRUE(
      has(page, "run-2</a></td>" + row({"model-a", "aborted"}, {"1", "0", "1", "100% (1/1)"})));
  EXPECT_TRUE(has(page, "run-3</a></td>" + row({"model-a", "aborted"}, {"0", "0", "1", "-"})));
  EXPECT_FALSE(has(page, "<td class=\"num\">4</td></tr>"));
  EXPECT_FALSE(has(page, ": 99 s</title>"));
  // The MTTD and MTTR dots of the three recovered scenarios.
  EXPECT_EQ(count(page, "<circle class=\"dot\""), 3u + 3u);
  // What each figure measures is said on the page.
  for (const char* meaning : {"seconds from the injection to the first firing alert",
                              "neither recovered nor failed", "1 the platform alone"}) {
    EXPECT_TRUE(has(page, meaning)) << meaning;
  }
}

TEST(CampaignRender, ShadowRunsOfAModelStandApartFromItsLiveRuns) {
  store::RunRow shadow = runRow("run-2", "finished", "model-a");
  shadow.shadow = true;
  std::vector<CampaignRun> runs = {
      {runRow("run-1", "finished", "model-a"), {verdict("latency", true, 10)}},
      {shadow, {verdict("latency", false, 20), verdict("latency", true, 30)}},
  };
  std::string page = report::renderCampaignReport("camp", runs);
  // Runs, recovered, not recovered, aborted, rate: by model and mode.
  EXPECT_TRUE(has(page, row({"model-a"}, {"1", "1", "0", "0", "100% (1/1)"}))) << page;
  EXPECT_TRUE(has(page, row({"model-a (shadow)"}, {"1", "1", "1", "0", "50% (1/2)"}))) << page;
}

TEST(CampaignRender, RowsByScenarioAndModelWithTheModelsCompared) {
  auto layered = [](const std::string& scenario, bool recovered, double mttd, int64_t layer) {
    store::Verdict v = verdict(scenario, recovered, mttd, layer);
    v.diagnosis_score = recovered ? 1.0 : 0.0;
    return v;
  };
  std::vector<CampaignRun> runs = {
      {runRow("run-a1", "finished", "model-a"),
       {layered("latency", true, 40, 2), layered("replica-pause", true, 5, 1)}},
      {runRow("run-a2", "finished", "model-a"),
       {layered("latency", false, 60, 3), layered("replica-pause", true, 7, 1)}},
      {runRow("run-b1", "finished", "model-b"), {layered("latency", true, 15, 2)}},
      {runRow("run-b2", "finished", "model-b"), {layered("latency", true, 25, 2)}},
  };
  // latency expects layer 2; replica-pause is not among the scenarios loaded.
  std::string page = report::renderCampaignReport("camp", runs, 0, {{"latency", 2}});
  EXPECT_TRUE(has(page, "4 runs, 2 models, 2 scenarios."));
  // Not pooled: each scenario under each model has its own row and medians, beside the
  // scenario's expected layer.
  EXPECT_TRUE(has(
      page, row({"latency", "model-a"}, {"2", "2", "1", "1", "0", "50% (1/2)",
                                         "50.0 <span class=\"note\">(40.0&ndash;60.0)</span>"})));
  EXPECT_TRUE(has(
      page, row({"latency", "model-b"}, {"2", "2", "2", "0", "0", "100% (2/2)",
                                         "20.0 <span class=\"note\">(15.0&ndash;25.0)</span>"})));
  EXPECT_TRUE(has(page, row({"replica-pause", "model-a"},
                            {"-", "2", "2", "0", "0", "100% (2/2)",
                             "6.0 <span class=\"note\">(5.0&ndash;7.0)</span>"})));
  // Layers over every finished scenario, the one that did not recover included.
  EXPECT_TRUE(has(page, "<td class=\"num\">0 / 1 / 1</td>"));
  EXPECT_TRUE(has(page, "<td class=\"num\">2 / 1 / 1</td>"));  // model-a pooled
  // How many ended at the expected layer: latency under model-a once in two (marked), under
  // model-b both times; replica-pause has no expected layer to be measured against.
  EXPECT_TRUE(has(page, "<td class=\"num\">0 / 1 / 1</td><td class=\"num differs\">1/2</td>"));
  EXPECT_TRUE(has(page, "<td class=\"num\">0 / 2 / 0</td><td class=\"num\">2/2</td>"));
  EXPECT_TRUE(has(page, "<td class=\"num\">2 / 0 / 0</td><td class=\"num\">-</td>"));

  // latency under both models: B − A of the rate, MTTD, MTTR and score; replica-pause ran
  // under one model only and has no comparison.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      page, m,
      std::regex("<tr><td class=\"key\">latency</td><td class=\"key\">model-a</td><td "
                 "class=\"key\">model-b</td><td class=\"num\">2 / 2</td>(.*?)</tr>")));
  std::string cells = m[1];
  EXPECT_TRUE(has(cells, "+50 pp <span class=\"better\">B better</span>")) << cells;
  EXPECT_TRUE(has(cells, "-30.0 <span class=\"better\">B better</span>")) << cells;  // MTTD
  EXPECT_TRUE(has(cells, "+0.0 <span class=\"better\">same</span>")) << cells;       // MTTR 30, 30
  EXPECT_TRUE(has(cells, "title=\"median A 50.0, B 20.0 (of 2 and 2 values)\"")) << cells;
  EXPECT_EQ(count(page,
                  "<td class=\"key\">replica-pause</td><td class=\"key\">model-a</td><td "
                  "class=\"key\">model-b"),
            0u);

  // A higher score is better: model-b's 1 against model-a's median 0.5.
  EXPECT_TRUE(has(cells, "+0.5 <span class=\"better\">B better</span>")) << cells;
}

TEST(CampaignRender, AFigureOfOneValueHasNoRangeAndRunLinksStayOnOneLine) {
  std::vector<CampaignRun> runs = {
      {runRow("run-20261218-043008-659cedc4", "finished", "model-a"),
       {verdict("latency", true, 27.3), verdict("replica-pause", true, 8)}},
      {runRow("run-20261218-050000-0000aaaa", "finished", "model-a"),
       {verdict("replica-pause", true, 8), verdict("checkout", true, 12)}},
  };
  std::string page = report::renderCampaignReport("camp", runs);
  // One run, or runs that all gave the same: the value alone.
  EXPECT_TRUE(
      has(page, row({"latency", "model-a"}, {"-", "1", "1", "0", "0", "100% (1/1)", "27.3"})));
  EXPECT_TRUE(
      has(page, row({"replica-pause", "model-a"}, {"-", "2", "2", "0", "0", "100% (2/2)", "8.0"})));
  EXPECT_FALSE(has(page, "(27.3&ndash;27.3)"));
  EXPECT_FALSE(has(page, "(8.0&ndash;8.0)"));
  // Pooled over scenarios the range stays, and the head says what pooling mixes.
  EXPECT_TRUE(has(page, row({"model-a"}, {"2", "4", "0", "0", "100% (4/4)",
                                          "10.0 <span class=\"note\">(8.0&ndash;27.3)</span>"})));
  EXPECT_TRUE(has(page,
                  "<h2>By model, all scenarios together: medians across different "
                  "faults</h2>"));
  // The run's link in a cell that does not wrap.
  EXPECT_TRUE(has(page,
                  "<td class=\"key run\"><a href=\"/runs/run-20261218-043008-659cedc4/"
                  "report\">run-20261218-043008-659cedc4</a></td>"));
  EXPECT_TRUE(has(page, "td.key.run{white-space:nowrap;max-width:none}"));
}

TEST(CampaignRender, DotPlotsLabelTheirAxesAndNameEachDotsRun) {
  std::vector<CampaignRun> runs = {
      {runRow("run-1", "finished", "model-a"), {verdict("latency", true, 12)}},
      {runRow("run-2", "finished", "model-a"), {verdict("latency", true, 37.5)}},
  };
  std::string page = report::renderCampaignReport("camp", runs);
  // MTTD: round ticks from 0 past the largest value, and the axis says what it shows.
  size_t plot = page.find("<h3>MTTD: time to detect</h3>");
  ASSERT_NE(plot, std::string::npos);
  std::string svg = page.substr(plot, page.find("</svg>", plot) - plot);
  std::vector<std::string> ticks;
  std::regex tick("<text class=\"tick\"[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator();
       ++it) {
    ticks.push_back((*it)[1]);
  }
  EXPECT_EQ(ticks, (std::vector<std::string>{"0", "10", "20", "30", "40"}));
  EXPECT_TRUE(has(svg, ">MTTD: time to detect, seconds</text>"));
  EXPECT_TRUE(has(svg, "<title>run-1 · latency · model-a: 12 s</title>"));
  EXPECT_TRUE(has(svg, "<title>run-2 · latency · model-a: 37.5 s</title>"));
  EXPECT_TRUE(has(svg, "<title>median 24.75 s of 2</title>"));
  // The score's axis spans 0 to 1 even without values, and says so.
  size_t score = page.find("<h3>diagnosis score</h3>");
  ASSERT_NE(score, std::string::npos);
  std::string score_svg = page.substr(score, page.find("</svg>", score) - score);
  EXPECT_TRUE(has(score_svg, ">0.0</text>"));
  EXPECT_TRUE(has(score_svg, ">1.0</text>"));
  EXPECT_TRUE(has(score_svg, ">no values</text>"));
}

TEST(CampaignRender, A200CharacterLabelStaysInItsColumn) {
  // 200 characters, some of them two bytes long, and markup.
  std::string model = "<i>";
  for (int i = 0; i < 28; ++i) {
    model += "modèle-";
  }
  model += "x";
  ASSERT_EQ(model.size() - 28, 200u);
  std::vector<CampaignRun> runs = {
      {runRow("run-1", "finished", model), {verdict("latency", true, 12)}},
  };
  std::string page = report::renderCampaignReport("camp", runs);
  EXPECT_EQ(page.find("<i>"), std::string::npos);

  // Every plot's labels are cut after 40 characters (between characters), whole on hover,
  // and clipped to their column, left of where the values and "no values" start.
  std::regex label(
      "<g clip-path=\"url\\(#labels-([0-9])\\)\"><text class=\"row\" x=\"4\" y=\"[0-9.]+\">"
      "(latency · &lt;i&gt;[^<]*)\u2026<title>([^<]*)</title></text></g>");
  size_t plots = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), label);
       it != std::sregex_iterator(); ++it, ++plots) {
    std::string shown = (*it)[2];
    shown.replace(shown.find("&lt;i&gt;"), 9, "<i>");
    size_t chars = 0;
    for (char c : shown) {
      chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    EXPECT_EQ(chars, 40u);
    EXPECT_TRUE(("latency · " + model).starts_with(shown)) << shown;
    std::string whole = (*it)[3];
    EXPECT_TRUE(whole.ends_with("modèle-x")) << whole;
    EXPECT_TRUE(has(page, fmt::format("<clipPath id=\"labels-{}\"><rect x=\"0\" y=\"0\" "
                                      "width=\"300.0\"",
                                      (*it)[1].str())));
  }
  EXPECT_EQ(plots, 5u);
  std::smatch empty;
  ASSERT_TRUE(
      std::regex_search(page, empty, std::regex("<text class=\"series-empty\" x=\"([0-9.]+)\"")));
  EXPECT_GT(std::stod(empty[1]), 300.0);
  // The tables show it whole, wrapped in its cell.
  EXPECT_TRUE(has(page, "<td class=\"key\">&lt;i&gt;" + model.substr(3) + "</td>"));
  EXPECT_TRUE(has(page, "td.key{min-width:90px;max-width:220px;overflow-wrap:anywhere}"));
}

TEST(CampaignRender, RunsLeftOutAreSaid) {
  std::vector<CampaignRun> runs = {
      {runRow("run-1", "finished", "model-a"), {verdict("latency", true, 12)}},
  };
  std::string all = report::renderCampaignReport("camp", report::CampaignRuns{runs, 0, {}});
  EXPECT_FALSE(has(all, "left out"));
  std::string some = report::renderCampaignReport("camp", report::CampaignRuns{runs, 5, {}});
  EXPECT_TRUE(has(some,
                  "This page shows the newest 1 runs of the campaign; the 5 older runs "
                  "are left out."));
}

TEST(CampaignRender, NamesTheObjectivesAndSaysWhenRunsWereJudgedByDifferentSets) {
  constexpr const char* kBuiltIn =
      R"({"source":"built-in","sha256":null,"names":["probe","p95","p95_1m","errors"]})";
  constexpr const char* kFile = R"({"source":"svc.yaml","sha256":"ab12","names":["a","b"]})";
  struct Case {
    std::vector<const char*> recorded;  // per run; nullptr: not recorded
    std::vector<const char*> shown;
    bool mixed;
  };
  const Case kCases[] = {
      {{kFile, kFile},
       {"Every run was judged by the same objectives: svc.yaml (sha256 ab12): a, b."},
       false},
      {{kBuiltIn, kFile, kBuiltIn},
       {"judged by 2 different sets of objectives",
        "<li>built-in: probe, p95, p95_1m, errors &mdash; 2 runs: run-0, run-2</li>",
        "<li>svc.yaml (sha256 ab12): a, b &mdash; 1 run: run-1</li>"},
       true},
      {{nullptr, kFile},
       {"<li>not recorded &mdash; 1 run: run-0</li>",
        "<li>svc.yaml (sha256 ab12): a, b &mdash; 1 run: run-1</li>"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown[0]);
    std::vector<CampaignRun> runs;
    for (size_t i = 0; i < c.recorded.size(); ++i) {
      runs.push_back({runRow(fmt::format("run-{}", i), "finished", "model-a"),
                      {verdict("latency", true, 12)}});
      if (c.recorded[i] != nullptr) {
        runs.back().run.objectives = c.recorded[i];
      }
    }
    std::string page = report::renderCampaignReport("camp", runs);
    for (const char* want : c.shown) {
      EXPECT_TRUE(has(page, want)) << want;
    }
    EXPECT_EQ(has(page, "do not compare across sets"), c.mixed);
  }
}

TEST(RenderSlots, HoldsAtMostItsLimitAndTurnsAwayOnceItsWaitIsUp) {
  report::RenderSlots slots(2, 0s);
  auto ctx = testrt::shared().background();
  auto first = slots.take(ctx);
  auto second = slots.take(ctx);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(slots.take(ctx));
  EXPECT_EQ(slots.held(), 2);
  second = {};
  EXPECT_EQ(slots.held(), 1);
  auto third = slots.take(ctx);
  EXPECT_TRUE(third);
  EXPECT_EQ(slots.held(), 2);
}

// Waits (bounded) until the slots have the given number of waiting requests.
bool awaitWaiting(const report::RenderSlots& slots, int n) {
  return fakes::waitUntil([&] { return slots.waiting() == n; });
}

TEST(RenderSlots, AWaitingRequestGetsTheTurnGivenBackOrEndsWithItsContext) {
  report::RenderSlots slots(1, 1h);
  auto held = slots.take(testrt::shared().background());
  ASSERT_TRUE(held);

  std::atomic<int> got{-1};
  std::thread waiter([&] { got = slots.take(testrt::shared().background()) ? 1 : 0; });
  ASSERT_TRUE(awaitWaiting(slots, 1));
  EXPECT_EQ(got.load(), -1);
  held = {};
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(slots.held(), 0);

  held = slots.take(testrt::shared().background());
  auto ctx = testrt::shared().background().withCancel();
  got = -1;
  std::thread cancelled([&] { got = slots.take(ctx) ? 1 : 0; });
  ASSERT_TRUE(awaitWaiting(slots, 1));
  ctx.cancel();
  cancelled.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(slots.held(), 1);
}

TEST(RenderSlots, BeyondItsWaitingRequestsOneIsTurnedAwayAtOnce) {
  report::RenderSlots slots(1, 1h, 1);
  auto held = slots.take(testrt::shared().background());
  ASSERT_TRUE(held);
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = slots.take(testrt::shared().background()) ? 1 : 0; });
  ASSERT_TRUE(awaitWaiting(slots, 1));
  EXPECT_FALSE(slots.take(testrt::shared().background()));  // would wait an hour otherwise
  held = {};
  waiter.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(RenderSlots, ManyRequestsAtOnceNeverHoldMoreThanTheLimit) {
  report::RenderSlots slots(3, 1h);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto turn = slots.take(testrt::shared().background());
        ASSERT_TRUE(turn);
        int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        --inside;
        ++served;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(served.load(), 8 * 50);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(slots.held(), 0);
}

}  // namespace
