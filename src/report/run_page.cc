/*
 * Turns an assembled RunReport into an HTML page. Helper functions append markup to one shared
 * string, which writeRunReport fills in page order: live block, faults that may still be live,
 * header, verdicts, proposal outcomes, then a section for each scenario and the names that were
 * not run. After a scenario the string is handed to the caller's write function once it is large
 * enough, then cleared and filled again. Within a section, one time scale is computed first and
 * shared by the timeline and the series charts, so that a moment has the same horizontal place in
 * all of them.
 */
#include "report/run_page.h"

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "report/charts.h"
#include "report/html.h"
#include "report/page.h"
#include "report/proposal_outcomes.h"
#include "report/run_timeline.h"
#include "report/verdict_notes.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace report {
namespace {

// Scenarios not run listed by name.
constexpr size_t kMaxNotRunListed = 50;
// Scenarios with a row of their own in the proposals' outcomes.
constexpr size_t kMaxOutcomeRows = 50;
// The page goes out in pieces of about this size.
constexpr size_t kChunk = size_t{64} * 1024;

// Only the value is escaped. The name goes out as it is, so it has to be a literal that is already
// valid HTML, as in appendHeader.
void appendMeta(std::string& out, std::string_view name, std::string_view value) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  appendEscaped(out, value);
  out += "</dd>";
}

// A time of the header: the date once with the start, the time alone after it; the exact
// time on hover.
void appendMetaTime(std::string& out, std::string_view name, const std::optional<core::Time>& t,
                    const std::optional<core::Time>& day) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  if (!t) {
    // No day means that this time is itself the reference, as for the run's start, so the date is
    // written out. The finish is given the start as its day.
    out += "-";
  } else if (!day) {
    const std::string exact = core::formatTime(*t);
    out += "<time datetime=\"" + exact + "\" title=\"" + exact + "\">" + dateTime(*t) + "</time>";
  } else {
    appendTime(out, *t, *day);
    out += " UTC";
  }
  out += "</dd>";
}

std::string optInt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// Fractions of a second are dropped, and a negative duration reads as 0 s. Below two minutes the
// seconds stand alone: 119 s gives "119 s", while 125 s gives "2 min 05 s".
std::string durationText(core::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) {
    s = 0;
  }
  return s < 120 ? fmt::format("{} s", s) : fmt::format("{} min {:02} s", s / 60, s % 60);
}

// Needs both the running status and a value in report.now, which is dereferenced below to tell how
// long the phase has lasted. A run that has ended gets no live block.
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
    // liveStateOf gives a time left only for the baseline and the observation, the phases with a
    // known limit. It is never negative, so an overrun phase reads "at most 0 s left".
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

// A fault the harness cannot vouch is gone: an injection not cleared whose revert failed, or
// whose run no longer executes.
void appendLiveFaults(std::string& out, const RunReport& report) {
  for (const ScenarioReport& s : report.scenarios) {
    // Skipped are scenarios with no injection row, with a cleared one, or with an uncleared one in
    // a running run whose revert has not failed: there the fault is still meant to be live.
    if (!s.injection || s.injection->t_clear ||
        (!s.injection->revert_error && report.run.status == "running")) {
      continue;
    }
    const store::InjectionRow& i = *s.injection;
    out += "<div class=\"live fault\" role=\"alert\"><strong>Fault may still be live since ";
    // An injection row may lack its time; the sentence then reads "since its injection" instead of
    // naming a moment.
    appendEscaped(out, i.t_inject ? core::formatTime(*i.t_inject) : std::string("its injection"));
    out += "</strong>: scenario ";
    appendEscaped(out, s.id);
    out += ", injection " + std::to_string(i.id) + ". ";
    if (i.revert_error) {
      out += "Its revert failed";
      if (i.revert_failed_at) {
        out += " (first at ";
        appendEscaped(out, core::formatTime(*i.revert_failed_at));
        out += ")";
      }
      out += ": ";
      appendEscaped(out, *i.revert_error);
      out += ". It is tried again until it succeeds or an operator clears it by hand.";
    } else {
      // Reached only when the run's status is no longer "running", since an uncleared injection
      // without a revert error is skipped above while the run goes on.
      out += "No revert has succeeded yet; the run's recovery takes it up.";
    }
    out += "</div>\n";
  }
}

}  // namespace

// Returns plain, unescaped text; appendHeader has it escaped through appendMeta. For example,
// source "file", sha256 "ab" and names ["x", "y"] give "file (sha256 ab): x, y".
std::string objectivesText(const std::optional<std::string>& recorded) {
  if (!recorded) {
    return "not recorded";
  }
  auto j = core::parseJSON(*recorded);
  // A record that is not a JSON object is shown word for word, so that whatever the run recorded
  // stays visible.
  if (!j || !j->is_object()) {
    return *recorded;
  }
  std::string out = j->value("source", std::string("?"));
  if (auto sha = j->find("sha256"); sha != j->end() && sha->is_string()) {
    out += " (sha256 " + sha->get<std::string>() + ")";
  }
  out += ":";
  if (auto names = j->find("names"); names != j->end() && names->is_array()) {
    // The separator changes only after a name has been written, so a skipped member that is not a
    // string leaves no stray comma.
    const char* sep = " ";
    for (const core::Json& n : *names) {
      if (n.is_string()) {
        out += sep + n.get<std::string>();
        sep = ", ";
      }
    }
  }
  return out;
}

namespace {

void appendHeader(std::string& out, const store::RunRow& run) {
  out += "<h1>Run ";
  appendEscaped(out, run.run_id);
  out += "</h1><dl class=\"meta\">";
  appendMeta(out, "campaign", run.campaign);
  appendMeta(out, "model", run.model.value_or("-"));
  appendMeta(out, "mode",
             run.shadow ? "shadow: proposals were scored and approved, never carried out" : "live");
  appendMeta(out, "status", run.status);
  appendMeta(out, "git revision", run.git_sha.value_or("-"));
  // The start is passed without a day and so shows its date; the finish on the next line is shown
  // relative to the start.
  appendMetaTime(out, "started", run.started_at, std::nullopt);
  appendMetaTime(out, "finished", run.finished_at, run.started_at);
  appendMeta(out, "drift before", optInt(run.drift_before));
  appendMeta(out, "drift after", optInt(run.drift_after));
  appendMeta(out, "auto-approval delay",
             run.auto_approve ? std::to_string(*run.auto_approve) + " s" : std::string("-"));
  appendMeta(out, "objectives", objectivesText(run.objectives));
  appendMeta(out, "notes", run.notes.value_or(""));
  out += "</dl>\n";
}

// Three states: an empty value means not known and shows "-", which must stay distinct from a
// plain "no".
void appendYesNo(std::string& out, std::optional<bool> v) {
  if (!v) {
    out += "<td>-</td>";
  } else {
    out += *v ? "<td class=\"yes\">yes</td>" : "<td class=\"no\">no</td>";
  }
}

void appendVerdictTable(std::string& out, const RunReport& report) {
  out += "<h2>Verdicts</h2>";
  // The error does not end the table: rows that were read before the failure are still shown below
  // it, and with none the reader sees both the error and the note.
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
      "<table class=\"verdicts\"><tr><th>scenario</th><th>recovered</th>"
      "<th title=\"the layer the scenario expects to own the outcome: 1 the platform alone, 2 the "
      "AI path, 3 a human\">expected layer</th>"
      "<th title=\"the layer that owned the outcome in this run\">measured layer</th>"
      "<th>MTTD s</th><th>MTTA s</th><th>recovered (SLO windows) s</th>"
      "<th title=\"" +
      escape(kRestoredHover) +
      "\">service restored s</th><th>diagnosis score</th>"
      "<th>action match</th><th>misjudgements</th></tr>";
  for (const store::Verdict& v : report.verdicts) {
    out += "<tr><td>";
    appendEscaped(out, v.scenario_id);
    out += "</td>";
    appendYesNo(out, v.recovered);
    // Stays empty, and shows as "-", when the scenario has no entry among the expected layers.
    std::optional<int64_t> expected;
    if (auto it = report.expected_layers.find(v.scenario_id); it != report.expected_layers.end()) {
      expected = it->second;
    }
    out += "<td class=\"num\">" + optInt(expected) + "</td>";
    // A difference is marked only when both layers are known. With 1 expected and 2 measured the
    // cell reads "2" followed by the not-equal sign; with either one unknown it is a plain cell.
    if (expected && v.layer_actual && *expected != *v.layer_actual) {
      out += fmt::format(
          "<td class=\"num differs\" title=\"expected layer {}, measured {}\">{} "
          "&#8800;</td>",
          *expected, *v.layer_actual, *v.layer_actual);
    } else {
      out += "<td class=\"num\">" + optInt(v.layer_actual) + "</td>";
    }
    // The order must follow the headings above: mttr_s belongs under "recovered (SLO windows)" and
    // ttr_s under "service restored".
    for (const auto& n : {v.mttd_s, v.mtta_s, v.mttr_s, v.ttr_s}) {
      out += "<td class=\"num\">" + cellNumber(n) + "</td>";
    }
    out += "<td class=\"num\">" + cellNumber(v.diagnosis_score) + "</td>";
    appendYesNo(out, v.action_match);
    // The judge's last check on a line of its own under the figures, the notes as recorded on
    // hover.
    out += "<td class=\"num\">" + std::to_string(v.misjudge_count) +
           "</td></tr><tr class=\"last-check\"><td></td><td colspan=\"11\" class=\"note\" "
           "title=\"";
    // The hover text is limited to 1000, while the visible line is made from the full notes by
    // readableNotes, which is given the run's start.
    appendEscaped(out, core::truncate(v.notes, 1000));
    out += "\">last check: ";
    appendEscaped(out, readableNotes(v.notes, report.run.started_at));
    out += "</td></tr>";
  }
  out += "</table>\n";
}

// Used as a format string at run time, with one placeholder for the judge's interval in seconds. A
// literal brace added to this text would have to be doubled, or formatting would fail when the
// page is drawn.
constexpr std::string_view kLegend =
    "<p class=\"legend note\"><span>&#9650; alert firing</span><span>&#9661; alert "
    "resolved</span><span>pale &#9650; a repeated notice</span><span>&#9670; diagnosis</span>"
    "<span>&#9632; proposal, approval</span><span>&#9679; action carried out (red ring: "
    "failed; hollow: recorded only)</span><span>row observe: the platform's record that it "
    "owns the recovery (no action)</span><span>&#9679; other events</span>"
    "<span>a mark with a number (or a bold outline): that many events on those pixels</span>"
    "<span><i style=\"background:#e5534b\"></i>alert sender</span>"
    "<span><i style=\"background:#8256d0\"></i>ai</span>"
    "<span><i style=\"background:#2f81f7\"></i>auto, ai-approved</span>"
    "<span><i style=\"background:#d4a72c\"></i>human</span>"
    "<span><i style=\"background:#2da44e\"></i>judge</span>"
    "<span><i style=\"background:#8c959f\"></i>runner</span>"
    "<span><i style=\"background:#1b7c83\"></i>platform, runbook</span><br>"
    "<span>alert lanes: a bar from the first firing notice to the resolved one (dashed: never "
    "resolved; grey: not counted by the verdict, with the reason; a dotted lead-in: the "
    "alert's own start, before its first notice), &#9675; repeated notices</span>"
    "<span>fault lane: live from the injection until the revert; the bar marks the remedy "
    "action</span><span>judge checks: every {} s from the injection to the end of "
    "the observation, derived from the judge's interval (single checks are not recorded)"
    "</span><span>vertical lines: the moments the verdict's figures are measured between"
    "</span><span>series: the failing side of the threshold shaded; grey spans: no data"
    "</span></p>";

// The payload as it was stored, indented when it reads as JSON.
std::string payloadText(const std::string& payload) {
  // The builder stores payloads shortened to kMaxDetailPayload, so a long one may no longer parse;
  // it is then shown as the text that was kept.
  auto doc = core::parseStoredJSON(payload);
  return doc ? core::toJSONIndent(*doc) : payload;
}

// The summary line counts all of the scenario's events, while rows are written only for those that
// have a detail. The difference is told below the table.
void appendEventTable(std::string& out, const RunReport& r, const ScenarioReport& s) {
  out += fmt::format(
      "<details class=\"events\"><summary>Events ({})</summary><table>"
      "<tr><th>time (UTC)</th><th>from injection</th><th>kind</th><th>actor</th>"
      "<th>what it says (open for the whole payload)</th></tr>",
      s.events.size());
  // Without a known fault time the "from injection" cells stay empty. Otherwise they show the
  // event's time minus t0, which is negative for an event before the fault.
  auto t0 = faultTime(s);
  size_t listed = 0;
  for (const EventMark& e : s.events) {
    // Once a scenario has its full number of details, the builder leaves later marks without an
    // index. This test skips them and also guards the access to s.details below.
    if (e.detail >= s.details.size()) {
      continue;
    }
    const EventDetail& d = s.details[e.detail];
    ++listed;
    out += "<tr><td>";
    appendTime(out, e.ts, r.run.started_at);
    out += "</td><td class=\"num\">";
    if (t0) {
      out += relativeText(core::seconds(e.ts - *t0));
    }
    out += "</td><td>";
    appendEscaped(out, nameOf(r, e.kind));
    out += "</td><td>";
    appendEscaped(out, nameOf(r, e.actor));
    out += "</td><td class=\"payload\"><details><summary>";
    appendEscaped(out, d.summary);
    out += "</summary>";
    // Set by the builder when its budget for payload bytes had no room for this one. The summary
    // was still made, so the row keeps its line and points to the run's record.
    if (d.payload_dropped) {
      out += "<p class=\"note\">The page keeps no more payloads; the run's record (GET /runs/";
      appendEscaped(out, r.run.run_id);
      out += ") has it.</p>";
    } else {
      out += "<pre>";
      appendEscaped(out, payloadText(d.payload));
      out += "</pre>";
    }
    out += "</details></td></tr>";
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
  // A scenario can have run, by its injection or verdict, without any time known for it. Its
  // section still carries the heading and the id that links point to, but there is no span to
  // draw.
  if (!s.charted) {
    out += "<p class=\"note\">No events recorded for this scenario.</p></section>\n";
    return;
  }
  if (s.inject_window) {
    const InjectWindow& w = *s.inject_window;
    out += "<p class=\"note\">inject step: started ";
    appendTime(out, w.started, r.run.started_at);
    out += ", returned ";
    appendTime(out, w.returned, r.run.started_at);
    out += fmt::format(" UTC ({:.1f} s); the fault may have been live from its start</p>",
                       core::seconds(w.returned - w.started));
  }
  // The scale has to come before the timeline, which is laid out on it. Each series chart then
  // takes the same scale and the timeline's guides, which keeps the vertical lines aligned from
  // chart to chart.
  TimeScale scale = scenarioScale(s);
  Timeline tl = scenarioTimeline(r, s, scale);
  // Whole seconds for the legend: an interval of 2.5 s would read as 2.
  auto every_s = std::chrono::duration_cast<std::chrono::seconds>(r.judge_every).count();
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
  // With 60 names, 50 are listed and the line after the loop says "and 10 more".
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

// Whether a row of the run's events outside any scenario counts nothing (the run's own notes
// make one); such a row is left out rather than shown as a line of zeros.
bool emptyOutsideScenarios(const store::ScenarioOutcomes& o) {
  // A row that has a scenario id is kept even when all its counts are zero; only the row without
  // an id can be left out.
  return !o.scenario_id && o.alert_instances == 0 && o.alert_repeats == 0 && o.diagnoses == 0 &&
         o.proposals == 0 && o.executed == 0 && o.failed == 0 && o.refused_shadow == 0;
}

// What happened to the run's proposals: scenario by scenario (the first kMaxOutcomeRows), then
// the whole run.
void appendOutcomes(std::string& out, const RunReport& report) {
  std::vector<OutcomeGroup> groups;
  OutcomeGroup run;
  run.label = "whole run";
  size_t rows = 0;
  // Each row kept here is added to the whole run, also those past kMaxOutcomeRows that get no
  // group of their own, so the total does not depend on how many are listed.
  for (const store::ScenarioOutcomes& o : report.outcomes) {
    if (emptyOutsideScenarios(o)) {
      continue;
    }
    ++rows;
    run.add(o);
    if (groups.size() < kMaxOutcomeRows) {
      OutcomeGroup& g = groups.emplace_back();
      g.label = o.scenario_id ? core::truncate(*o.scenario_id, 200) : "(no scenario)";
      g.add(o);
    }
  }
  // With 60 rows the label becomes "whole run (60 scenarios, the first 50 listed above)", so that
  // nobody expects the listed rows to add up to the total.
  if (rows > kMaxOutcomeRows) {
    run.label =
        fmt::format("whole run ({} scenarios, the first {} listed above)", rows, kMaxOutcomeRows);
  }
  // A single group holds the same counts as the whole run, so it would only repeat them.
  if (groups.size() == 1) {
    groups.clear();  // the whole run says it all
  }
  // The total goes last, as its label speaks of the rows above. It is added even when there are no
  // outcomes, so groups is never empty here.
  groups.push_back(std::move(run));
  appendProposalOutcomes(out, groups, report.outcomes_error, "scenario");
}

}  // namespace

core::Status writeRunReport(const RunReport& report,
                            const std::function<core::Status(std::string_view)>& write) {
  std::string out;
  out.reserve(kChunk * 2);
  // With false, the text is handed on only once it has reached kChunk; with true, whatever is left
  // goes out. An empty buffer causes no call to write. A scenario's section is not split, so a
  // piece can be larger than kChunk.
  auto flush = [&](bool always) -> core::Status {
    if (out.empty() || (!always && out.size() < kChunk)) {
      return {};
    }
    core::Status st = write(out);
    // Clearing a string usually keeps its storage, so the next scenarios reuse the memory. The
    // piece is dropped even when write failed, as the caller then stops.
    out.clear();
    return st;
  };
  appendPageStart(out, "Run " + report.run.run_id + " (" + report.run.campaign + ")");
  appendLive(out, report);
  appendLiveFaults(out, report);
  appendHeader(out, report.run);
  appendVerdictTable(out, report);
  appendOutcomes(out, report);
  // Shown above the scenarios and not in their place: events read before the error are still
  // drawn, and the reader learns that they may be incomplete.
  if (report.events_error) {
    out += "<p class=\"error\">events could not be read: ";
    appendEscaped(out, *report.events_error);
    out += "</p>";
  }
  for (const ScenarioReport& s : report.scenarios) {
    appendScenario(out, report, s);
    // Handing on text between scenarios keeps the buffer to little more than one section beyond
    // kChunk, however many scenarios ran. A failed write ends the page here, before the later
    // scenarios are rendered.
    RETURN_IF_ERROR(flush(false));
  }
  appendNotRun(out, report);
  appendPageEnd(out);
  return flush(true);
}

// Collects the pieces into one string, so the whole page is in memory at once. The lambda always
// reports success, which is why the status can be ignored.
std::string renderRunReport(const RunReport& report) {
  std::string page;
  (void)writeRunReport(report, [&](std::string_view chunk) -> core::Status {
    page += chunk;
    return {};
  });
  return page;
}

}  // namespace report
