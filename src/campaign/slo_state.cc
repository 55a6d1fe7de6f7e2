/*
 * Builds the JSON form of one evaluation, adding keys step by step. The from_file flag picks the
 * middle part, either the objectives list or the fixed values and flags, never both. The timestamp
 * before it and the alert, recovery and problem fields after it are shared by the two forms.
 */
#include "campaign/slo_state.h"

#include <utility>

namespace campaign {
namespace {

void fixedFields(const SLOState& s, core::Json& j) {
  j["probe_min_3m"] = core::optJSON(s.probe_min3m);
  j["p95_s"] = core::optJSON(s.p95);
  j["p95_1m_s"] = core::optJSON(s.p95_now);
  j["error_ratio"] = core::optJSON(s.error_ratio);
  j["probe_ok"] = s.probe_ok;
  j["latency_ok"] = s.latency_ok;
  j["latency_1m_ok"] = s.latency_now_ok;
  j["errors_ok"] = s.errors_ok;
}

}  // namespace

core::Json toJSON(const SLOState& s) {
  core::Json j = core::Json::object();
  j["at"] = core::formatTimeOrZero(s.at);
  if (s.from_file) {
    core::Json list = core::Json::array();
    for (const ObjectiveResult& o : s.objectives) {
      core::Json e = core::Json::object();
      e["name"] = o.name;
      e["value"] = core::optJSON(o.value);
      e["pass"] = o.pass;
      list.push_back(std::move(e));
    }
    j["objectives"] = std::move(list);
  } else {
    fixedFields(s, j);
  }
  // A missing key here means only that the list is empty; alerts_ok is written either way and
  // carries the result.
  if (!s.alerts_firing.empty()) {
    j["alerts_firing"] = s.alerts_firing;
  }
  j["alerts_ok"] = s.alerts_ok;
  j["recovered"] = s.recovered;
  if (!s.recovery_needs.empty()) {
    j["recovery_needs"] = s.recovery_needs;
  }
  if (!s.missing_data.empty()) {
    j["missing_data"] = s.missing_data;
  }
  if (!s.query_errors.empty()) {
    j["query_errors"] = s.query_errors;
  }
  return j;
}

}  // namespace campaign
