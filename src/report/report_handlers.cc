#include "report/report_handlers.h"

#include "core/clock.h"
#include "core/task_pool.h"
#include "report/campaign_report.h"
#include "report/loader.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace report {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// The whole page, the series queries included, gets at most this long.
constexpr auto kPageLimit = std::chrono::seconds(60);
// How often the page of an active run reloads itself.
constexpr auto kLiveRefresh = std::chrono::seconds(10);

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
                          metricsquery::RangeQuery& series, std::vector<SloSeries> slos) {
  router.handle(
      "GET", "/runs/{id}/report",
      [&store, &series, slos = std::move(slos)](const http::Request& req, http::Response& w) {
        auto ctx = req.ctx.withTimeout(kPageLimit);
        auto report =
            loadRunReport(ctx, store, series, slos, req.param("id"), core::TaskPool::global());
        if (!report) {
          writeLoadError(w, report.error());
          return;
        }
        w.setHeader("Content-Type", kHtml);
        // A run still going: the page shows where it is and reloads itself.
        if (report->run.status == "running") {
          report->now = core::Clock::real().wallNow();
          w.setHeader("Refresh", std::to_string(kLiveRefresh.count()));
        }
        // Drawn while it is sent, a piece at a time.
        w.stream = [report = std::make_shared<RunReport>(std::move(*report))](
                       const http::BodyWriter& write) { return writeRunReport(*report, write); };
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
