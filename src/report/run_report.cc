/*
 * Folds a run's stored rows into a RunReport, the model the page is drawn from. RunReportBuilder
 * takes events one by one and files each under its scenario, where it moves the phases, adds a
 * mark and, up to a limit, a summary and payload. Injections and verdicts are added after the
 * events, and finish then separates the scenarios that ran from names seen only in events and sets
 * the charted spans. Phases keep the first event of most kinds and alerts open and close spans, so
 * events have to arrive in time order. liveStateOf reads the result to tell what an active run is
 * doing.
 */
#include "report/run_report.h"

#include "core/json.h"
#include "core/text.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace report {
namespace {

// The most of an outside text (a name, a label, an error) a summary quotes.
constexpr size_t kMaxSummaryField = 120;
// About this many samples across a series chart, never closer than kMinStep.
constexpr int64_t kSamplesPerChart = 240;
constexpr std::chrono::seconds kMinStep{5};
// Alert names with a lane of their own; later names share the last lane.
constexpr size_t kMaxAlertLanes = 24;
// Distinct event kinds and actors named; later ones are drawn as "other" (index kMaxNames).
constexpr size_t kMaxNames = 255;

using core::stringField;

// A missing key and a text that is not a time give the same empty result, so callers need only one
// fallback.
std::optional<core::Time> timeField(const core::Json& j, const char* key) {
  auto text = stringField(j, key);
  if (!text) {
    return std::nullopt;
  }
  auto t = core::parseTime(*text);
  return t ? std::optional<core::Time>(*t) : std::nullopt;
}

// Works for times in any order and keeps first at or before last. This matters because injections
// are added after the events and may carry earlier times.
void widen(ScenarioPhases& p, core::Time t) {
  p.first = p.first ? std::min(*p.first, t) : t;
  p.last = p.last ? std::max(*p.last, t) : t;
}

// A runner's note: its phase marks the scenario's phases and that the scenario ran.
void foldNote(ScenarioReport& s, const store::EventRow& e, const core::Json& note) {
  // A payload that could not be parsed arrives as null and changes no phase; the event itself is
  // still marked by addEvent.
  if (!note.is_object()) {
    return;
  }
  const core::Json* payload = &note;
  std::string phase = stringField(*payload, "phase").value_or("");
  ScenarioPhases& p = s.phases;
  // The first baseline note wins, as does the first inject note below, so a repeated one cannot
  // move a phase that has begun.
  if (phase == "baseline" && !p.baseline) {
    s.ran = true;
    p.baseline = e.ts;
    auto it = payload->find("seconds");
    // Without a number here baseline_seconds keeps its default. liveStateOf takes it as the limit
    // from which the baseline's time left is counted.
    if (it != payload->end() && it->is_number()) {
      p.baseline_seconds = static_cast<int64_t>(it->get<double>());
    }
  } else if (phase == "inject" && !p.inject) {
    s.ran = true;
    p.inject = e.ts;
    auto started = timeField(*payload, "started_at");
    auto returned = timeField(*payload, "returned_at");
    // The window is kept only when both ends are known, since the page prints their difference.
    if (started && returned) {
      s.inject_window = InjectWindow{*started, *returned};
    }
    // The time stated in the note is preferred, then the moment the inject step returned. With
    // neither it stays empty, and faultTime falls back to the time of the phase.
    s.t_inject = timeField(*payload, "t_inject");
    if (!s.t_inject) {
      s.t_inject = returned;
    }
  } else if (phase == "revert") {
    // Unlike the phases above, a later revert note replaces an earlier one. It does not mark the
    // scenario as run either.
    p.reverted = e.ts;
  }
}

// An alert notice: a new instance opens a span on its name's lane, a resolved notice closes
// it, a notice of an instance already open is marked as a repeat. Returns what the notice was.
EventMark::Variant foldAlert(ScenarioReport& s, std::map<std::string, size_t, std::less<>>& lanes,
                             const store::EventRow& e, const core::Json& payload) {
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
  // Only the last span of a lane can be open, because a firing notice adds a span only when none
  // is. Looking at the back is therefore enough.
  bool open = !lane.spans.empty() && !lane.spans.back().to;
  // A notice flagged as a repeat counts as one whatever its status; a firing notice without the
  // flag is a repeat when the lane's span is still open. Neither changes the spans.
  if (repeat || (status == "firing" && open)) {
    lane.repeats.push_back(e.ts);
    return EventMark::Variant::kRepeat;
  }
  if (status == "firing") {
    // The span begins at the notice, not at the alert's own start, which is kept beside it as a
    // third value and is empty when the payload has none.
    lane.spans.push_back(AlertSpan{e.ts, std::nullopt, timeField(payload, "startsAt")});
    return EventMark::Variant::kFiring;
  }
  if (status == "resolved") {
    // A resolved notice with no open span has nothing to close, but it is still marked as
    // resolved.
    if (open) {
      lane.spans.back().to = e.ts;
    }
    return EventMark::Variant::kResolved;
  }
  return EventMark::Variant::kPlain;
}

// What an action record was: the platform's record of a layer-1 alert (the platform owns the
// recovery; the runbook, when it has an action for it, records its own), an action the
// catalogue only records, or one carried out, with its outcome.
EventMark::Variant actionVariant(const store::EventRow& e, const core::Json& payload) {
  // The actor is tested before the payload, so a platform record is an observation even if it
  // carries an error or the recorded_only flag.
  if (e.actor == "platform") {
    return EventMark::Variant::kObserve;
  }
  if (payload.is_object() && payload.value("recorded_only", false)) {
    return EventMark::Variant::kRecordedOnly;
  }
  auto error = stringField(payload, "error");
  // An absent error and an empty one both mean that the action was carried out.
  return error && !error->empty() ? EventMark::Variant::kFailed : EventMark::Variant::kCarriedOut;
}

std::string cut(std::string_view s) { return core::truncate(s, kMaxSummaryField); }

// A member as short text: strings as they are, other values as JSON.
std::string fieldText(const core::Json& payload, const char* key) {
  if (!payload.is_object()) {
    return "";
  }
  auto it = payload.find(key);
  // A missing member and a null one both give an empty text, which summaryOf leaves out of the
  // line.
  if (it == payload.end() || it->is_null()) {
    return "";
  }
  return cut(it->is_string() ? it->get<std::string>() : core::toJSON(*it));
}

// A target object as "key value, key value".
std::string targetText(const core::Json& payload) {
  if (!payload.is_object()) {
    return "";
  }
  auto it = payload.find("target");
  if (it == payload.end() || !it->is_object() || it->empty()) {
    return "";
  }
  std::string out;
  for (const auto& [k, v] : it->items()) {
    out += out.empty() ? "" : ", ";
    // A string value goes in without quotes and other values as JSON: {"replicas": 3} reads
    // "replicas 3". The limit applies to the joined text, not to each pair.
    out += k + " " + (v.is_string() ? v.get<std::string>() : core::toJSON(v));
  }
  return cut(out);
}

// One line of what an event says, by its kind.
std::string summaryOf(const store::EventRow& e, const core::Json& payload,
                      EventMark::Variant variant, core::Time day,
                      const std::optional<core::Time>& fault) {
  // Each branch collects parts in reading order; empty ones are dropped, and the rest are joined
  // with commas at the end.
  std::vector<std::string> parts;
  auto add = [&](std::string text) {
    if (!text.empty()) {
      parts.push_back(std::move(text));
    }
  };
  auto labelled = [&](const char* label, const char* key) {
    std::string v = fieldText(payload, key);
    if (!v.empty()) {
      parts.push_back(std::string(label) + " " + v);
    }
  };
  if (e.kind == "alert") {
    add(fieldText(payload, "alertname"));
    add(fieldText(payload, "status"));
    auto starts = timeField(payload, "startsAt");
    if (starts) {
      add("started " + shortTime(*starts, day));
    }
    if (variant == EventMark::Variant::kRepeat) {
      add("repeated notice");
    } else if (variant == EventMark::Variant::kFiring && fault &&
               !alertCounted(e.ts, starts, *fault)) {
      // alertCounted refuses an alert for one of two reasons. A notice at or before the fault is
      // the first; otherwise the alert's own start must have been too early.
      add(e.ts <= *fault ? "not counted: before the fault" : "not counted: began before the fault");
    }
  } else if (e.kind == "diagnosis") {
    labelled("label", "root_cause_label");
    for (const char* key : {"score", "confidence"}) {
      auto it = payload.is_object() ? payload.find(key) : payload.end();
      if (payload.is_object() && it != payload.end() && it->is_number()) {
        // Three significant digits: a score of 0.87654 reads "score 0.877". A value that is not a
        // number is left out.
        add(fmt::format("{} {:.3g}", key, it->get<double>()));
      }
    }
    labelled("proposed action", "proposed_action");
    labelled("for alert", "alertname");
    labelled("error:", "error");
  } else if (e.kind == "action") {
    add(fieldText(payload, "action_id"));
    std::string target = targetText(payload);
    if (!target.empty()) {
      add("on " + target);
    }
    switch (variant) {
      case EventMark::Variant::kObserve:
        add("not an action: the platform owns the recovery");
        labelled("for alert", "alertname");
        break;
      case EventMark::Variant::kRecordedOnly:
        add("recorded only, not carried out");
        break;
      case EventMark::Variant::kFailed:
        add("failed: " + fieldText(payload, "error"));
        break;
      default:
        add("carried out");
        break;
    }
  } else if (e.kind == "proposal" || e.kind == "approval") {
    add(fieldText(payload, "action_id"));
    std::string target = targetText(payload);
    if (!target.empty()) {
      add("on " + target);
    }
  } else if (e.kind == "note") {
    add(fieldText(payload, "phase"));
    // With an empty label the part begins with the space that labelled puts before the value; the
    // joining loop below removes it.
    labelled("", "note");
    labelled("error:", "error");
  } else if (e.kind == "recovered" || e.kind == "timeout") {
    if (payload.is_object() && payload.contains("recovered")) {
      add(payload.value("recovered", false) ? "recovered" : "not recovered");
    }
  }
  // A kind without a branch above, or a payload lacking the expected members, still gets a line:
  // the raw payload on one line, cut to kMaxSummaryField.
  if (parts.empty()) {
    return cut(core::oneLine(e.payload));
  }
  std::string out;
  for (std::string& p : parts) {
    if (p.starts_with(' ')) {
      p.erase(0, 1);
    }
    out += (out.empty() ? "" : ", ") + p;
  }
  return out;
}

// The span charted: from the first thing known to the last, so that an event after the fault
// was cleared is drawn at its own time; at least a second.
void chartSpan(ScenarioReport& s) {
  const ScenarioPhases& p = s.phases;
  // A scenario known only from a verdict, or from an injection without times, has no first moment;
  // it stays uncharted and the page shows a note in place of its charts.
  if (!p.first || !s.ran) {
    return;
  }
  s.charted = true;
  s.from = *p.first;
  // The extra second keeps the span above zero when everything known happened at one moment.
  s.to = std::max(p.last.value_or(s.from), s.from + std::chrono::seconds(1));
  auto span = std::chrono::duration_cast<std::chrono::seconds>(s.to - s.from);
  // The division is in whole seconds. A span of 3600 s gives a step of 15 s; one of 600 s would
  // give 2 s and is raised to kMinStep, 5 s.
  s.step = std::max(kMinStep, span / kSamplesPerChart);
}

}  // namespace

// The time taken from the inject note comes first, even where an injection row has since replaced
// phases.inject. The latter serves when the note gave no time.
std::optional<core::Time> faultTime(const ScenarioReport& s) {
  return s.t_inject ? s.t_inject : s.phases.inject;
}

bool alertCounted(core::Time first_notice, const std::optional<core::Time>& starts_at,
                  core::Time t_inject) {
  // The notice must come strictly after the injection: one at the same moment does not count. An
  // alert without a start of its own is judged by its notice alone; a known start may lie before
  // the injection by at most kAlertStartSlack.
  return first_notice > t_inject && (!starts_at || *starts_at >= t_inject - kAlertStartSlack);
}

// At most kMaxNames names are stored, with indexes 0 to 254, so index 255 falls past the end and
// reads "other". The static string lets the function return a reference in that case too.
const std::string& nameOf(const RunReport& r, uint8_t i) {
  static const std::string kOther = "other";
  return i < r.names.size() ? r.names[i] : kOther;
}

RunReportBuilder::RunReportBuilder(store::RunRow run) {
  // The run's own timing where it was recorded, else the service's.
  auto duration = [](double s) {
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
  };
  // Only recorded values replace the defaults in report_. Both are read before run is moved into
  // the report at the end.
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
    // Grows in step with scenarios, so that one index serves both. Callers keep the index and not
    // a reference, since adding a scenario can move the others in memory.
    alert_index_.emplace_back();
  }
  return it->second;
}

uint8_t RunReportBuilder::nameIndex(std::string_view name) {
  auto it = name_index_.find(name);
  if (it != name_index_.end()) {
    return it->second;
  }
  if (report_.names.size() >= kMaxNames) {
    // The name is not stored, so the table stays at its limit and each later use of that name
    // comes here again. Kinds and actors share this one table.
    return static_cast<uint8_t>(kMaxNames);  // drawn as "other"
  }
  auto i = static_cast<uint8_t>(report_.names.size());
  report_.names.emplace_back(name);
  name_index_.emplace(std::string(name), i);
  return i;
}

void RunReportBuilder::addEvent(const store::EventRow& e) {
  // Events that belong to no scenario add nothing to the report built here.
  if (!e.scenario_id || e.scenario_id->empty()) {
    return;
  }
  // A scenario's events mostly follow each other: the last scenario is tried first.
  if (last_ == SIZE_MAX || report_.scenarios[last_].id != *e.scenario_id) {
    last_ = scenarioIndex(*e.scenario_id);
  }
  ScenarioReport& s = report_.scenarios[last_];
  widen(s.phases, e.ts);
  EventMark m{e.ts, nameIndex(e.kind), nameIndex(e.actor), EventMark::Variant::kPlain,
              EventMark::kNoDetail};
  ScenarioPhases& p = s.phases;
  // Taken before a detail is added, so the same answer decides both the parsing of the payload and
  // the storing of its summary. Past kMaxDetails, events are still marked and still move the
  // phases.
  const bool summarised = s.details.size() < kMaxDetails;
  // Only the payloads a mark or a summary needs are read.
  core::Json payload;
  if (summarised || e.kind == "note" || e.kind == "alert" || e.kind == "action") {
    payload = core::parseStoredJSON(e.payload).value_or(core::Json());
  }
  if (e.kind == "note") {
    foldNote(s, e, payload);
  } else if (e.kind == "alert") {
    m.variant = foldAlert(s, alert_index_[last_], e, payload);
  } else if ((e.kind == "recovered" || e.kind == "timeout") && !p.judged) {
    p.judged = e.ts;
  } else if (e.kind == "proposal" && !p.proposed) {
    p.proposed = e.ts;
  } else if (e.kind == "approval" && !p.approved) {
    p.approved = e.ts;
  } else if (e.kind == "action") {
    m.variant = actionVariant(e, payload);
    bool carried_out =
        m.variant == EventMark::Variant::kCarriedOut || m.variant == EventMark::Variant::kFailed;
    // The first action that was attempted sets the phase, failed or not; observations and
    // recorded-only actions do not. The text reads, for example, "restart by human, failed".
    if (carried_out && !p.acted) {
      p.acted = e.ts;
      std::string id = fieldText(payload, "action_id");
      p.action = (id.empty() ? std::string("action") : id) + " by " + cut(e.actor) +
                 (m.variant == EventMark::Variant::kFailed ? ", failed" : "");
    }
  }
  if (summarised) {
    m.detail = static_cast<uint32_t>(s.details.size());
    // The summary is made after the event was folded in, with the fault time known so far. An
    // alert can be compared with the fault only if the inject note was added before it.
    EventDetail d{summaryOf(e, payload, m.variant, report_.run.started_at, faultTime(s)), "",
                  false};
    // The budget is shared by all scenarios of the run. The test uses the most this payload could
    // take after shortening, so a small one may still fit after a larger one was dropped.
    if (payload_bytes_ + std::min(e.payload.size(), kMaxDetailPayload) <= kDetailPayloadBudget) {
      d.payload = core::truncate(e.payload, kMaxDetailPayload);
      payload_bytes_ += d.payload.size();
    } else {
      d.payload_dropped = true;
    }
    s.details.push_back(std::move(d));
  }
  s.events.push_back(m);
}

void RunReportBuilder::addInjection(store::InjectionRow injection) {
  // Creates the scenario when no event has named it. An injection row is proof enough that it ran,
  // even if the runner's notes are absent.
  ScenarioReport& s = report_.scenarios[scenarioIndex(injection.scenario_id)];
  s.ran = true;
  if (injection.t_inject) {
    // The row's time replaces the one from the inject note. Widening here and for the clearing
    // makes the chart reach both moments even when no event lies near them.
    s.phases.inject = injection.t_inject;
    widen(s.phases, *injection.t_inject);
  }
  if (injection.t_clear) {
    s.phases.cleared = injection.t_clear;
    widen(s.phases, *injection.t_clear);
  }
  // Moved last, because the times above are read from it. A further row for the same scenario
  // would replace this one.
  s.injection = std::move(injection);
}

void RunReportBuilder::addVerdicts(store::List<store::Verdict> verdicts) {
  // An error does not discard the rows that came with it; both go into the report.
  if (verdicts.err) {
    report_.verdicts_error = verdicts.err->message();
  }
  for (const store::Verdict& v : verdicts.rows) {
    ScenarioReport& s = report_.scenarios[scenarioIndex(v.scenario_id)];
    s.ran = true;
    // Copied, because the whole list is moved into the report afterwards for the verdict table.
    s.verdict = v;
  }
  report_.verdicts = std::move(verdicts.rows);
}

void RunReportBuilder::setEventsError(std::string message) {
  report_.events_error = std::move(message);
}

// Uses up the builder: the scenarios are moved out and get new positions, so the stored indexes no
// longer fit and nothing may be added afterwards.
RunReport RunReportBuilder::finish() && {
  std::vector<ScenarioReport> ran;
  ran.reserve(report_.scenarios.size());
  for (ScenarioReport& s : report_.scenarios) {
    if (!s.ran) {
      // Only the id and the number of events survive. A name seen in three alerts and nothing else
      // becomes one entry with the count 3, and its marks and summaries are dropped.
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
  // Events go before injections, so that a recorded injection time has the last word over the
  // note's. Rows that were read are added even when reading ended in an error.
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
    // The scenario with the latest known moment is the current one; on a tie the later one in the
    // list wins. One without any time is passed over, so last can be dereferenced below.
    if (s.phases.last && (!current || *s.phases.last >= *current->phases.last)) {
      current = &s;
    }
  }
  if (!current) {
    return std::nullopt;
  }
  const ScenarioPhases& p = current->phases;
  LiveState live{current->id, "", *p.last, std::nullopt};
  // What remains of a limit, never below zero: 150 s into a limit of 600 s leaves 450 s, and after
  // 700 s the answer is 0.
  auto left = [&](core::Time since, core::Duration limit) {
    return std::max(core::Duration::zero(), limit - (*report.now - since));
  };
  // Tested from the last step back to the first, because the times of earlier phases stay set.
  // With baseline, inject and judged all known the answer must be "reverting"; the opposite order
  // would stop at "baseline".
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
    // Something is known of the scenario, but none of the phases above. The state then counts from
    // its latest moment, as set when live was created.
    live.phase = "starting";
  }
  return live;
}

}  // namespace report
