/*
 * Checks how the time to recovery is derived from a few health signals sampled on a fixed grid of
 * steps. Most tests are pure: they turn short value lists into samples counted from kStart, pass
 * them to computeRestore and compare the first impaired step, the restored time and the seconds to
 * recovery. Separate tests pin the query texts and the widening of the query step. The fixture at
 * the end takes the same judgement through HTTP, with scripted answers, to check the requests sent
 * and how a failed query is reported.
 */
#include "campaign/restore.h"

#include "fakes/fake_http_server.h"
#include "http/client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace campaign {
namespace {

using std::chrono::seconds;

// An ordinary number rather than NaN, because series() finds it by comparison and NaN compares
// unequal even to itself.
constexpr double kAbsent = -12345;  // no sample at this step
// Unlike kAbsent this does produce a sample, one without a usable number. The tests expect such a
// step to count for that signal as if nothing had been stored.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The quarter second keeps the grid off whole seconds, so code that drops the fraction shows up in
// the expected times and in the query string. A double holds .25 exactly, so it adds no rounding
// of its own.
const core::Time kStart = core::Time(seconds(1'800'000'000)) + std::chrono::milliseconds(250);
constexpr seconds kStep{5};

// One value per step, starting at kStart.
std::vector<metricsquery::Sample> series(const std::vector<double>& values, double shift_s = 0) {
  std::vector<metricsquery::Sample> out;
  const double t0 = core::seconds(kStart.time_since_epoch());
  // An absent value leaves a gap but still uses up its step: {1, kAbsent, 0} gives samples at +0 s
  // and +10 s. shift_s moves the samples and not the grid they are judged on.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] != kAbsent) {
      out.push_back({t0 + static_cast<double>(i) * 5 + shift_s, values[i]});
    }
  }
  return out;
}

// The expressions are compared as whole text, since the store's answer depends on the labels and
// the window in them. The order matters too: other tests here pick signals by index, 0 for probe,
// 1 for p95 and 2 for errors.
TEST(RestoreSignals, ShortWindowFormsOfTheObjectives) {
  std::vector<RestoreSignal> s = restoreSignals(seconds(30));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "probe");
  EXPECT_EQ(s[0].expr, R"(min_over_time(probe_success{job="blackbox",target="alb"}[30s]))");
  EXPECT_EQ(s[0].threshold, 1.0);
  EXPECT_EQ(s[0].pass, RestoreSignal::Pass::kAtLeast);
  EXPECT_EQ(s[1].name, "p95");
  EXPECT_EQ(
      s[1].expr,
      R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[30s]))))");
  EXPECT_EQ(s[1].threshold, 0.5);
  EXPECT_EQ(s[1].pass, RestoreSignal::Pass::kBelow);
  EXPECT_EQ(s[2].name, "errors");
  EXPECT_EQ(
      s[2].expr,
      R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[30s])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[30s])))");
  EXPECT_EQ(s[2].threshold, 0.01);
  EXPECT_EQ(s[2].pass, RestoreSignal::Pass::kBelow);
  // A second window shows that the look-back comes from the argument and is not fixed in the text.
  EXPECT_EQ(restoreSignals(seconds(90))[2].expr.find("[30s]"), std::string::npos);
}

// Each case gives eight values per signal, for steps 0 to 7, and names the step where impairment
// begins and the step restored. An empty restored step covers both a run that was never impaired
// and one that did not recover by the end.
TEST(ComputeRestore, Table) {
  const std::vector<double> kUp(8, 1.0);
  const std::vector<double> kFast(8, 0.1);
  const std::vector<double> kNoErrors(8, 0.0);
  const std::vector<double> kNone(8, kAbsent);
  struct Case {
    const char* name;
    std::vector<double> probe, p95, errors;
    std::optional<int> impaired_step, restored_step;  // step indexes
    int unknown_steps = 0;
    double shift_s = 0;  // the store's steps off ours by this much
    int window_s = 0;    // the signals' look-back, taken off the first lasting healthy step
  };
  // In the case of the dip that comes back, p95 fails at steps 1 and 4, so the impairment runs
  // from step 1 and the short recovery at steps 2 and 3 does not end it; step 5 is restored, 25 s
  // after the start. In the last case the first lasting healthy step is at 20 s; a 30 s window
  // taken off gives -10 s, which is held at the dip's first step, 10 s.
  const Case kCases[] = {
      {"healthy throughout", kUp, kFast, kNoErrors, {}, {}},
      {"no 5xx series and no traffic: judged on the probe",
       kUp,
       std::vector<double>(8, kNaN),
       kNone,
       {},
       {}},
      {"one dip ends at its last step", {1, 1, 0, 0, 1, 1, 1, 1}, kFast, kNoErrors, 2, 4},
      {"a dip that comes back restores after the later one",
       kUp,
       {0.1, 0.9, 0.1, 0.1, 0.9, 0.1, 0.1, 0.1},
       kNoErrors,
       1,
       5},
      {"two signals overlap: restored when the last clears",
       {1, 0, 0, 1, 1, 1, 1, 1},
       kFast,
       {0, 0, 0.5, 0.2, 0.02, 0, 0, 0},
       1,
       5},
      {"impaired at the end: not restored", {1, 1, 1, 1, 1, 1, 0, 0}, kFast, kNoErrors, 6, {}},
      {"impaired at the first step", kUp, kFast, {0.3, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
      {"a missing sample in the failing signal does not hide the others' health",
       {1, 0, kAbsent, kAbsent, 1, 1, 1, 1},
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       kNone,
       1,
       2},
      {"a step without any value is not healthy",
       {1, 0, kAbsent, 1, 1, 1, 1, 1},
       {0.1, 0.1, kNaN, 0.1, 0.1, 0.1, 0.1, 0.1},
       {0, 0, kAbsent, 0, 0, 0, 0, 0},
       1,
       3,
       1},
      {"no value at the last step: not restored",
       {1, 0, 1, 1, 1, 1, 1, kAbsent},
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, kAbsent},
       kNone,
       1,
       {},
       1},
      {"no value before the fault starts nothing",
       {kAbsent, 1, 0, 1, 1, 1, 1, 1},
       {kAbsent, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       kNone,
       2,
       3,
       1},
      {"boundaries: p95 0.5 and error ratio 0.01 fail, probe 1.0 passes",
       {1, 1, 1, 1, 1, 1, 1, 1},
       {0.1, 0.5, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       {0, 0, 0, 0.01, 0.0099, 0, 0, 0},
       1,
       4},
      {"an infinite p95 fails", kUp, {0.1, 0.1, 0.1, 0.1, 0.1, kInf, 0.1, 0.1}, kNoErrors, 5, 6},
      {"the store's steps shifted by 2 s",
       {1, 1, 0, 0, 1, 1, 1, 1},
       kFast,
       kNoErrors,
       2,
       4,
       0,
       -2.0},
      {"healthy again sooner than a window after the dip began: restored at its start",
       {1, 1, 0, 0, 1, 1, 1, 1},
       kFast,
       kNoErrors,
       2,
       2,
       0,
       0,
       30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<RestoreSignal> signals = restoreSignals(seconds(30));
    const std::vector<SignalSeries> input = {
        {signals[0], series(c.probe, c.shift_s)},
        {signals[1], series(c.p95, c.shift_s)},
        {signals[2], series(c.errors, c.shift_s)},
    };
    // Both ends of the range are steps, so seven step lengths give the eight steps expected below.
    auto r = computeRestore(input, kStart, kStart + kStep * 7, kStep, seconds(c.window_s));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->steps, 8);
    EXPECT_EQ(r->unknown_steps, c.unknown_steps);
    // Turns a step index into its grid time. No index stays no value, so the comparisons below
    // also check that a time is absent. Times are expected on our grid even when the samples are
    // shifted.
    auto at = [](std::optional<int> i) -> std::optional<core::Time> {
      if (!i) {
        return std::nullopt;
      }
      return kStart + kStep * *i;
    };
    EXPECT_EQ(r->impaired_from, at(c.impaired_step));
    EXPECT_EQ(r->restored_at, at(c.restored_step));
    if (c.restored_step) {
      ASSERT_TRUE(r->ttr_s.has_value());
      // Recovery time runs from the start of the range, not from the first impaired step: restored
      // at step 4 means 20 s even when the dip began at step 2.
      EXPECT_DOUBLE_EQ(*r->ttr_s, 5.0 * *c.restored_step);
    } else {
      EXPECT_FALSE(r->ttr_s.has_value());
    }
  }
}

// The signals look back a window: a trailing window holds again only once the last bad
// sample has left it, a whole window after the service was back. The restored time is the
// start of that first healthy window, so it lands on the last bad sample, within a step;
// never before the impairment's first step.
TEST(ComputeRestore, TheWindowOfTheFirstHealthyStepStartsAtTheLastBadSample) {
  struct Case {
    const char* name;
    int window_s, step_s;
    double scrape_s;                 // the raw samples' interval, from kStart
    double bad_from_s, bad_until_s;  // raw samples failing in [from, until]
    double want_restored_s;          // the last bad raw sample
  };
  constexpr Case kCases[] = {
      {"30 s window, 5 s steps and scrapes", 30, 5, 5, 20, 55, 55},
      {"10 s window, 1 s steps and scrapes", 10, 1, 1, 7, 23, 23},
      {"scrapes between the steps", 30, 5, 2, 20, 56, 56},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const seconds window(c.window_s), step(c.step_s);
    const double t0 = core::seconds(kStart.time_since_epoch());
    // Three windows past the last bad sample leave room for it to drop out of the look-back and
    // for healthy steps to follow; a series ending sooner would count as not restored.
    const double end_s = c.bad_until_s + 3 * c.window_s;
    // The probe's short signal at each step: the lowest raw sample in (t - window, t].
    std::vector<metricsquery::Sample> probe;
    // Rebuilds what min_over_time would report from the raw samples. The window is open at its old
    // end: with the last bad sample at 55 s and a 30 s window, the step at 80 s still reads 0 and
    // the step at 85 s reads 1, because 55 is not later than 85 - 30.
    for (double t = 0; t <= end_s; t += c.step_s) {
      double v = 1;
      for (double raw = 0; raw <= t; raw += c.scrape_s) {
        if (raw > t - c.window_s && raw >= c.bad_from_s && raw <= c.bad_until_s) {
          v = 0;
        }
      }
      probe.push_back({t0 + t, v});
    }
    const std::vector<SignalSeries> input = {{restoreSignals(window)[0], probe}};
    auto r = computeRestore(input, kStart, kStart + seconds(static_cast<int>(end_s)), step, window);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->impaired_from.has_value());
    ASSERT_TRUE(r->restored_at.has_value());
    const double restored_s = core::seconds(*r->restored_at - kStart);
    // The first healthy step itself is a whole window later.
    EXPECT_GE(restored_s, c.want_restored_s);
    // The allowed error is one step, as health is seen only on the grid. In the third case the
    // last bad sample is at 56 s, the step at 85 s still covers it, and the step at 90 s is the
    // first healthy one; 90 - 30 gives 60, which lies within [56, 61).
    EXPECT_LT(restored_s, c.want_restored_s + c.step_s);
    ASSERT_TRUE(r->ttr_s.has_value());
    EXPECT_DOUBLE_EQ(*r->ttr_s, restored_s);
  }
}

// An observation long enough that a sixth of the window would need more points than a range
// query may return is queried at a wider step.
TEST(FitRangeStep, WidenedOnlyPastThePointLimit) {
  // A span gives span / step + 1 points, in whole division, because both ends count. For 1,000,000
  // s a step of 90 would give 11,112 points and 91 gives 10,990, so 91 is the smallest that fits.
  struct Case {
    int64_t span_s;
    int64_t step_s, want_s;
  };
  constexpr Case kCases[] = {
      {54'000, 5, 5},  // 15 hours: 10,801 points
      {54'999, 5, 5},  // 11,000 points and most of a step
      {55'000, 5, 6},  // 11,001 points
      {57'600, 5, 6},  // 16 hours
      {1'000'000, 1, 91}, {0, 5, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.span_s);
    const seconds got =
        metricsquery::fitRangeStep(kStart, kStart + seconds(c.span_s), seconds(c.step_s));
    EXPECT_EQ(got, seconds(c.want_s));
    // Checks the limit itself, apart from the expected step, so a wrong number in the table cannot
    // hide a query that is too large.
    EXPECT_LE(c.span_s / got.count() + 1, metricsquery::kMaxRangePoints);
  }
  // A range that ends before it starts keeps the requested step.
  EXPECT_EQ(metricsquery::fitRangeStep(kStart, kStart - seconds(1), seconds(5)), seconds(5));
}

TEST(ComputeRestore, EndBetweenStepsAndSamplesOutsideTheRangeAreIgnored) {
  std::vector<RestoreSignal> signals = restoreSignals(seconds(30));
  // Steps at +0, +5, +10 (the end at +12 s is not on the grid); samples before the start or
  // after the last step, and one half a step off every step, do not count.
  const double t0 = core::seconds(kStart.time_since_epoch());
  // The out-of-range samples are all failing ones, so counting one would change the result: the
  // one at +15 s would undo the recovery and the one at -5 s could start the impairment early.
  const std::vector<SignalSeries> input = {
      {signals[0], {{t0 - 5, 0}, {t0, 1}, {t0 + 5, 0}, {t0 + 7.5, 0}, {t0 + 10, 1}, {t0 + 15, 0}}},
  };
  // With no window to take off, the restored time is the healthy step itself, here +10 s.
  auto r = computeRestore(input, kStart, kStart + seconds(12), kStep, seconds(0));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->steps, 3);
  EXPECT_EQ(r->impaired_from, kStart + seconds(5));
  EXPECT_EQ(r->restored_at, kStart + seconds(10));
}

TEST(ComputeRestore, Errors) {
  std::vector<RestoreSignal> signals = restoreSignals(seconds(30));
  // An empty series and one of NaN alone both leave nothing to judge. That must be an error, since
  // an answer without an impairment would read as healthy throughout.
  const std::vector<SignalSeries> no_values = {
      {signals[0], {}},
      {signals[1], series({kNaN, kNaN, kNaN})},
  };
  auto r = computeRestore(no_values, kStart, kStart + seconds(10), kStep, seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kNotFound);

  // These samples are healthy and usable, so the failures below can come only from the arguments:
  // an end before the start, a zero step and a negative window.
  const std::vector<SignalSeries> some = {{signals[0], series({1, 1, 1})}};
  r = computeRestore(some, kStart, kStart - seconds(1), kStep, seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kInvalidArgument);
  r = computeRestore(some, kStart, kStart + seconds(10), seconds(0), seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kInvalidArgument);
  r = computeRestore(some, kStart, kStart + seconds(10), kStep, seconds(-1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kInvalidArgument);
}

// A query_range answer holding one series with a value per step from kStart.
std::string matrix(const std::vector<double>& values) {
  std::string pairs;
  const double t0 = core::seconds(kStart.time_since_epoch());
  for (size_t i = 0; i < values.size(); ++i) {
    // The time is printed with three decimals to keep the quarter second, and the value is quoted
    // because the Prometheus API sends sample values as strings.
    pairs += fmt::format(R"({}[{:.3f},"{}"])", i == 0 ? "" : ",", t0 + 5.0 * i, values[i]);
  }
  return R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[)" +
         pairs + "]}]}}";
}

// Serves scripted range answers by signal name. A test sets them with answer() before it calls
// measureRestore; a signal left unset gets a successful answer whose series has no values.
class MeasureRestoreTest : public ::testing::Test {
 protected:
  MeasureRestoreTest() {
    prom_.on("GET", "/api/v1/query_range",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mu_);
               const std::string q = req.get_param_value("query");
               // Names are told by how the query begins, and whatever matches neither prefix
               // counts as "errors".
               const std::string name = q.starts_with("min_over_time")        ? "probe"
                                        : q.starts_with("histogram_quantile") ? "p95"
                                                                              : "errors";
               auto it = answers_.find(name);
               res.status = it == answers_.end() ? 200 : it->second.first;
               res.set_content(it == answers_.end() ? matrix({}) : it->second.second,
                               "application/json");
             });
  }
  void answer(const std::string& name, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[name] = {status, std::move(body)};
  }

  fakes::FakeHttpServer prom_;
  // Has to stay below prom_, since members are built in declaration order and this one asks the
  // server for its URL.
  metricsquery::PromRangeQuery query_{testrt::httpClient(), prom_.baseURL()};
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;  // guarded by mu_
};

// p95 fails from step 1 to step 7, that is from 5 s to 35 s, while the probe stays up and the
// error query returns no series, which must not count as a failure.
TEST_F(MeasureRestoreTest, QueriesEachSignalOverTheRangeAndJudgesThem) {
  answer("probe", 200, matrix(std::vector<double>(10, 1)));
  answer("p95", 200, matrix({0.1, 2, 3, 3, 3, 3, 3, 3, 0.2, 0.1}));
  answer("errors", 200, R"({"status":"success","data":{"resultType":"matrix","result":[]}})");
  std::vector<RestoreSignal> signals = restoreSignals(seconds(30));

  auto r = measureRestore(testrt::background(), query_, signals, kStart, kStart + seconds(45),
                          kStep, seconds(30));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->impaired_from, kStart + seconds(5));
  // Healthy from 40 s on: the window of that step starts at 10 s.
  EXPECT_EQ(r->restored_at, kStart + seconds(10));
  ASSERT_TRUE(r->ttr_s.has_value());
  EXPECT_DOUBLE_EQ(*r->ttr_s, 10.0);

  std::vector<fakes::RecordedRequest> reqs = prom_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Start and end must carry their milliseconds, or the store's steps would fall beside the grid
  // the samples are judged on.
  const std::string range =
      fmt::format("&start={0}.250&end={1}.250&step=5", 1'800'000'000, 1'800'000'045);
  for (const auto& req : reqs) {
    EXPECT_NE(req.query.find(range), std::string::npos) << req.query;
  }
}

// The probe's answer is good, so the failure comes at the second signal. The message must lead
// with that signal's name and keep the status and body, to tell which query failed and why.
TEST_F(MeasureRestoreTest, AFailedQueryIsAnErrorNamingItsSignal) {
  answer("probe", 200, matrix({1, 1, 1}));
  answer("p95", 503, "overloaded");
  std::vector<RestoreSignal> signals = restoreSignals(seconds(30));

  auto r = measureRestore(testrt::background(), query_, signals, kStart, kStart + seconds(10),
                          kStep, seconds(30));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("p95: query_range 503")) << r.error().message();
  EXPECT_NE(r.error().message().find("overloaded"), std::string::npos);
  EXPECT_EQ(prom_.requests().size(), 2u);  // the queries after the failed one are not sent
}

}  // namespace
}  // namespace campaign
