// JSON forms of the row records, and nz.
#include "store/store.h"

namespace store {

std::optional<std::string> nz(const std::string& s) {
  if (s.empty()) {
    return std::nullopt;
  }
  return s;
}

core::Json toJSON(const RunRow& r) {
  core::Json j = core::Json::object();
  j["run_id"] = r.RunID;
  j["campaign"] = r.Campaign;
  j["started_at"] = core::timeJSON(r.StartedAt);
  j["finished_at"] = core::optTimeJSON(r.FinishedAt);
  j["drift_before"] = core::optJSON(r.DriftBefore);
  j["drift_after"] = core::optJSON(r.DriftAfter);
  j["git_sha"] = core::optJSON(r.GitSHA);
  j["status"] = r.Status;
  j["notes"] = core::optJSON(r.Notes);
  j["model"] = core::optJSON(r.Model);
  j["auto_approve_after_s"] = core::optJSON(r.AutoApprove);
  return j;
}

core::Json toJSON(const InjectionRow& r) {
  core::Json j = core::Json::object();
  j["id"] = r.ID;
  j["scenario_id"] = r.ScenarioID;
  j["t_inject"] = core::optTimeJSON(r.TInject);
  j["t_clear"] = core::optTimeJSON(r.TClear);
  j["method"] = r.Method;
  j["params"] = core::rawJSON(r.Params);
  return j;
}

core::Json toJSON(const EventRow& r) {
  core::Json j = core::Json::object();
  j["id"] = r.ID;
  j["run_id"] = core::optJSON(r.RunID);
  j["scenario_id"] = core::optJSON(r.ScenarioID);
  j["ts"] = core::timeJSON(r.TS);
  j["kind"] = r.Kind;
  j["actor"] = r.Actor;
  j["payload"] = core::rawJSON(r.Payload);
  return j;
}

core::Json toJSON(const Verdict& v) {
  core::Json j = core::Json::object();
  j["run_id"] = v.RunID;
  j["scenario_id"] = v.ScenarioID;
  j["layer_actual"] = core::optJSON(v.LayerActual);
  j["recovered"] = v.Recovered;
  j["mttd_s"] = core::optJSON(v.MTTDs);
  j["mtta_s"] = core::optJSON(v.MTTAs);
  j["mttr_s"] = core::optJSON(v.MTTRs);
  j["diagnosis_score"] = core::optJSON(v.DiagnosisScore);
  j["action_match"] = core::optJSON(v.ActionMatch);
  j["misjudge_count"] = v.MisjudgeCount;
  j["notes"] = v.Notes;
  j["ttr_s"] = core::optJSON(v.TTRs);
  j["impaired_from"] = core::optTimeJSON(v.ImpairedFrom);
  j["restored_at"] = core::optTimeJSON(v.RestoredAt);
  return j;
}

core::Json EventRow::payloadJSON() const {
  return core::parseStoredJSON(Payload).value_or(core::Json());
}

}  // namespace store
