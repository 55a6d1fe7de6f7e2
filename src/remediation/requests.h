// The request bodies of the proposal and execution routes, and the proposal token.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace remediation {

// Body of POST /proposals. Empty ids mean none.
struct ProposalRequest {
  std::string run_id;
  std::string scenario_id;
  std::string action_id;
  core::Json target;     // an object, or null when absent
  core::Json diagnosis;  // an object, or null when absent; only recorded
  bool approved = false;
  std::string approved_by;
  int64_t ttl_seconds = 0;  // 0 or less: the default lifetime
};

// Body of POST /actions/execute. Empty ids mean none.
struct ActionRequest {
  std::string action_id;
  core::Json target;  // an object, or null when absent
  std::string token;  // the human token or an approved proposal's token
  std::string run_id;
  std::string scenario_id;
  std::string note;
};

// Read the first JSON value of body; keys match without regard to case, unknown keys are
// ignored. Errors (kInvalidArgument) carry the decoder's message.
[[nodiscard]] core::Result<ProposalRequest> decodeProposalRequest(std::string_view body);
[[nodiscard]] core::Result<ActionRequest> decodeActionRequest(std::string_view body);

// "apr-" and 48 lower-case hex digits from 24 bytes of the secure random source.
std::string newProposalToken();

// The last 6 characters of a token: all that events and logs ever show of it.
std::string tokenSuffix(std::string_view token);

}  // namespace remediation
