#include "remediation/requests.h"

#include "core/random.h"

#include <fmt/format.h>

namespace remediation {
namespace {

// Targets and diagnoses are JSON objects; any other value is refused like a field of the
// wrong type.
core::Status requireObject(const core::Json& v, std::string_view record, std::string_view key) {
  if (v.is_null() || v.is_object()) {
    return {};
  }
  return core::fail(core::ErrorKind::kInvalidArgument,
                    fmt::format("json: cannot unmarshal {} into field {}.{} of type "
                                "map[string]interface {{}}",
                                v.is_string()    ? "string"
                                : v.is_number()  ? "number"
                                : v.is_boolean() ? "bool"
                                                 : "array",
                                record, key));
}

}  // namespace

core::Result<ProposalRequest> decodeProposalRequest(std::string_view body) {
  ASSIGN_OR_RETURN(core::Json doc, core::decodeFirstValue(body));
  ProposalRequest r;
  core::FieldReader f(doc, "ProposalRequest");
  f.read("run_id", r.RunID)
      .read("scenario_id", r.ScenarioID)
      .read("action_id", r.ActionID)
      .read("target", r.Target)
      .read("diagnosis", r.Diagnosis)
      .read("approved", r.Approved)
      .read("approved_by", r.ApprovedBy)
      .read("ttl_seconds", r.TTLSeconds);
  RETURN_IF_ERROR(f.status());
  RETURN_IF_ERROR(requireObject(r.Target, "ProposalRequest", "target"));
  RETURN_IF_ERROR(requireObject(r.Diagnosis, "ProposalRequest", "diagnosis"));
  return r;
}

core::Result<ActionRequest> decodeActionRequest(std::string_view body) {
  ASSIGN_OR_RETURN(core::Json doc, core::decodeFirstValue(body));
  ActionRequest r;
  core::FieldReader f(doc, "ActionRequest");
  f.read("action_id", r.ActionID)
      .read("target", r.Target)
      .read("token", r.Token)
      .read("run_id", r.RunID)
      .read("scenario_id", r.ScenarioID)
      .read("note", r.Note);
  RETURN_IF_ERROR(f.status());
  RETURN_IF_ERROR(requireObject(r.Target, "ActionRequest", "target"));
  return r;
}

std::string newProposalToken() { return "apr-" + core::randomHex(24); }

std::string tokenSuffix(std::string_view token) {
  return std::string(token.size() > 6 ? token.substr(token.size() - 6) : token);
}

}  // namespace remediation
