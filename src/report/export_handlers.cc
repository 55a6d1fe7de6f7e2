#include "report/export_handlers.h"

#include "core/text.h"
#include "http/auth.h"
#include "report/loader.h"
#include "report/verdict_export.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace report {
namespace {

// Reading a campaign or a run for an export gets at most this long.
constexpr auto kReadLimit = std::chrono::seconds(60);
// The most pending proposals GET /proposals lists.
constexpr int kMaxPending = 200;

// 503 while the measurement database cannot be reached, the error's own status otherwise.
void writeReadError(http::Response& w, const core::Error& e) {
  if (e.is(core::ErrorKind::kUnavailable)) {
    http::writeError(w, store::unreachable(e));
    return;
  }
  http::writeError(w, e);
}

// The campaign's verdicts streamed in one of the two forms. The export covers the runs the
// campaign page shows; X-Runs-Left-Out says how many older runs it leaves out.
void handleCampaignExport(store::Store& store, const http::Request& req, http::Response& w,
                          bool csv) {
  auto ctx = req.ctx.withTimeout(kReadLimit);
  auto data = loadCampaign(ctx, store, req.param("campaign"), /*outcomes=*/false);
  ctx.cancel();
  if (!data) {
    writeReadError(w, data.error());
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", csv ? "text/csv; charset=utf-8; header=present"
                                  : "application/x-ndjson; charset=utf-8");
  w.setHeader("X-Runs-Left-Out", std::to_string(data->left_out));
  w.stream = [runs = std::make_shared<std::vector<CampaignRun>>(std::move(data->runs)),
              csv](const http::BodyWriter& write) {
    return csv ? writeVerdictsCSV(*runs, write) : writeVerdictsJSONL(*runs, write);
  };
}

void handleJUnit(store::Store& store, const http::Request& req, http::Response& w) {
  const std::string id = req.param("id");
  auto ctx = req.ctx.withTimeout(kReadLimit);
  store::List<store::RunRow> run = store.runs(ctx, id);
  if (!run.ok()) {
    ctx.cancel();
    writeReadError(w, *run.err);
    return;
  }
  if (run.rows.empty()) {
    ctx.cancel();
    http::writeError(w, core::notFound("run not found"));
    return;
  }
  store::List<store::Verdict> verdicts = store.verdicts(ctx, id);
  // The scenarios the run reached, in the order it reached them, read without keeping the
  // events: one that has no verdict was cut short by the run's end.
  std::vector<std::string> reached;
  std::set<std::string> seen;
  core::Status events = store.streamEvents(ctx, id, "", [&](const store::EventRow& e) {
    if (e.scenario_id && seen.insert(*e.scenario_id).second) {
      reached.push_back(*e.scenario_id);
    }
    return core::Status{};
  });
  ctx.cancel();
  if (!verdicts.ok() || !events) {
    writeReadError(w, verdicts.ok() ? events.error() : *verdicts.err);
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "application/xml; charset=utf-8");
  w.body = junitXML(run.rows.front(), verdicts.rows, reached);
}

// The pending proposals, soonest to expire first: "proposals" (at most kMaxPending) and "more"
// (true when there were more).
void handlePending(store::Store& store, const std::string& human_token_file,
                   const http::Request& req, http::Response& w) {
  if (!http::bearerMatches(req, human_token_file)) {
    http::writeError(w, core::unauthorized("human token required"));
    return;
  }
  auto ctx = req.ctx.withTimeout(kReadLimit);
  store::List<store::PendingProposal> list = store.pendingProposals(ctx, kMaxPending + 1);
  ctx.cancel();
  if (!list.ok()) {
    writeReadError(w, *list.err);
    return;
  }
  const bool more = list.rows.size() > static_cast<size_t>(kMaxPending);
  core::Json out = core::Json::array();
  for (size_t i = 0; i < list.rows.size() && i < static_cast<size_t>(kMaxPending); ++i) {
    const store::PendingProposal& p = list.rows[i];
    out.push_back(core::jsonMap({{"token", p.proposal.token},
                                 {"run_id", core::optJSON(p.proposal.run_id)},
                                 {"scenario_id", core::optJSON(p.proposal.scenario_id)},
                                 {"action_id", p.proposal.action_id},
                                 {"target", p.proposal.target},
                                 {"diagnosis", p.diagnosis},
                                 {"expires_at", core::timeJSON(p.proposal.expires_at)},
                                 {"seconds_left", p.seconds_left}}));
  }
  http::writeJSON(w, 200, core::jsonMap({{"more", more}, {"proposals", out}}));
}

}  // namespace

void registerExportRoutes(http::Router& router, store::Store& store,
                          const std::string& human_token_file) {
  router.handle("GET", "/proposals",
                [&store, human_token_file](const http::Request& req, http::Response& w) {
                  handlePending(store, human_token_file, req, w);
                });
  router.handle("GET", "/campaigns/{campaign}/verdicts.csv",
                [&store](const http::Request& req, http::Response& w) {
                  handleCampaignExport(store, req, w, true);
                });
  router.handle("GET", "/campaigns/{campaign}/verdicts.jsonl",
                [&store](const http::Request& req, http::Response& w) {
                  handleCampaignExport(store, req, w, false);
                });
  router.handle(
      "GET", "/runs/{id}/junit.xml",
      [&store](const http::Request& req, http::Response& w) { handleJUnit(store, req, w); });
}

}  // namespace report
