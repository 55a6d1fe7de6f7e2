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
  f.read("run_id", r.run_id)
      .read("scenario_id", r.scenario_id)
      .read("action_id", r.action_id)
      .read("target", r.target)
      .read("diagnosis", r.diagnosis)
      .read("approved", r.approved)
      .read("approved_by", r.approved_by)
      .read("ttl_seconds", r.ttl_seconds);
  RETURN_IF_ERROR(f.status());
  RETURN_IF_ERROR(requireObject(r.target, "ProposalRequest", "target"));
  RETURN_IF_ERROR(requireObject(r.diagnosis, "ProposalRequest", "diagnosis"));
  return r;
}

core::Result<ActionRequest> decodeActionRequest(std::string_view body) {
  ASSIGN_OR_RETURN(core::Json doc, core::decodeFirstValue(body));
  ActionRequest r;
  core::FieldReader f(doc, "ActionRequest");
  f.read("action_id", r.action_id)
      .read("target", r.target)
      .read("token", r.token)
      .read("run_id", r.run_id)
      .read("scenario_id", r.scenario_id)
      .read("note", r.note);
  RETURN_IF_ERROR(f.status());
  RETURN_IF_ERROR(requireObject(r.target, "ActionRequest", "target"));
  return r;
}

std::string newProposalToken() { return "apr-" + core::randomHex(24); }

std::string tokenSuffix(std::string_view token) {
  return std::string(token.size() > 6 ? token.substr(token.size() - 6) : token);
}

}  // namespace remediation
