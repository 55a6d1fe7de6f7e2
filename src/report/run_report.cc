#include "report/run_report.h"

#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <utility>

namespace report {
namespace {

constexpr size_t kMaxDetailPayload = 160;
// About this many samples across a series chart, never closer than kMinStep.
constexpr int64_t kSamplesPerChart = 240;
constexpr std::chrono::seconds kMinStep{5};
// Alert names with a lane of their own; later names share the last lane.
constexpr size_t kMaxAlertLanes = 24;
// Distinct event kinds and actors named; later ones are drawn as "other".
constexpr size_t kMaxNames = 256;

std::optional<std::string> stringField(const core::Json& j, const char* key) {
  if (!j.is_object()) {
    return std::nullopt;
  }
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<core::Time> timeField(const core::Json& j, const char* key) {
  auto text = stringField(j, key);
  if (!text) {
    return std::nullopt;
  }
  auto t = core::parseTime(*text);
  return t ? std::optional<core::Time>(*t) : std::nullopt;
}

void widen(ScenarioPhases& p, core::Time t) {
  p.first = p.first ? std::min(*p.first, t) : t;
  p.last = p.last ? std::max(*p.last, t) : t;
}

// A runner's note: its phase marks the scenario's phases and that the scenario ran.
void foldNote(ScenarioReport& s, const store::EventRow& e) {
  auto payload = core::parseStoredJSON(e.payload);
  if (!payload) {
    return;
  }
  std::string phase = stringField(*payload, "phase").value_or("");
  ScenarioPhases& p = s.phases;
  if (phase == "baseline" && !p.baseline) {
    s.ran = true;
    p.baseline = e.ts;
    auto it = payload->find("seconds");
    if (it != payload->end() && it->is_number()) {
      p.baseline_seconds = static_cast<int64_t>(it->get<double>());
    }
  } else if (phase == "inject" && !p.inject) {
    s.ran = true;
    p.inject = e.ts;
    auto started = timeField(*payload, "started_at");
    auto returned = timeField(*payload, "returned_at");
    if (started && returned) {
      s.inject_window = InjectWindow{*started, *returned};
    }
    s.t_inject = timeField(*payload, "t_inject");
    if (!s.t_inject) {
      s.t_inject = returned;
    }
  } else if (phase == "revert") {
    p.reverted = e.ts;
  }
}

// An alert notice: a new instance opens a span on its name's lane, a resolved notice closes
// it, a repeated notice is marked.
void foldAlert(ScenarioReport& s, std::map<std::string, size_t, std::less<>>& lanes,
               const store::EventRow& e) {
  auto payload = core::parseStoredJSON(e.payload).value_or(core::Json());
  std::string name = stringField(payload, "alertname").value_or("(no name)");
  auto it = lanes.find(name);
  if (it == lanes.end()) {
    if (s.alerts.size() == kMaxAlertLanes) {
      name = "(other alerts)";
      it = lanes.find(name);
    }
    if (it == lanes.end()) {
      it = lanes.emplace(name, s.alerts.size()).first;
      s.alerts.push_back(AlertLane{name, {}, {}});
    }
  }
  AlertLane& lane = s.alerts[it->second];
  bool repeat = payload.is_object() && payload.value("repeat", false);
  std::string status = stringField(payload, "status").value_or("");
  bool open = !lane.spans.empty() && !lane.spans.back().to;
  if (repeat) {
    lane.repeats.push_back(e.ts);
  } else if (status == "firing") {
    if (!open) {
      lane.spans.push_back(AlertSpan{e.ts, std::nullopt});
    }
  } else if (status == "resolved" && open) {
    lane.spans.back().to = e.ts;
  }
}

// The span charted: from the first thing known to the last, so that an event after the fault
// was cleared is drawn at its own time; at least a second.
void chartSpan(ScenarioReport& s) {
  const ScenarioPhases& p = s.phases;
  if (!p.first || !s.ran) {
    return;
  }
  s.charted = true;
  s.from = *p.first;
  s.to = std::max(p.last.value_or(s.from), s.from + std::chrono::seconds(1));
  auto span = std::chrono::duration_cast<std::chrono::seconds>(s.to - s.from);
  s.step = std::max(kMinStep, span / kSamplesPerChart);
}

}  // namespace

std::optional<core::Time> faultTime(const ScenarioReport& s) {
  return s.t_inject ? s.t_inject : s.phases.inject;
}

const std::string& nameOf(const RunReport& r, uint16_t i) {
  static const std::string kOther = "other";
  return i < r.names.size() ? r.names[i] : kOther;
}

RunReportBuilder::RunReportBuilder(store::RunRow run) {
  // The run's own timing where it was recorded, else the service's.
  auto duration = [](double s) {
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
  };
  if (run.observe_timeout_s) {
    report_.observe_max = duration(*run.observe_timeout_s);
  }
  if (run.judge_every_s) {
    report_.judge_every = duration(*run.judge_every_s);
  }
  report_.run = std::move(run);
}

size_t RunReportBuilder::scenarioIndex(const std::string& id) {
  auto [it, added] = scenario_index_.emplace(id, report_.scenarios.size());
  if (added) {
    report_.scenarios.emplace_back();
    report_.scenarios.back().id = id;
    alert_index_.emplace_back();
  }
  return it->second;
}

uint16_t RunReportBuilder::nameIndex(std::string_view name) {
  auto it = name_index_.find(name);
  if (it != name_index_.end()) {
    return it->second;
  }
  if (report_.names.size() >= kMaxNames) {
    return static_cast<uint16_t>(kMaxNames);  // drawn as "other"
  }
  auto i = static_cast<uint16_t>(report_.names.size());
  report_.names.emplace_back(name);
  name_index_.emplace(std::string(name), i);
  return i;
}

void RunReportBuilder::addEvent(const store::EventRow& e) {
  if (!e.scenario_id || e.scenario_id->empty()) {
    return;
  }
  // A scenario's events mostly follow each other: the last scenario is tried first.
  if (last_ == SIZE_MAX || report_.scenarios[last_].id != *e.scenario_id) {
    last_ = scenarioIndex(*e.scenario_id);
  }
  ScenarioReport& s = report_.scenarios[last_];
  widen(s.phases, e.ts);
  EventMark m{e.ts, nameIndex(e.kind), nameIndex(e.actor), EventMark::kNoDetail};
  if (s.details.size() < kMaxDetails) {
    m.detail = static_cast<uint32_t>(s.details.size());
    s.details.push_back(core::truncate(e.payload, kMaxDetailPayload));
  }
  s.events.push_back(m);
  ScenarioPhases& p = s.phases;
  if (e.kind == "note") {
    foldNote(s, e);
  } else if (e.kind == "alert") {
    foldAlert(s, alert_index_[last_], e);
  } else if ((e.kind == "recovered" || e.kind == "timeout") && !p.judged) {
    p.judged = e.ts;
  } else if (e.kind == "proposal" && !p.proposed) {
    p.proposed = e.ts;
  } else if (e.kind == "approval" && !p.approved) {
    p.approved = e.ts;
  } else if (e.kind == "action" && !p.acted) {
    p.acted = e.ts;
  }
}

void RunReportBuilder::addInjection(store::InjectionRow injection) {
  ScenarioReport& s = report_.scenarios[scenarioIndex(injection.scenario_id)];
  s.ran = true;
  if (injection.t_inject) {
    s.phases.inject = injection.t_inject;
    widen(s.phases, *injection.t_inject);
  }
  if (injection.t_clear) {
    s.phases.cleared = injection.t_clear;
    widen(s.phases, *injection.t_clear);
  }
  s.injection = std::move(injection);
}

void RunReportBuilder::addVerdicts(store::List<store::Verdict> verdicts) {
  if (verdicts.err) {
    report_.verdicts_error = verdicts.err->message();
  }
  for (const store::Verdict& v : verdicts.rows) {
    ScenarioReport& s = report_.scenarios[scenarioIndex(v.scenario_id)];
    s.ran = true;
    s.verdict = v;
  }
  report_.verdicts = std::move(verdicts.rows);
}

void RunReportBuilder::setEventsError(std::string message) {
  report_.events_error = std::move(message);
}

RunReport RunReportBuilder::finish() && {
  std::vector<ScenarioReport> ran;
  ran.reserve(report_.scenarios.size());
  for (ScenarioReport& s : report_.scenarios) {
    if (!s.ran) {
      report_.not_run.emplace_back(s.id, s.events.size());
      continue;
    }
    chartSpan(s);
    ran.push_back(std::move(s));
  }
  report_.scenarios = std::move(ran);
  return std::move(report_);
}

RunReport assembleRunReport(RunRows rows) {
  RunReportBuilder b(std::move(rows.run));
  if (rows.events.err) {
    b.setEventsError(rows.events.err->message());
  }
  for (const store::EventRow& e : rows.events.rows) {
    b.addEvent(e);
  }
  for (store::InjectionRow& i : rows.injections.rows) {
    b.addInjection(std::move(i));
  }
  b.addVerdicts(std::move(rows.verdicts));
  return std::move(b).finish();
}

std::optional<LiveState> liveStateOf(const RunReport& report) {
  if (!report.now) {
    return std::nullopt;
  }
  const ScenarioReport* current = nullptr;
  for (const ScenarioReport& s : report.scenarios) {
    if (s.phases.last && (!current || *s.phases.last >= *current->phases.last)) {
      current = &s;
    }
  }
  if (!current) {
    return std::nullopt;
  }
  const ScenarioPhases& p = current->phases;
  LiveState live{current->id, "", *p.last, std::nullopt};
  auto left = [&](core::Time since, core::Duration limit) {
    return std::max(core::Duration::zero(), limit - (*report.now - since));
  };
  if (current->verdict) {
    live.phase = "done, the next scenario is starting";
    live.since = *p.last;
  } else if (p.reverted) {
    live.phase = "reverted, measuring the service's restore";
    live.since = *p.reverted;
  } else if (p.judged) {
    live.phase = "reverting";
    live.since = *p.judged;
  } else if (p.inject) {
    live.phase = "observing the fault";
    live.since = *p.inject;
    live.left = left(*p.inject, report.observe_max);
  } else if (p.baseline) {
    live.phase = "baseline";
    live.since = *p.baseline;
    live.left = left(*p.baseline, std::chrono::seconds(p.baseline_seconds));
  } else {
    live.phase = "starting";
  }
  return live;
}

}  // namespace report
