// RunRequest: the body of POST /runs, its decoding and its checks.
#pragma once

#include "core/error.h"
#include "scenario/scenario.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace campaign {

struct RunRequest {
  std::string campaign;
  std::string model;
  std::optional<std::vector<std::string>> scenario_ids;
  std::optional<int64_t> baseline_s;
  std::optional<int64_t> cooldown_s;
  std::optional<int64_t> observe_timeout_s;
  std::optional<int64_t> min_observe_s;
  std::optional<int64_t> drift_before;
  std::string git_sha;
  std::string notes;
  bool skip_revert = false;
  std::optional<int64_t> auto_approve_after_s;
  // A shadow run: its proposals are recorded, scored and approved, never carried out.
  bool shadow = false;
};

// Reads the first JSON value of body; keys match without regard to letter case, unknown keys
// are ignored. Errors carry the decoder's message.
[[nodiscard]] core::Result<RunRequest> decodeRunRequest(std::string_view body);

// The checks of a new run, in this order, each with its own text (kind kInvalidArgument):
// "campaign and scenario_ids are required", "unknown scenario \"<id>\"" for the first id
// that is not loaded, "model must match [A-Za-z0-9._:-]{1,64}", then checkInt32 of
// drift_before and auto_approve_after_s (both are stored in 32-bit columns).
[[nodiscard]] core::Status validateRunRequest(const RunRequest& req,
                                              const scenario::ScenarioMap& scenarios);

// Nothing when v is absent or fits a 32-bit column; else "<field> must be between
// -2147483648 and 2147483647" (kInvalidArgument).
[[nodiscard]] core::Status checkInt32(std::string_view field, const std::optional<int64_t>& v);

// Whether a model name consists of 0 to 64 ASCII letters, digits, '.', '_', ':' or '-'.
bool validModel(std::string_view model);

}  // namespace campaign
