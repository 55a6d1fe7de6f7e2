// The report routes: GET /runs/{id}/report and GET /campaigns/{campaign}/report, answering
// self-contained HTML pages.
#pragma once

#include "http/router.h"
#include "metricsquery/range_query.h"
#include "report/run_report.h"
#include "store/store.h"

#include <vector>

namespace report {

// store and series must outlive the router.
void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos);

}  // namespace report
