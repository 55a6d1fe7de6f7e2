#include "campaign/run_request.h"

#include "core/json.h"
#include "core/text.h"

#include <fmt/format.h>

#include <limits>

namespace campaign {

core::Result<RunRequest> decodeRunRequest(std::string_view body) {
  ASSIGN_OR_RETURN(core::Json doc, core::decodeFirstValue(body));
  RunRequest r;
  core::FieldReader f(doc, "RunRequest");
  f.read("campaign", r.Campaign)
      .read("model", r.Model)
      .read("scenario_ids", r.ScenarioIDs)
      .read("baseline_s", r.BaselineS)
      .read("cooldown_s", r.CooldownS)
      .read("observe_timeout_s", r.ObserveTimeoutS)
      .read("min_observe_s", r.MinObserveS)
      .read("drift_before", r.DriftBefore)
      .read("git_sha", r.GitSHA)
      .read("notes", r.Notes)
      .read("skip_revert", r.SkipRevert)
      .read("auto_approve_after_s", r.AutoApproveAfterS);
  RETURN_IF_ERROR(f.status());
  return r;
}

bool validModel(std::string_view model) {
  if (model.size() > 64) {
    return false;
  }
  for (char c : model) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

core::Status checkInt32(std::string_view field, const std::optional<int64_t>& v) {
  using Limits = std::numeric_limits<int32_t>;
  if (v && (*v < Limits::min() || *v > Limits::max())) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        fmt::format("{} must be between {} and {}", field, Limits::min(), Limits::max()));
  }
  return {};
}

core::Status validateRunRequest(const RunRequest& req, const scenario::ScenarioMap& scenarios) {
  if (req.Campaign.empty() || !req.ScenarioIDs || req.ScenarioIDs->empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "campaign and scenario_ids are required");
  }
  for (const std::string& id : *req.ScenarioIDs) {
    if (!scenarios.contains(id)) {
      return core::fail(core::ErrorKind::kInvalidArgument, "unknown scenario " + core::quote(id));
    }
  }
  if (!validModel(req.Model)) {
    return core::fail(core::ErrorKind::kInvalidArgument, "model must match [A-Za-z0-9._:-]{1,64}");
  }
  RETURN_IF_ERROR(checkInt32("drift_before", req.DriftBefore));
  RETURN_IF_ERROR(checkInt32("auto_approve_after_s", req.AutoApproveAfterS));
  return {};
}

}  // namespace campaign
