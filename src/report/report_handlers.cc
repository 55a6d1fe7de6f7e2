#include "report/report_handlers.h"

#include "report/campaign_report.h"

#include <chrono>

namespace report {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// The whole page, the series queries included, gets at most this long.
constexpr auto kPageLimit = std::chrono::seconds(60);

}  // namespace

void registerReportRoutes(http::Router& router, store::Store& store,
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos) {
  router.handle("GET", "/runs/{id}/report",
                [&store, &series, slos](const http::Request& req, http::Response& w) {
                  auto ctx = req.ctx.withTimeout(kPageLimit);
                  auto data = loadRun(ctx, store, req.param("id"));
                  if (!data) {
                    http::writeErr(w, 404, data.error().message());
                    return;
                  }
                  w.setHeader("Content-Type", kHtml);
                  w.body = renderRunReport(ctx, *data, series, slos);
                });
  router.handle("GET", "/campaigns/{campaign}/report",
                [&store](const http::Request& req, http::Response& w) {
                  auto ctx = req.ctx.withTimeout(kPageLimit);
                  std::string campaign = req.param("campaign");
                  auto runs = loadCampaign(ctx, store, campaign);
                  if (!runs) {
                    http::writeErr(w, 500, runs.error().message());
                    return;
                  }
                  w.setHeader("Content-Type", kHtml);
                  w.body = renderCampaignReport(campaign, *runs);
                });
}

}  // namespace report
