/*
 * Turns a request body into a RunRequest and checks it, in two separate steps. Decoding settles
 * only the JSON and its field types, so optional fields that are absent stay empty; validation
 * then needs the loaded scenarios and stops at the first check that fails. Both hand failures back
 * as returned errors and change no shared state.
 */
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
  f.read("campaign", r.campaign)
      .read("model", r.model)
      .read("scenario_ids", r.scenario_ids)
      .read("baseline_s", r.baseline_s)
      .read("cooldown_s", r.cooldown_s)
      .read("observe_timeout_s", r.observe_timeout_s)
      .read("min_observe_s", r.min_observe_s)
      .read("drift_before", r.drift_before)
      .read("git_sha", r.git_sha)
      .read("notes", r.notes)
      .read("skip_revert", r.skip_revert)
      .read("auto_approve_after_s", r.auto_approve_after_s)
      .read("shadow", r.shadow);
  // The chained reads are not checked one by one; a failure among them surfaces here, before r is
  // handed out.
  RETURN_IF_ERROR(f.status());
  return r;
}

bool validModel(std::string_view model) {
  if (model.size() > 64) {
    return false;
  }
  for (char c : model) {
    // Explicit ranges keep the test independent of the locale; the bytes of a multi-byte UTF-8
    // character fail it.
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
  // Both bounds are inclusive: 2147483647 passes, 2147483648 fails. An absent value passes without
  // being dereferenced.
  if (v && (*v < Limits::min() || *v > Limits::max())) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        fmt::format("{} must be between {} and {}", field, Limits::min(), Limits::max()));
  }
  return {};
}

core::Status validateRunRequest(const RunRequest& req, const scenario::ScenarioMap& scenarios) {
  // The optional is tested before it is dereferenced; a missing list and an empty one are refused
  // alike, so the loop below has at least one id.
  if (req.campaign.empty() || !req.scenario_ids || req.scenario_ids->empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "campaign and scenario_ids are required");
  }
  for (const std::string& id : *req.scenario_ids) {
    auto it = scenarios.find(id);
    if (it == scenarios.end()) {
      return core::fail(core::ErrorKind::kInvalidArgument, "unknown scenario " + core::quote(id));
    }
    if (std::string why = scenario::notRunnableReason(it->second); !why.empty()) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("scenario {} cannot run: {}", core::quote(id), why));
    }
  }
  if (!validModel(req.model)) {
    return core::fail(core::ErrorKind::kInvalidArgument, "model must match [A-Za-z0-9._:-]{1,64}");
  }
  RETURN_IF_ERROR(checkInt32("drift_before", req.drift_before));
  RETURN_IF_ERROR(checkInt32("auto_approve_after_s", req.auto_approve_after_s));
  return {};
}

}  // namespace campaign
