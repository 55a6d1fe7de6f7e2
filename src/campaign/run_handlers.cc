#include "campaign/run_handlers.h"

#include "campaign/run_detail.h"
#include "core/json.h"
#include "http/auth.h"
#include "store/store.h"

#include <charconv>
#include <optional>
#include <string>

namespace campaign {
namespace {

// A list as JSON: null when it failed or holds no rows.
template <class T>
core::Json rowsJSON(const store::List<T>& list) {
  if (!list.ok() || list.rows.empty()) {
    return nullptr;
  }
  core::Json out = core::Json::array();
  out.get_ref<core::Json::array_t&>().reserve(list.rows.size());
  for (const T& r : list.rows) {
    out.push_back(store::toJSON(r));
  }
  return out;
}

// Whether a state-changing request may go on; answers 401 when it may not.
bool authorized(const RunManager& runs, const http::Request& req, http::Response& w) {
  const std::string& token_file = runs.settings().runs_token_file;
  if (token_file.empty() || http::bearerMatches(req, token_file)) {
    return true;
  }
  http::writeError(w, core::unauthorized("experimenter token required"));
  return false;
}

void handleRunCreate(RunManager& runs, const http::Request& req, http::Response& w) {
  if (!authorized(runs, req, w)) {
    return;
  }
  auto body = decodeRunRequest(req.body);
  if (!body) {
    http::writeError(w, body.error());
    return;
  }
  auto id = runs.start(req.ctx, *body);
  if (!id) {
    const StartError& e = id.error();
    switch (e.err.kind()) {
      case core::ErrorKind::kInvalidArgument:
      case core::ErrorKind::kUnavailable:
        http::writeError(w, e.err);
        return;
      case core::ErrorKind::kConflict:
        // The one error answer with a second key: the run that is active, so that the
        // experimenter can follow or abort it.
        // With a fault still live, the injection that is not reverted as well.
        if (e.injection_id) {
          http::writeJSON(w, 409,
                          core::jsonMap({{"error", e.err.message()},
                                         {"run_id", e.active_run_id},
                                         {"injection_id", *e.injection_id}}));
          return;
        }
        http::writeJSON(w, 409,
                        core::jsonMap({{"error", e.err.message()}, {"run_id", e.active_run_id}}));
        return;
      default:  // the database's error, whatever its kind, is this service's failure
        http::writeError(w, core::Error::withKind(core::ErrorKind::kInternal, e.err));
        return;
    }
  }
  http::writeJSON(
      w, 202,
      core::jsonMap({{"run_id", *id},
                     {"scenario_ids", *body->scenario_ids},
                     {"model", body->model},
                     {"auto_approve_after_s", core::optJSON(body->auto_approve_after_s)},
                     {"shadow", body->shadow}}));
}

void handleRunList(RunManager& runs, const http::Request& req, http::Response& w) {
  store::List<store::RunRow> rows = runs.store().runs(req.ctx, "");
  if (!rows.ok()) {
    // The list answers any failure of the database with 500, whatever its kind.
    http::writeError(w, core::Error::withKind(core::ErrorKind::kInternal, *rows.err));
    return;
  }
  std::optional<ActiveRun> active = runs.current();
  http::writeJSON(w, 200,
                  core::jsonMap({{"active", active ? toJSON(*active) : core::Json(nullptr)},
                                 {"runs", rowsJSON(rows)}}));
}

void handleRunGet(RunManager& runs, const http::Request& req, http::Response& w) {
  const std::string id = req.param("id");
  store::Store& st = runs.store();
  store::List<store::RunRow> run = st.runs(req.ctx, id);
  if (!run.ok() && run.err->is(core::ErrorKind::kUnavailable)) {
    // Not knowing the run is not the run being unknown.
    http::writeError(w, store::unreachable(*run.err));
    return;
  }
  if (!run.ok() || run.rows.empty()) {
    http::writeError(w, core::notFound("run not found"));
    return;
  }
  // Their errors are not reported: a list that failed is written as null.
  const auto injections = st.injections(req.ctx, id);
  const auto verdicts = st.verdicts(req.ctx, id);
  // Written like writeJSON would, the events streamed from the database rows to the socket
  // in bounded pieces: a run can hold tens of thousands of them. A failure after the first
  // piece went out cuts the answer short (see writeRunDetail).
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.stream = [&st, ctx = req.ctx, id, run = std::move(run.rows.front()), injections,
              verdicts](const http::BodyWriter& write) {
    auto events = [&](const store::EventSink& sink) { return st.streamEvents(ctx, id, "", sink); };
    return writeRunDetail(run, injections, events, verdicts, write);
  };
}

void handleRunFinish(RunManager& runs, const http::Request& req, http::Response& w) {
  if (!authorized(runs, req, w)) {
    return;
  }
  // The body is optional; one that does not decode counts as no drift_after.
  std::optional<int64_t> drift_after;
  if (auto doc = core::decodeFirstValue(req.body)) {
    std::optional<int64_t> v;
    core::FieldReader f(*doc, "finishRequest");
    f.read("drift_after", v);
    if (f.status()) {
      drift_after = v;
    }
  }
  // Stored in a 32-bit column.
  if (auto st = checkInt32("drift_after", drift_after); !st) {
    http::writeError(w, st.error());
    return;
  }
  const std::string id = req.param("id");
  if (auto st = runs.finish(req.ctx, id, drift_after); !st) {
    // The database's error, whatever its kind.
    http::writeError(w, core::Error::withKind(core::ErrorKind::kInternal, st.error()));
    return;
  }
  http::writeJSON(w, 200,
                  core::jsonMap({{"run_id", id}, {"drift_after", core::optJSON(drift_after)}}));
}

void handleRunAbort(RunManager& runs, const http::Request& req, http::Response& w) {
  if (!authorized(runs, req, w)) {
    return;
  }
  const std::string id = req.param("id");
  if (!runs.abort(id)) {
    http::writeError(w, core::notFound("run not active"));
    return;
  }
  http::writeJSON(w, 202, core::jsonMap({{"status", "aborting"}, {"run_id", id}}));
}

// POST /injections/{id}/clear: an operator who checked that a fault is gone clears its
// injection, which no revert could; the human token is required, and "by" names who did.
void handleInjectionClear(RunManager& runs, const http::Request& req, http::Response& w) {
  const std::string& token_file = runs.settings().human_token_file;
  if (token_file.empty() || !http::bearerMatches(req, token_file)) {
    http::writeError(w, core::unauthorized("human token required"));
    return;
  }
  int64_t id = 0;
  const std::string text = req.param("id");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    http::writeError(w, core::notFound("injection not found or already cleared"));
    return;
  }
  std::string by;
  if (auto doc = core::decodeFirstValue(req.body)) {
    std::string v;
    core::FieldReader f(*doc, "clearRequest");
    f.read("by", v);
    if (f.status()) {
      by = v;
    }
  }
  if (by.empty()) {
    by = "unspecified";
  }
  if (auto st = runs.clearByHand(req.ctx, id, by); !st) {
    http::writeError(w, st.error());
    return;
  }
  http::writeJSON(w, 200, core::jsonMap({{"injection_id", id}, {"cleared_by", by}}));
}

}  // namespace

void registerRunRoutes(http::Router& router, RunManager& runs) {
  router.handle("POST", "/runs", [&runs](const http::Request& req, http::Response& w) {
    handleRunCreate(runs, req, w);
  });
  router.handle("GET", "/runs", [&runs](const http::Request& req, http::Response& w) {
    handleRunList(runs, req, w);
  });
  router.handle("GET", "/runs/{id}", [&runs](const http::Request& req, http::Response& w) {
    handleRunGet(runs, req, w);
  });
  router.handle("POST", "/runs/{id}/finish", [&runs](const http::Request& req, http::Response& w) {
    handleRunFinish(runs, req, w);
  });
  router.handle("POST", "/runs/{id}/abort", [&runs](const http::Request& req, http::Response& w) {
    handleRunAbort(runs, req, w);
  });
  router.handle(
      "POST", "/injections/{id}/clear",
      [&runs](const http::Request& req, http::Response& w) { handleInjectionClear(runs, req, w); });
}

}  // namespace campaign
