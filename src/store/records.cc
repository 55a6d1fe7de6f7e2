// JSON forms of the row records, nz and unreachable.
#include "store/store.h"

#include <utility>

namespace store {

// Turns the store's row records into JSON objects and provides two small helpers, one mapping an
// empty string to no value and one wrapping a database error. The toJSON overloads share no state
// and set every key unconditionally, so an optional field without a value still has its key.
// Columns that already hold JSON text go through rawJSON or a parse, so they are not built field
// by field here.
std::optional<std::string> nz(const std::string& s) {
  if (s.empty()) {
    return std::nullopt;
  }
  return s;
}

// The kind lets callers recognise an outage without reading the message, and the original error is
// kept as the cause.
core::Error unreachable(core::Error cause) {
  return core::Error::wrap(core::ErrorKind::kUnavailable, "measurement database unavailable",
                           std::move(cause));
}

core::Json toJSON(const RunRow& r) {
  core::Json j = core::Json::object();
  j["run_id"] = r.run_id;
  j["campaign"] = r.campaign;
  j["started_at"] = core::timeJSON(r.started_at);
  j["finished_at"] = core::optTimeJSON(r.finished_at);
  j["drift_before"] = core::optJSON(r.drift_before);
  j["drift_after"] = core::optJSON(r.drift_after);
  j["git_sha"] = core::optJSON(r.git_sha);
  j["status"] = r.status;
  j["notes"] = core::optJSON(r.notes);
  j["model"] = core::optJSON(r.model);
  // The key differs from the field name, so renaming one does not rename the other.
  j["auto_approve_after_s"] = core::optJSON(r.auto_approve);
  j["baseline_s"] = core::optJSON(r.baseline_s);
  j["min_observe_s"] = core::optJSON(r.min_observe_s);
  j["observe_timeout_s"] = core::optJSON(r.observe_timeout_s);
  j["judge_every_s"] = core::optJSON(r.judge_every_s);
  j["shadow"] = r.shadow;
  // Recorded as JSON by the service; text that does not parse is shown as it is.
  core::Json objectives = nullptr;
  // Three results are possible: no value stays null, the text {"a":1} becomes an object, and the
  // text abc becomes the string "abc".
  if (r.objectives) {
    auto parsed = core::parseJSON(*r.objectives);
    objectives = parsed ? std::move(*parsed) : core::Json(*r.objectives);
  }
  j["objectives"] = std::move(objectives);
  return j;
}

// The object carries no run_id, unlike those of events and verdicts, so whoever shows it must
// supply the run.
core::Json toJSON(const InjectionRow& r) {
  core::Json j = core::Json::object();
  j["id"] = r.id;
  j["scenario_id"] = r.scenario_id;
  j["t_inject"] = core::optTimeJSON(r.t_inject);
  j["t_clear"] = core::optTimeJSON(r.t_clear);
  j["method"] = r.method;
  j["params"] = core::rawJSON(r.params);
  return j;
}

core::Json toJSON(const EventRow& r) {
  core::Json j = core::Json::object();
  j["id"] = r.id;
  // Both ids are optional because an event can be written without a run or a scenario.
  j["run_id"] = core::optJSON(r.run_id);
  j["scenario_id"] = core::optJSON(r.scenario_id);
  j["ts"] = core::timeJSON(r.ts);
  j["kind"] = r.kind;
  j["actor"] = r.actor;
  j["payload"] = core::rawJSON(r.payload);
  return j;
}

core::Json toJSON(const Verdict& v) {
  core::Json j = core::Json::object();
  j["run_id"] = v.run_id;
  j["scenario_id"] = v.scenario_id;
  j["layer_actual"] = core::optJSON(v.layer_actual);
  j["recovered"] = v.recovered;
  j["mttd_s"] = core::optJSON(v.mttd_s);
  j["mtta_s"] = core::optJSON(v.mtta_s);
  j["mttr_s"] = core::optJSON(v.mttr_s);
  j["diagnosis_score"] = core::optJSON(v.diagnosis_score);
  j["action_match"] = core::optJSON(v.action_match);
  j["misjudge_count"] = v.misjudge_count;
  j["notes"] = v.notes;
  j["ttr_s"] = core::optJSON(v.ttr_s);
  j["impaired_from"] = core::optTimeJSON(v.impaired_from);
  j["restored_at"] = core::optTimeJSON(v.restored_at);
  j["proposal_s"] = core::optJSON(v.proposal_s);
  j["proposal_action"] = core::optJSON(v.proposal_action);
  j["proposal_match"] = core::optJSON(v.proposal_match);
  j["proposal_approved_s"] = core::optJSON(v.proposal_approved_s);
  j["recovered_before_approval"] = core::optJSON(v.recovered_before_approval);
  return j;
}

// Text that does not parse gives JSON null rather than an error, so a caller cannot tell it from a
// stored null. The text is parsed again on every call; keep the result when reading several keys.
core::Json EventRow::payloadJSON() const {
  return core::parseStoredJSON(payload).value_or(core::Json());
}

}  // namespace store
