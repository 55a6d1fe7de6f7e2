#include "report/report_handlers.h"

#include "core/task_pool.h"
#include "report/campaign_report.h"
#include "report/loader.h"

#include <chrono>
#include <utility>

namespace report {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// The whole page, the series queries included, gets at most this long.
constexpr auto kPageLimit = std::chrono::seconds(60);

// A page that could not be loaded: 404 for a run that is not there, 503 while the
// measurement database cannot be reached, the error's own status otherwise.
void writeLoadError(http::Response& w, const core::Error& e) {
  if (e.is(core::ErrorKind::kUnavailable)) {
    http::writeError(w, core::unavailable("measurement database unavailable: " + e.message()));
    return;
  }
  http::writeError(w, e);
}

}  // namespace

void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos,
                          core::TaskPool& pool) {
  router.handle("GET", "/runs/{id}/report",
                [&store, &series, &pool, slos = std::move(slos)](const http::Request& req,
                                                                 http::Response& w) {
                  auto ctx = req.ctx.withTimeout(kPageLimit);
                  auto report = loadRunReport(ctx, store, series, slos, req.param("id"), pool);
                  if (!report) {
                    writeLoadError(w, report.error());
                    return;
                  }
                  w.setHeader("Content-Type", kHtml);
                  w.body = renderRunReport(*report);
                });
  router.handle("GET", "/campaigns/{campaign}/report",
                [&store](const http::Request& req, http::Response& w) {
                  auto ctx = req.ctx.withTimeout(kPageLimit);
                  std::string campaign = req.param("campaign");
                  auto runs = loadCampaign(ctx, store, campaign);
                  if (!runs) {
                    writeLoadError(w, runs.error());
                    return;
                  }
                  w.setHeader("Content-Type", kHtml);
                  w.body = renderCampaignReport(campaign, *runs);
                });
}

}  // namespace report
