// The report page of one run: its header, the verdict table, and for every scenario a
// timeline of its phases and events above the objectives' series over the same time.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "metricsquery/range_query.h"
#include "store/store.h"

#include <string>
#include <vector>

namespace report {

// One objective as the report charts it: the judge's query and its threshold.
struct SloSeries {
  std::string name;
  std::string expr;
  double threshold = 0;
};

// What the run page is drawn from.
struct RunData {
  store::RunRow run;
  store::List<store::InjectionRow> injections;
  store::List<store::EventRow> events;
  store::List<store::Verdict> verdicts;
};

// Reads the run and its rows. Errors: kNotFound "run not found" for an unknown run (or one
// whose lookup failed, as GET /runs/{id} answers).
[[nodiscard]] core::Result<RunData> loadRun(const core::Context& ctx, store::Store& store,
                                            const std::string& run_id);

// The whole page. Series come from series, one range query per objective and scenario, on
// ctx; a failed query is shown in its chart and the rest of the page is drawn as usual.
std::string renderRunReport(const core::Context& ctx, const RunData& data,
                            metricsquery::RangeQuery& series, const std::vector<SloSeries>& slos);

}  // namespace report
