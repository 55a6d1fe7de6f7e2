#include "report/run_report.h"

#include "core/json.h"
#include "core/text.h"
#include "report/html.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace report {
namespace {

constexpr size_t kMaxTitlePayload = 300;
// About this many samples across a series chart, never closer than kMinStep.
constexpr int64_t kSamplesPerChart = 240;
constexpr std::chrono::seconds kMinStep{5};

double epochSeconds(core::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string timeText(const std::optional<core::Time>& t) {
  return t ? core::formatTime(*t) : std::string("-");
}

// The "phase" of a runner's note, read from its stored payload.
std::string phaseOf(const store::EventRow& e) {
  if (e.kind != "note") {
    return "";
  }
  auto payload = core::parseStoredJSON(e.payload);
  if (!payload || !payload->is_object()) {
    return "";
  }
  auto it = payload->find("phase");
  return it != payload->end() && it->is_string() ? it->get<std::string>() : "";
}

// The window an inject note records; none when it does not.
std::optional<InjectWindow> injectWindowOf(const store::EventRow& note) {
  core::Json payload = note.payloadJSON();
  auto when = [&](const char* key) -> std::optional<core::Time> {
    if (!payload.is_object()) {
      return std::nullopt;
    }
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) {
      return std::nullopt;
    }
    auto t = core::parseTime(it->get<std::string>());
    return t ? std::optional<core::Time>(*t) : std::nullopt;
  };
  auto started = when("started_at");
  auto returned = when("returned_at");
  if (!started || !returned) {
    return std::nullopt;
  }
  return InjectWindow{*started, *returned};
}

// The phases of the scenario, and the window of its first inject note.
ScenarioPhases phasesOf(const std::vector<store::EventRow>& events,
                        const std::optional<store::InjectionRow>& injection,
                        std::optional<InjectWindow>& inject_window) {
  ScenarioPhases p;
  auto widen = [&p](core::Time t) {
    p.first = p.first ? std::min(*p.first, t) : t;
    p.last = p.last ? std::max(*p.last, t) : t;
  };
  for (const store::EventRow& e : events) {
    widen(e.ts);
    std::string phase = phaseOf(e);
    if (phase == "baseline" && !p.baseline) {
      p.baseline = e.ts;
    } else if (phase == "inject" && !p.inject) {
      p.inject = e.ts;
      inject_window = injectWindowOf(e);
    } else if (phase == "revert") {
      p.reverted = e.ts;
    } else if ((e.kind == "recovered" || e.kind == "timeout") && !p.judged) {
      p.judged = e.ts;
    }
  }
  if (injection) {
    if (injection->t_inject) {
      p.inject = injection->t_inject;
      widen(*injection->t_inject);
    }
    if (injection->t_clear) {
      p.cleared = injection->t_clear;
      widen(*injection->t_clear);
    }
  }
  return p;
}

// The span charted: from the baseline (or the first thing known) to the last thing known,
// so that an event after the fault was cleared is drawn at its own time; at least a second.
void chartSpan(ScenarioReport& s) {
  const ScenarioPhases& p = s.phases;
  if (!p.first) {
    return;
  }
  s.charted = true;
  s.from = p.baseline.value_or(*p.first);
  s.to = std::max(p.last.value_or(s.from), s.from + std::chrono::seconds(1));
  auto span = std::chrono::duration_cast<std::chrono::seconds>(s.to - s.from);
  s.step = std::max(kMinStep, span / kSamplesPerChart);
}

std::vector<Band> bandsOf(const ScenarioPhases& p) {
  std::vector<Band> bands;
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
    bands.push_back({"baseline", epochSeconds(*p.baseline), inject, 0});
  }
  double observed_to = p.judged ? epochSeconds(*p.judged) : reverted.value_or(last);
  bands.push_back({"observation", inject, observed_to, 0});
  if (reverted) {
    bands.push_back({"revert", observed_to, *reverted, 0});
  }
  double cleared = p.cleared ? epochSeconds(*p.cleared) : reverted.value_or(last);
  bands.push_back({"injected", inject, cleared, 1});
  return bands;
}

Marker markerOf(const store::EventRow& e) {
  Marker m{epochSeconds(e.ts), e.kind, e.actor, ""};
  m.title = core::formatTime(e.ts) + "  " + e.kind + " by " + e.actor + ": " +
            core::truncate(e.payload, kMaxTitlePayload);
  return m;
}

void appendMeta(std::string& out, std::string_view name, std::string_view value) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  appendEscaped(out, value);
  out += "</dd>";
}

std::string optInt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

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
      "<th>action match</th><th>misjudgements</th><th>notes</th></tr>";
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
    out += "<td class=\"num\">" + std::to_string(v.misjudge_count) + "</td><td class=\"note\">";
    appendEscaped(out, v.notes);
    out += "</td></tr>";
  }
  out += "</table>\n";
}

constexpr std::string_view kLegend =
    "<p class=\"legend note\"><span>&#9650; alert</span><span>&#9670; diagnosis</span>"
    "<span>&#9632; proposal, approval</span><span>&#9679; other events</span>"
    "<span><i style=\"background:#e5534b\"></i>alert sender</span>"
    "<span><i style=\"background:#8256d0\"></i>ai</span>"
    "<span><i style=\"background:#2f81f7\"></i>auto, ai-approved</span>"
    "<span><i style=\"background:#d4a72c\"></i>human</span>"
    "<span><i style=\"background:#2da44e\"></i>judge</span>"
    "<span><i style=\"background:#8c959f\"></i>runner</span>"
    "<span><i style=\"background:#1b7c83\"></i>platform, runbook</span></p>";

void appendScenario(std::string& out, const ScenarioReport& s) {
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
  TimeScale scale{epochSeconds(s.from), epochSeconds(s.to), 840};
  std::vector<Marker> markers;
  markers.reserve(s.events.size());
  for (const store::EventRow& e : s.events) {
    markers.push_back(markerOf(e));
  }
  out += "<h3>Timeline (UTC)</h3>";
  appendTimelineSVG(out, scale, bandsOf(s.phases), markers);
  out += kLegend;
  out += "<h3>Service-level objectives</h3>";
  for (const SeriesChart& chart : s.series) {
    out += seriesSVG(scale, chart);
  }
  out += "</section>\n";
}

}  // namespace

RunReport assembleRunReport(RunRows rows) {
  RunReport report;
  report.run = std::move(rows.run);
  if (rows.verdicts.err) {
    report.verdicts_error = rows.verdicts.err->message();
  }
  if (rows.events.err) {
    report.events_error = rows.events.err->message();
  }
  std::vector<ScenarioReport>& out = report.scenarios;
  std::map<std::string, size_t> index;
  auto index_of = [&](const std::string& id) {
    auto [it, added] = index.emplace(id, out.size());
    if (added) {
      out.emplace_back();
      out.back().id = id;
    }
    return it->second;
  };
  // A run can log tens of thousands of events: each scenario's are counted first, so that
  // they move once, into a vector of the right size. A scenario's events mostly follow each
  // other, so the last scenario is tried before the index.
  std::vector<size_t> of_event(rows.events.rows.size(), SIZE_MAX);
  std::vector<size_t> sizes;
  size_t last = SIZE_MAX;
  for (size_t i = 0; i < rows.events.rows.size(); ++i) {
    const store::EventRow& e = rows.events.rows[i];
    if (!e.scenario_id || e.scenario_id->empty()) {
      continue;
    }
    if (last == SIZE_MAX || out[last].id != *e.scenario_id) {
      last = index_of(*e.scenario_id);
    }
    sizes.resize(out.size());
    sizes[last]++;
    of_event[i] = last;
  }
  for (size_t k = 0; k < sizes.size(); ++k) {
    out[k].events.reserve(sizes[k]);
  }
  for (size_t i = 0; i < rows.events.rows.size(); ++i) {
    if (of_event[i] != SIZE_MAX) {
      out[of_event[i]].events.push_back(std::move(rows.events.rows[i]));
    }
  }
  for (store::InjectionRow& i : rows.injections.rows) {
    out[index_of(i.scenario_id)].injection = std::move(i);
  }
  for (const store::Verdict& v : rows.verdicts.rows) {
    out[index_of(v.scenario_id)].verdict = v;
  }
  report.verdicts = std::move(rows.verdicts.rows);
  for (ScenarioReport& s : out) {
    s.phases = phasesOf(s.events, s.injection, s.inject_window);
    chartSpan(s);
  }
  return report;
}

std::string renderRunReport(const RunReport& report) {
  size_t events = 0;
  for (const ScenarioReport& s : report.scenarios) {
    events += s.events.size();
  }
  std::string out;
  out.reserve(16384 + events * 420);
  appendPageStart(out, "Run " + report.run.run_id + " (" + report.run.campaign + ")");
  appendHeader(out, report.run);
  appendVerdictTable(out, report);
  if (report.events_error) {
    out += "<p class=\"error\">events could not be read: ";
    appendEscaped(out, *report.events_error);
    out += "</p>";
  }
  for (const ScenarioReport& s : report.scenarios) {
    appendScenario(out, s);
  }
  appendPageEnd(out);
  return out;
}

}  // namespace report
