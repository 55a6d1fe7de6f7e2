#include "report/run_report.h"

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "report/charts.h"
#include "report/html.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace report {
namespace {

constexpr size_t kMaxTitlePayload = 300;

double epochSeconds(core::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string timeText(const std::optional<core::Time>& t) {
  return t ? core::formatTime(*t) : std::string("-");
}

// The times that mark a scenario's phases, read from its events and injection row.
struct Phases {
  std::optional<double> baseline;  // the baseline note
  std::optional<double> inject;    // t_inject
  std::optional<double> judged;    // the recovered or timeout event
  std::optional<double> reverted;  // the revert note
  std::optional<double> cleared;   // t_clear
  double first = 0, last = 0;      // the span of everything known about the scenario
};

struct Scenario {
  std::string id;
  std::vector<const store::EventRow*> events;
  const store::InjectionRow* injection = nullptr;
  const store::Verdict* verdict = nullptr;
};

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

// The inject step's window, "started ... returned ... (N s)", from the inject note; empty when
// the note does not record it.
std::string injectWindowText(const Scenario& s) {
  for (const store::EventRow* e : s.events) {
    if (phaseOf(*e) != "inject") {
      continue;
    }
    core::Json payload = e->payloadJSON();
    auto when = [&](const char* key) -> std::optional<core::Time> {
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
      return "";
    }
    return fmt::format(
        "inject step: started {}, returned {} ({:.1f} s); the fault may have been "
        "live from its start",
        core::formatTime(*started), core::formatTime(*returned),
        core::seconds(*returned - *started));
  }
  return "";
}

Phases phasesOf(const Scenario& s) {
  Phases p;
  std::vector<double> known;
  for (const store::EventRow* e : s.events) {
    double t = epochSeconds(e->ts);
    known.push_back(t);
    std::string phase = phaseOf(*e);
    if (phase == "baseline" && !p.baseline) {
      p.baseline = t;
    } else if (phase == "inject" && !p.inject) {
      p.inject = t;
    } else if (phase == "revert") {
      p.reverted = t;
    } else if ((e->kind == "recovered" || e->kind == "timeout") && !p.judged) {
      p.judged = t;
    }
  }
  if (s.injection != nullptr) {
    if (s.injection->t_inject) {
      p.inject = epochSeconds(*s.injection->t_inject);
      known.push_back(*p.inject);
    }
    if (s.injection->t_clear) {
      p.cleared = epochSeconds(*s.injection->t_clear);
      known.push_back(*p.cleared);
    }
  }
  if (!known.empty()) {
    auto [lo, hi] = std::minmax_element(known.begin(), known.end());
    p.first = *lo;
    p.last = *hi;
  }
  return p;
}

std::vector<Band> bandsOf(const Phases& p) {
  std::vector<Band> bands;
  if (p.baseline && p.inject) {
    bands.push_back({"baseline", *p.baseline, *p.inject, 0});
  }
  if (p.inject) {
    double observed_to = p.judged.value_or(p.reverted.value_or(p.last));
    bands.push_back({"observation", *p.inject, observed_to, 0});
    if (p.reverted) {
      bands.push_back({"revert", observed_to, *p.reverted, 0});
    }
    bands.push_back({"injected", *p.inject, p.cleared.value_or(p.reverted.value_or(p.last)), 1});
  }
  return bands;
}

Marker markerOf(const store::EventRow& e) {
  Marker m{epochSeconds(e.ts), e.kind, e.actor, ""};
  m.title = core::formatTime(e.ts) + "  " + e.kind + " by " + e.actor + ": " +
            core::truncate(e.payload, kMaxTitlePayload);
  return m;
}

// Scenarios in the order they ran: by their first event, then those only known from an
// injection row or a verdict.
std::vector<Scenario> scenariosOf(const RunData& d) {
  std::vector<Scenario> out;
  std::map<std::string, size_t> index;
  auto at = [&](const std::string& id) -> Scenario& {
    auto [it, added] = index.emplace(id, out.size());
    if (added) {
      out.push_back(Scenario{id, {}, nullptr, nullptr});
    }
    return out[it->second];
  };
  for (const store::EventRow& e : d.events.rows) {
    if (e.scenario_id && !e.scenario_id->empty()) {
      at(*e.scenario_id).events.push_back(&e);
    }
  }
  for (const store::InjectionRow& i : d.injections.rows) {
    at(i.scenario_id).injection = &i;
  }
  for (const store::Verdict& v : d.verdicts.rows) {
    at(v.scenario_id).verdict = &v;
  }
  return out;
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

void appendVerdictTable(std::string& out, const store::List<store::Verdict>& verdicts) {
  out += "<h2>Verdicts</h2>";
  if (!verdicts.ok()) {
    out += "<p class=\"error\">verdicts could not be read: ";
    appendEscaped(out, verdicts.err->message());
    out += "</p>";
  }
  if (verdicts.rows.empty()) {
    out += "<p class=\"note\">No verdict yet.</p>\n";
    return;
  }
  out +=
      "<table class=\"verdicts\"><tr><th>scenario</th><th>recovered</th><th>layer</th>"
      "<th>MTTD s</th><th>MTTA s</th><th>recovered (SLO windows) s</th>"
      "<th>service restored s</th><th>diagnosis score</th>"
      "<th>action match</th><th>misjudgements</th><th>notes</th></tr>";
  for (const store::Verdict& v : verdicts.rows) {
    out += "<tr><td>";
    appendEscaped(out, v.scenario_id);
    out += "</td>";
    appendYesNo(out, v.recovered);
    out += "<td class=\"num\">" + optInt(v.layer_actual) + "</td>";
    for (const auto& n : {v.mtt_ds, v.mtt_as, v.mtt_rs, v.tt_rs}) {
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

void appendScenario(std::string& out, const core::Context& ctx, const Scenario& s,
                    metricsquery::RangeQuery& series, const std::vector<SloSeries>& slos) {
  out += "<section class=\"scenario\" id=\"scenario-";
  appendEscaped(out, s.id);
  out += "\"><h2>";
  appendEscaped(out, s.id);
  out += "</h2>";
  Phases p = phasesOf(s);
  if (s.events.empty() && s.injection == nullptr) {
    out += "<p class=\"note\">No events recorded for this scenario.</p></section>\n";
    return;
  }
  if (std::string window = injectWindowText(s); !window.empty()) {
    out += "<p class=\"note\">";
    appendEscaped(out, window);
    out += "</p>";
  }
  double start = p.baseline.value_or(p.first);
  double end = std::max(p.cleared.value_or(p.last), start + 1);
  TimeScale scale{start, end, 840};
  std::vector<Marker> markers;
  markers.reserve(s.events.size());
  for (const store::EventRow* e : s.events) {
    markers.push_back(markerOf(*e));
  }
  out += "<h3>Timeline (UTC)</h3>";
  out += timelineSVG(scale, bandsOf(p), markers);
  out += kLegend;
  out += "<h3>Service-level objectives</h3>";
  auto to_time = [](double secs) {
    return core::Time(std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9)));
  };
  // About 240 points across the chart, never finer than 5 seconds.
  auto step = std::chrono::seconds(std::max<int64_t>(5, static_cast<int64_t>((end - start) / 240)));
  for (const SloSeries& slo : slos) {
    SeriesChart chart{slo.name, slo.expr, slo.threshold, {}, std::nullopt};
    auto got = series.range(ctx, slo.expr, to_time(start), to_time(end), step);
    if (got) {
      chart.samples = std::move(*got);
    } else {
      chart.error = got.error().message();
    }
    out += seriesSVG(scale, chart);
  }
  out += "</section>\n";
}

}  // namespace

core::Result<RunData> loadRun(const core::Context& ctx, store::Store& store,
                              const std::string& run_id) {
  auto runs = store.runs(ctx, run_id);
  if (!runs.ok() || runs.rows.empty()) {
    return core::fail(core::ErrorKind::kNotFound, "run not found");
  }
  RunData d{runs.rows.front(), store.injections(ctx, run_id), store.events(ctx, run_id, ""),
            store.verdicts(ctx, run_id)};
  return d;
}

std::string renderRunReport(const core::Context& ctx, const RunData& d,
                            metricsquery::RangeQuery& series, const std::vector<SloSeries>& slos) {
  std::string out;
  out.reserve(16384 + d.events.rows.size() * 420);
  appendPageStart(out, "Run " + d.run.run_id + " (" + d.run.campaign + ")");
  appendHeader(out, d.run);
  appendVerdictTable(out, d.verdicts);
  if (!d.events.ok()) {
    out += "<p class=\"error\">events could not be read: ";
    appendEscaped(out, d.events.err->message());
    out += "</p>";
  }
  for (const Scenario& s : scenariosOf(d)) {
    appendScenario(out, ctx, s, series, slos);
  }
  appendPageEnd(out);
  return out;
}

}  // namespace report
