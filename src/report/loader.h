// What the report pages are drawn from, read from the measurement store and the metrics
// store. Loading does every read a page needs; drawing then needs nothing but the result.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/task_pool.h"
#include "metricsquery/range_query.h"
#include "report/campaign_report.h"
#include "report/run_report.h"
#include "store/store.h"

#include <string>
#include <vector>

namespace report {

// At most this many range queries of one page run at the same time.
inline constexpr size_t kMaxConcurrentQueries = 4;
// The plot width of the series charts: an answer keeps about two samples per pixel of it.
inline constexpr double kSeriesPlotWidth = 840;

// Fills the series of every charted scenario (those the run ran): one range query per
// objective and scenario over the scenario's span, its answer cut to that span and thinned to
// the chart's width (fitSamples), at most kMaxConcurrentQueries at a time on the calling thread
// and on pool, all on ctx. A failed query is kept as its chart's error.
void loadSeries(const core::Context& ctx, metricsquery::RangeQuery& series,
                const std::vector<SloSeries>& slos, RunReport& report, core::TaskPool& pool);

// Everything the run page shows: the run's rows, its events streamed from the store into a
// RunReportBuilder, then loadSeries. Errors: kNotFound "run not found" for a run the store
// does not hold; the store's error, with its kind, when the run could not be looked up. The
// run's other lists keep their errors and the page shows them.
[[nodiscard]] core::Result<RunReport> loadRunReport(const core::Context& ctx, store::Store& store,
                                                    metricsquery::RangeQuery& series,
                                                    const std::vector<SloSeries>& slos,
                                                    const std::string& run_id,
                                                    core::TaskPool& pool);

// The campaign's newest runs (at most store::kCampaignRunLimit) with their verdicts, oldest
// first, and how many older runs that leaves out; an unknown campaign has none. Errors: the
// store's error, with its kind, when the runs, their count or a run's verdicts cannot be read.
// With outcomes, also what became of their proposals (CampaignOutcomes; a failed read is kept
// there and shown by the page).
[[nodiscard]] core::Result<CampaignRuns> loadCampaign(const core::Context& ctx, store::Store& store,
                                                      const std::string& campaign,
                                                      bool outcomes = true);

}  // namespace report
