#include "campaign/slo_state.h"

namespace campaign {

core::Json toJSON(const SLOState& s) {
  core::Json j = core::Json::object();
  j["at"] = core::formatTimeOrZero(s.At);
  j["probe_min_3m"] = core::optJSON(s.ProbeMin3m);
  j["p95_s"] = core::optJSON(s.P95);
  j["p95_1m_s"] = core::optJSON(s.P95Now);
  j["error_ratio"] = core::optJSON(s.ErrorRatio);
  j["probe_ok"] = s.ProbeOK;
  j["latency_ok"] = s.LatencyOK;
  j["latency_1m_ok"] = s.LatencyNowOK;
  j["errors_ok"] = s.ErrorsOK;
  if (!s.AlertsFiring.empty()) {
    j["alerts_firing"] = s.AlertsFiring;
  }
  j["alerts_ok"] = s.AlertsOK;
  j["recovered"] = s.Recovered;
  if (!s.MissingData.empty()) {
    j["missing_data"] = s.MissingData;
  }
  if (!s.QueryErrors.empty()) {
    j["query_errors"] = s.QueryErrors;
  }
  return j;
}

}  // namespace campaign
