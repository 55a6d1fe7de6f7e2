#include "report/loader.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace report {
namespace {

// Runs job(0) to job(n - 1), at most width at a time: on the calling thread and on up to
// width - 1 tasks of pool, each taking the next job until none is left. Returns when every job
// has returned. The caller takes jobs too, so a full pool slows the work down but never
// stops it; a task that starts after the last job was taken returns without touching it.
void forEachConcurrently(core::TaskPool& pool, size_t n, size_t width,
                         std::function<void(size_t)> job) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0;  // guarded by mu
    size_t done = 0;  // guarded by mu
    size_t n = 0;
    std::function<void(size_t)> job;
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->job = std::move(job);
  auto work = [](Shared& s) {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(s.mu);
        if (s.next == s.n) {
          return;
        }
        i = s.next++;
      }
      s.job(i);
      {
        std::lock_guard lock(s.mu);
        ++s.done;
      }
      s.cv.notify_all();
    }
  };
  size_t helpers = std::min(width, n);
  for (size_t k = 1; k < helpers; ++k) {
    pool.submit([shared, work] { work(*shared); });
  }
  work(*shared);
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done == shared->n; });
}

}  // namespace

void loadSeries(const core::Context& ctx, metricsquery::RangeQuery& series,
                const std::vector<SloSeries>& slos, RunReport& report, core::TaskPool& pool) {
  std::vector<ScenarioReport*> charted;
  for (ScenarioReport& s : report.scenarios) {
    s.series.clear();
    if (!s.charted) {
      continue;
    }
    for (const SloSeries& slo : slos) {
      s.series.push_back(SeriesChart{slo.name,
                                     slo.expr,
                                     slo.threshold,
                                     {},
                                     std::nullopt,
                                     core::seconds(s.step),
                                     slo.unit,
                                     slo.low_fails});
    }
    charted.push_back(&s);
  }
  // Each job writes only its own chart.
  forEachConcurrently(pool, charted.size() * slos.size(), kMaxConcurrentQueries, [&](size_t i) {
    ScenarioReport& s = *charted[i / slos.size()];
    SeriesChart& chart = s.series[i % slos.size()];
    auto got = series.range(ctx, chart.expr, s.from, s.to, s.step);
    if (got) {
      // An answer may hold more than was asked for: what the chart cannot show goes.
      chart.samples = fitSamples(std::move(*got), core::seconds(s.from.time_since_epoch()),
                                 core::seconds(s.to.time_since_epoch()), kSeriesPlotWidth);
    } else {
      chart.error = got.error().message();
    }
  });
}

core::Result<RunReport> loadRunReport(const core::Context& ctx, store::Store& store,
                                      metricsquery::RangeQuery& series,
                                      const std::vector<SloSeries>& slos, const std::string& run_id,
                                      core::TaskPool& pool) {
  auto runs = store.runs(ctx, run_id);
  if (runs.err) {
    return std::unexpected(std::move(*runs.err));
  }
  if (runs.rows.empty()) {
    return std::unexpected(core::notFound("run not found"));
  }
  RunReportBuilder builder(std::move(runs.rows.front()));
  // The events go through one at a time, none kept whole.
  if (auto st = store.streamEvents(ctx, run_id, "",
                                   [&builder](const store::EventRow& e) -> core::Status {
                                     builder.addEvent(e);
                                     return {};
                                   });
      !st) {
    builder.setEventsError(st.error().message());
  }
  store::List<store::InjectionRow> injections = store.injections(ctx, run_id);
  for (store::InjectionRow& i : injections.rows) {
    builder.addInjection(std::move(i));
  }
  builder.addVerdicts(store.verdicts(ctx, run_id));
  RunReport report = std::move(builder).finish();
  store::List<store::ScenarioOutcomes> outcomes = store.runOutcomes(ctx, run_id);
  if (outcomes.err) {
    report.outcomes_error = outcomes.err->message();
  } else {
    report.outcomes = std::move(outcomes.rows);
  }
  loadSeries(ctx, series, slos, report, pool);
  return report;
}

core::Result<CampaignRuns> loadCampaign(const core::Context& ctx, store::Store& store,
                                        const std::string& campaign, bool outcomes) {
  auto runs = store.campaignRuns(ctx, campaign);
  if (runs.err) {
    return std::unexpected(std::move(*runs.err));
  }
  auto total = store.campaignRunCount(ctx, campaign);
  if (!total) {
    return std::unexpected(std::move(total).error());
  }
  CampaignRuns out;
  // A run started between the two reads may be counted and not listed, never the reverse.
  out.left_out = std::max<int64_t>(0, *total - static_cast<int64_t>(runs.rows.size()));
  // Every listed run's verdicts in one read, not one read per run.
  auto verdicts = store.campaignVerdicts(ctx, campaign);
  if (verdicts.err) {
    return std::unexpected(std::move(*verdicts.err));
  }
  std::unordered_map<std::string, std::vector<store::Verdict>> by_run;
  for (store::Verdict& v : verdicts.rows) {
    by_run[v.run_id].push_back(std::move(v));
  }
  // What became of their proposals, also in one read; the page shows why when it fails.
  if (outcomes) {
    auto read = store.campaignOutcomes(ctx, campaign);
    out.outcomes.loaded = true;
    if (read.err) {
      out.outcomes.error = read.err->message();
    } else {
      out.outcomes.rows = std::move(read.rows);
    }
  }
  out.runs.reserve(runs.rows.size());
  for (store::RunRow& r : runs.rows) {
    auto found = by_run.find(r.run_id);
    std::vector<store::Verdict> of_run;
    if (found != by_run.end()) {
      of_run = std::move(found->second);
    }
    out.runs.push_back({std::move(r), std::move(of_run)});
  }
  return out;
}

}  // namespace report
