// The report routes: GET /runs/{id}/report and GET /campaigns/{campaign}/report, answering
// self-contained HTML pages.
#pragma once

#include "core/task_pool.h"
#include "http/router.h"
#include "metricsquery/range_query.h"
#include "report/run_report.h"
#include "store/store.h"

#include <vector>

namespace report {

// A run's page loads its series on pool. store, series and pool must outlive the router.
void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos,
                          core::TaskPool& pool);

}  // namespace report
