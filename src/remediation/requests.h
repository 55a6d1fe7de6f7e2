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
  std::string RunID;
  std::string ScenarioID;
  std::string ActionID;
  core::Json Target;     // an object, or null when absent
  core::Json Diagnosis;  // an object, or null when absent; only recorded
  bool Approved = false;
  std::string ApprovedBy;
  int64_t TTLSeconds = 0;  // 0 or less: the default lifetime
};

// Body of POST /actions/execute. Empty ids mean none.
struct ActionRequest {
  std::string ActionID;
  core::Json Target;  // an object, or null when absent
  std::string Token;  // the human token or an approved proposal's token
  std::string RunID;
  std::string ScenarioID;
  std::string Note;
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
