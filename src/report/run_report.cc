#include "report/run_report.h"

#include "core/json.h"
#include "core/text.h"
#include "report/html.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace report {
namespace {

constexpr size_t kMaxDetailPayload = 160;
// About this many samples across a series chart, never closer than kMinStep.
constexpr int64_t kSamplesPerChart = 240;
constexpr std::chrono::seconds kMinStep{5};
// The plot width of a scenario's charts, and the pixels one aggregated mark stands for.
constexpr double kPlotWidth = 840;
constexpr double kMarkPixels = 4;
// Alert names with a lane of their own; later names share the last lane.
constexpr size_t kMaxAlertLanes = 24;
// Distinct event kinds and actors named; later ones are drawn as "other".
constexpr size_t kMaxNames = 256;
// Judge checks drawn per scenario, scenarios not run listed by name.
constexpr size_t kMaxChecks = 2000;
constexpr size_t kMaxNotRunListed = 50;
// The page goes out in pieces of about this size.
constexpr size_t kChunk = size_t{64} * 1024;

double epochSeconds(core::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

core::Time addSeconds(core::Time t, double s) {
  return t + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
}

std::string timeText(const std::optional<core::Time>& t) {
  return t ? core::formatTime(*t) : std::string("-");
}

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

// The time the verdict's figures count from: the fault's time as the inject note gives it,
// else the injection's.
std::optional<core::Time> faultTime(const ScenarioReport& s) {
  return s.t_inject ? s.t_inject : s.phases.inject;
}

std::string figure(double v) { return fmt::format("{:.1f} s", v); }

std::vector<Band> bandsOf(const ScenarioReport& s) {
  const ScenarioPhases& p = s.phases;
  std::vector<Band> bands;
  if (s.inject_window) {
    bands.push_back({"inject-window", epochSeconds(s.inject_window->started),
                     epochSeconds(s.inject_window->returned), 1, "inject step"});
  }
  if (!p.inject || !p.last) {
    return bands;
  }
  double inject = epochSeconds(*p.inject);
  double last = epochSeconds(*p.last);
  std::optional<double> reverted;
  if (p.reverted) {
    reverted = epochSeconds(*p.reverted);
  }
  if (p.baseline) {
    bands.push_back({"baseline", epochSeconds(*p.baseline), inject, 0, ""});
  }
  double observed_to = p.judged ? epochSeconds(*p.judged) : reverted.value_or(last);
  bands.push_back({"observation", inject, observed_to, 0, ""});
  if (reverted) {
    bands.push_back({"revert", observed_to, *reverted, 0, ""});
  }
  // The fault is live until the revert step has run; a scenario that reverts nothing keeps it
  // to its clear, or to the last thing known.
  double fault_end = reverted.value_or(p.cleared ? epochSeconds(*p.cleared) : last);
  bands.push_back({"injected", inject, fault_end, 1, "fault live"});
  if (s.verdict && s.verdict->impaired_from) {
    const store::Verdict& v = *s.verdict;
    double to =
        v.restored_at ? epochSeconds(*v.restored_at) : (p.judged ? epochSeconds(*p.judged) : last);
    bands.push_back({"impaired", epochSeconds(*v.impaired_from), to, 2,
                     v.restored_at ? "impaired" : "impaired, not restored"});
  }
  return bands;
}

// The moments of the verdict's figures, found as the verdict finds them.
std::vector<Guide> guidesOf(const ScenarioReport& s) {
  std::vector<Guide> guides;
  auto t0 = faultTime(s);
  if (t0) {
    guides.push_back({epochSeconds(*t0), "injection", "g-inject"});
  }
  const store::Verdict* v = s.verdict ? &*s.verdict : nullptr;
  if (t0 && v && v->mttd_s) {
    guides.push_back({epochSeconds(addSeconds(*t0, *v->mttd_s)), "first alert", "g-alert"});
  }
  if (s.phases.approved) {
    guides.push_back({epochSeconds(*s.phases.approved), "approval", "g-approval"});
  }
  if (s.phases.acted) {
    guides.push_back({epochSeconds(*s.phases.acted), "action", "g-action"});
  }
  if (v && v->restored_at) {
    guides.push_back({epochSeconds(*v->restored_at), "service restored", "g-restored"});
  }
  if (t0 && v && v->mttr_s) {
    guides.push_back({epochSeconds(addSeconds(*t0, *v->mttr_s)), "SLO recovery", "g-recovered"});
  }
  return guides;
}

std::vector<FigureSpan> figuresOf(const ScenarioReport& s) {
  std::vector<FigureSpan> figures;
  if (!s.verdict) {
    return figures;
  }
  const store::Verdict& v = *s.verdict;
  auto t0 = faultTime(s);
  if (t0 && v.mttd_s) {
    figures.push_back(
        {epochSeconds(*t0), epochSeconds(addSeconds(*t0, *v.mttd_s)), "MTTD " + figure(*v.mttd_s)});
  }
  if (v.mtta_s && s.phases.proposed && s.phases.approved) {
    figures.push_back({epochSeconds(*s.phases.proposed), epochSeconds(*s.phases.approved),
                       "MTTA " + figure(*v.mtta_s)});
  }
  if (t0 && v.mttr_s) {
    figures.push_back(
        {epochSeconds(*t0), epochSeconds(addSeconds(*t0, *v.mttr_s)), "MTTR " + figure(*v.mttr_s)});
  }
  if (v.ttr_s && v.restored_at) {
    // Counted from the start of the inject step.
    core::Time from =
        s.inject_window ? s.inject_window->started : addSeconds(*v.restored_at, -*v.ttr_s);
    figures.push_back(
        {epochSeconds(from), epochSeconds(*v.restored_at), "time to restore " + figure(*v.ttr_s)});
  }
  return figures;
}

// The judge's evaluations: one every judge_every from the injection until the observation
// ended (they are not recorded one by one).
std::vector<double> checksOf(const ScenarioReport& s, core::Duration every) {
  std::vector<double> checks;
  auto t0 = faultTime(s);
  if (!t0 || every <= core::Duration::zero() || !s.phases.last) {
    return checks;
  }
  core::Time end = s.phases.judged.value_or(s.phases.reverted.value_or(*s.phases.last));
  for (core::Time t = *t0 + every; t <= end + std::chrono::seconds(1) && checks.size() < kMaxChecks;
       t += every) {
    checks.push_back(epochSeconds(t));
  }
  return checks;
}

const std::string& nameOf(const RunReport& r, uint16_t i) {
  static const std::string kOther = "other";
  return i < r.names.size() ? r.names[i] : kOther;
}

std::string titleOf(const RunReport& r, const ScenarioReport& s, const EventMark& m) {
  std::string title =
      core::formatTime(m.ts) + "  " + nameOf(r, m.kind) + " by " + nameOf(r, m.actor);
  if (m.detail < s.details.size()) {
    title += ": " + s.details[m.detail];
  }
  return title;
}

// The events as marks: one per event, or one per kind for the events of the kind that fall
// on the same few pixels.
std::vector<Marker> markersOf(const RunReport& r, const ScenarioReport& s, const TimeScale& scale) {
  struct Open {
    int64_t column = -1;
    const EventMark* first = nullptr;
    core::Time last;
    size_t count = 0;
  };
  std::map<uint16_t, Open> open;
  std::vector<Marker> out;
  auto emit = [&](const Open& o) {
    Marker m{epochSeconds(o.first->ts), nameOf(r, o.first->kind), nameOf(r, o.first->actor), "",
             o.count};
    if (o.count == 1) {
      m.title = titleOf(r, s, *o.first);
    } else {
      m.title = fmt::format("{} {} events from {} to {}; the first: {}", o.count, m.kind,
                            core::formatTime(o.first->ts), core::formatTime(o.last),
                            titleOf(r, s, *o.first));
    }
    out.push_back(std::move(m));
  };
  for (const EventMark& e : s.events) {
    auto column = static_cast<int64_t>(std::floor(scale.x(epochSeconds(e.ts)) / kMarkPixels));
    Open& o = open[e.kind];
    if (o.count > 0 && o.column != column) {
      emit(o);
      o.count = 0;
    }
    if (o.count == 0) {
      o.column = column;
      o.first = &e;
    }
    o.last = e.ts;
    ++o.count;
  }
  for (const auto& [kind, o] : open) {
    if (o.count > 0) {
      emit(o);
    }
  }
  return out;
}

std::vector<AlertRow> alertRowsOf(const ScenarioReport& s) {
  std::vector<AlertRow> rows;
  double end = s.phases.last ? epochSeconds(*s.phases.last) : 0;
  for (const AlertLane& lane : s.alerts) {
    AlertRow row;
    row.name = lane.name;
    for (const AlertSpan& sp : lane.spans) {
      row.spans.push_back({epochSeconds(sp.from), sp.to ? epochSeconds(*sp.to) : end, !sp.to});
    }
    row.repeats.reserve(lane.repeats.size());
    for (core::Time t : lane.repeats) {
      row.repeats.push_back(epochSeconds(t));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void appendMeta(std::string& out, std::string_view name, std::string_view value) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  appendEscaped(out, value);
  out += "</dd>";
}

std::string optInt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

std::string durationText(core::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) {
    s = 0;
  }
  return s < 120 ? fmt::format("{} s", s) : fmt::format("{} min {:02} s", s / 60, s % 60);
}

void appendLive(std::string& out, const RunReport& report) {
  if (report.run.status != "running" || !report.now) {
    return;
  }
  out += "<div class=\"live\"><strong>Running.</strong> ";
  if (auto live = liveStateOf(report)) {
    out += "Scenario <a href=\"#scenario-";
    appendEscaped(out, live->scenario);
    out += "\">";
    appendEscaped(out, live->scenario);
    out += "</a>, ";
    appendEscaped(out, live->phase);
    out += " for " + durationText(*report.now - live->since);
    if (live->left) {
      out += ", at most " + durationText(*live->left) + " left";
    }
    out += ". ";
  } else {
    out += "No scenario has started yet. ";
  }
  out += "This page reloads itself every 10 s; once the run has ended, <a href=\"/runs/";
  appendEscaped(out, report.run.run_id);
  out += "/report\">this address</a> shows its finished report.</div>\n";
}

void appendHeader(std::string& out, const store::RunRow& run) {
  out += "<h1>Run ";
  appendEscaped(out, run.run_id);
  out += "</h1><dl class=\"meta\">";
  appendMeta(out, "campaign", run.campaign);
  appendMeta(out, "model", run.model.value_or("-"));
  appendMeta(out, "status", run.status);
  appendMeta(out, "git revision", run.git_sha.value_or("-"));
  appendMeta(out, "started", core::formatTime(run.started_at));
  appendMeta(out, "finished", timeText(run.finished_at));
  appendMeta(out, "drift before", optInt(run.drift_before));
  appendMeta(out, "drift after", optInt(run.drift_after));
  appendMeta(out, "auto-approval delay",
             run.auto_approve ? std::to_string(*run.auto_approve) + " s" : std::string("-"));
  appendMeta(out, "notes", run.notes.value_or(""));
  out += "</dl>\n";
}

void appendYesNo(std::string& out, std::optional<bool> v) {
  if (!v) {
    out += "<td>-</td>";
  } else {
    out += *v ? "<td class=\"yes\">yes</td>" : "<td class=\"no\">no</td>";
  }
}

void appendVerdictTable(std::string& out, const RunReport& report) {
  out += "<h2>Verdicts</h2>";
  if (report.verdicts_error) {
    out += "<p class=\"error\">verdicts could not be read: ";
    appendEscaped(out, *report.verdicts_error);
    out += "</p>";
  }
  if (report.verdicts.empty()) {
    out += "<p class=\"note\">No verdict yet.</p>\n";
    return;
  }
  out +=
      "<table class=\"verdicts\"><tr><th>scenario</th><th>recovered</th><th>layer</th>"
      "<th>MTTD s</th><th>MTTA s</th><th>recovered (SLO windows) s</th>"
      "<th>service restored s</th><th>diagnosis score</th>"
      "<th>action match</th><th>misjudgements</th><th>last check</th></tr>";
  for (const store::Verdict& v : report.verdicts) {
    out += "<tr><td>";
    appendEscaped(out, v.scenario_id);
    out += "</td>";
    appendYesNo(out, v.recovered);
    out += "<td class=\"num\">" + optInt(v.layer_actual) + "</td>";
    for (const auto& n : {v.mttd_s, v.mtta_s, v.mttr_s, v.ttr_s}) {
      out += "<td class=\"num\">" + cellNumber(n) + "</td>";
    }
    out += "<td class=\"num\">" + cellNumber(v.diagnosis_score) + "</td>";
    appendYesNo(out, v.action_match);
    out += "<td class=\"num\">" + std::to_string(v.misjudge_count) +
           "</td><td class=\"note\" title=\"";
    appendEscaped(out, core::truncate(v.notes, 1000));
    out += "\">";
    appendEscaped(out, readableNotes(v.notes));
    out += "</td></tr>";
  }
  out += "</table>\n";
}

constexpr std::string_view kLegend =
    "<p class=\"legend note\"><span>&#9650; alert</span><span>&#9670; diagnosis</span>"
    "<span>&#9632; proposal, approval</span><span>&#9679; other events</span>"
    "<span>a mark with a number (or a bold outline): that many events on those pixels</span>"
    "<span><i style=\"background:#e5534b\"></i>alert sender</span>"
    "<span><i style=\"background:#8256d0\"></i>ai</span>"
    "<span><i style=\"background:#2f81f7\"></i>auto, ai-approved</span>"
    "<span><i style=\"background:#d4a72c\"></i>human</span>"
    "<span><i style=\"background:#2da44e\"></i>judge</span>"
    "<span><i style=\"background:#8c959f\"></i>runner</span>"
    "<span><i style=\"background:#1b7c83\"></i>platform, runbook</span><br>"
    "<span>alert lanes: a bar from firing to resolved (dashed: never resolved), &#9670; "
    "repeated notices</span><span>judge checks: every {} s from the injection to the end of "
    "the observation, derived from the judge's interval (single checks are not recorded)"
    "</span><span>vertical lines: the moments the verdict's figures are measured between"
    "</span></p>";

void appendEventTable(std::string& out, const RunReport& r, const ScenarioReport& s) {
  out += fmt::format(
      "<details class=\"events\"><summary>Events ({})</summary><table>"
      "<tr><th>time (UTC)</th><th>from injection</th><th>kind</th><th>actor</th>"
      "<th>payload</th></tr>",
      s.events.size());
  auto t0 = faultTime(s);
  size_t listed = 0;
  for (const EventMark& e : s.events) {
    if (e.detail >= s.details.size()) {
      continue;
    }
    ++listed;
    out += "<tr><td>" + core::formatTime(e.ts) + "</td><td class=\"num\">";
    if (t0) {
      out += relativeText(core::seconds(e.ts - *t0));
    }
    out += "</td><td>";
    appendEscaped(out, nameOf(r, e.kind));
    out += "</td><td>";
    appendEscaped(out, nameOf(r, e.actor));
    out += "</td><td class=\"payload\">";
    appendEscaped(out, s.details[e.detail]);
    out += "</td></tr>";
  }
  out += "</table>";
  if (listed < s.events.size()) {
    out += fmt::format(
        "<p class=\"note\">{} more events are drawn above but not listed here; the run's "
        "record (GET /runs/",
        s.events.size() - listed);
    appendEscaped(out, r.run.run_id);
    out += ") has every one.</p>";
  }
  out += "</details>";
}

void appendScenario(std::string& out, const RunReport& r, const ScenarioReport& s) {
  out += "<section class=\"scenario\" id=\"scenario-";
  appendEscaped(out, s.id);
  out += "\"><h2>";
  appendEscaped(out, s.id);
  out += "</h2>";
  if (!s.charted) {
    out += "<p class=\"note\">No events recorded for this scenario.</p></section>\n";
    return;
  }
  if (s.inject_window) {
    const InjectWindow& w = *s.inject_window;
    out += "<p class=\"note\">";
    appendEscaped(out, fmt::format("inject step: started {}, returned {} ({:.1f} s); the fault "
                                   "may have been live from its start",
                                   core::formatTime(w.started), core::formatTime(w.returned),
                                   core::seconds(w.returned - w.started)));
    out += "</p>";
  }
  TimeScale scale{epochSeconds(s.from), epochSeconds(s.to), kPlotWidth, std::nullopt};
  if (auto t0 = faultTime(s)) {
    scale.origin = epochSeconds(*t0);
  }
  Timeline tl;
  tl.bands = bandsOf(s);
  tl.figures = figuresOf(s);
  tl.checks = checksOf(s, r.judge_every);
  auto every_s = std::chrono::duration_cast<std::chrono::seconds>(r.judge_every).count();
  tl.checks_title = fmt::format(
      "the judge checks the objectives every {} s from the injection until they have "
      "recovered or the window has passed; these times follow from that interval",
      every_s);
  tl.alerts = alertRowsOf(s);
  tl.markers = markersOf(r, s, scale);
  tl.guides = guidesOf(s);
  out += "<h3>Timeline</h3>";
  appendTimelineSVG(out, scale, tl);
  out += fmt::format(fmt::runtime(kLegend), every_s);
  out += "<h3>Service-level objectives</h3>";
  for (size_t i = 0; i < s.series.size(); ++i) {
    out += seriesSVG(scale, s.series[i], tl.guides, i + 1 == s.series.size());
  }
  appendEventTable(out, r, s);
  out += "</section>\n";
}

void appendNotRun(std::string& out, const RunReport& r) {
  if (r.not_run.empty()) {
    return;
  }
  out += fmt::format(
      "<h2>Scenarios this run did not run</h2><p class=\"note\">{} scenario names appear only in "
      "events (proposals, alerts) and were never run; they have no charts.</p><ul "
      "class=\"not-run\">",
      r.not_run.size());
  for (size_t i = 0; i < r.not_run.size() && i < kMaxNotRunListed; ++i) {
    out += "<li>";
    appendEscaped(out, core::truncate(r.not_run[i].first, 200));
    size_t n = r.not_run[i].second;
    out += fmt::format(" ({} event{})</li>", n, n == 1 ? "" : "s");
  }
  if (r.not_run.size() > kMaxNotRunListed) {
    out += fmt::format("<li>and {} more</li>", r.not_run.size() - kMaxNotRunListed);
  }
  out += "</ul>\n";
}

// One objective's verdict on the last check: its name and value when it failed.
struct ObjectiveCheck {
  const char* ok;
  const char* value;
  const char* name;
  const char* unit;
};

}  // namespace

RunReportBuilder::RunReportBuilder(store::RunRow run) { report_.run = std::move(run); }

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

std::string readableNotes(std::string_view notes) {
  constexpr std::string_view kPrefix = "last_slo=";
  if (!notes.starts_with(kPrefix)) {
    return std::string(notes);
  }
  size_t end = notes.rfind('}');
  if (end == std::string_view::npos) {
    return std::string(notes);
  }
  auto doc = core::decodeFirstValue(notes.substr(kPrefix.size(), end + 1 - kPrefix.size()));
  if (!doc || !doc->is_object()) {
    return std::string(notes);
  }
  const core::Json& j = *doc;
  std::string rest(core::trimSpace(notes.substr(end + 1)));
  auto flag = [&](const char* key) { return j.is_object() && j.value(key, false); };
  std::vector<std::string> parts;
  auto at = timeField(j, "at");
  if (!at || epochSeconds(*at) <= 0) {
    parts.emplace_back("no check was made");
  } else {
    static constexpr ObjectiveCheck kChecks[] = {
        {"probe_ok", "probe_min_3m", "probe", ""},
        {"latency_ok", "p95_s", "p95", " s"},
        {"latency_1m_ok", "p95_1m_s", "p95 (1 min)", " s"},
        {"errors_ok", "error_ratio", "error ratio", ""},
    };
    std::vector<std::string> failed;
    for (const ObjectiveCheck& c : kChecks) {
      if (flag(c.ok)) {
        continue;
      }
      auto it = j.find(c.value);
      if (it != j.end() && it->is_number()) {
        failed.push_back(fmt::format("{} {:.3g}{}", c.name, it->get<double>(), c.unit));
      } else if (it != j.end() && it->is_string()) {
        failed.push_back(fmt::format("{} {}", c.name, it->get<std::string>()));
      } else {
        failed.push_back(fmt::format("{} (no value)", c.name));
      }
    }
    std::string head = flag("recovered") ? "recovered" : "not recovered";
    head += " at " + core::formatTime(*at);
    parts.push_back(head);
    if (failed.empty()) {
      parts.emplace_back("all objectives met");
    } else {
      std::string text = "failed: ";
      for (size_t i = 0; i < failed.size(); ++i) {
        text += (i > 0 ? ", " : "") + failed[i];
      }
      parts.push_back(text);
    }
    auto list = [&](const char* key, const char* label) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_array() || it->empty()) {
        return;
      }
      std::string text = label;
      bool first = true;
      for (const core::Json& item : *it) {
        text += first ? " " : ", ";
        first = false;
        text += item.is_string() ? item.get<std::string>() : item.dump();
      }
      parts.push_back(text);
    };
    list("alerts_firing", "alerts firing:");
    list("missing_data", "no data:");
    list("query_errors", "query errors:");
  }
  if (!rest.empty()) {
    parts.push_back(rest);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += (i > 0 ? "; " : "") + parts[i];
  }
  return out;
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

core::Status writeRunReport(const RunReport& report,
                            const std::function<core::Status(std::string_view)>& write) {
  std::string out;
  out.reserve(kChunk * 2);
  auto flush = [&](bool always) -> core::Status {
    if (out.empty() || (!always && out.size() < kChunk)) {
      return {};
    }
    core::Status st = write(out);
    out.clear();
    return st;
  };
  appendPageStart(out, "Run " + report.run.run_id + " (" + report.run.campaign + ")");
  appendLive(out, report);
  appendHeader(out, report.run);
  appendVerdictTable(out, report);
  if (report.events_error) {
    out += "<p class=\"error\">events could not be read: ";
    appendEscaped(out, *report.events_error);
    out += "</p>";
  }
  for (const ScenarioReport& s : report.scenarios) {
    appendScenario(out, report, s);
    RETURN_IF_ERROR(flush(false));
  }
  appendNotRun(out, report);
  appendPageEnd(out);
  return flush(true);
}

std::string renderRunReport(const RunReport& report) {
  std::string page;
  (void)writeRunReport(report, [&](std::string_view chunk) -> core::Status {
    page += chunk;
    return {};
  });
  return page;
}

}  // namespace report
