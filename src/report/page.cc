/*
 * Builds the opening and closing markup the report pages share, and turns times and numbers into
 * the text shown on them. The append functions write to the end of the caller's string, so the
 * order of calls is the order of the page: appendPageStart leaves the body open, the page's own
 * markup follows, and appendPageEnd closes it. shortTime holds the rule for when a date is shown;
 * dateTime and appendTime both go through it, so a change there shows in both. Nothing is kept
 * between calls.
 */
#include "report/page.h"

#include "report/html.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace report {
namespace {

// The css delimiter of the raw string lets quotes and parentheses stand in the sheet as they are.
// The order of the rules matters: between selectors of equal weight the later one wins, so
// .ev.v-resolved, which fills a marker white, must come after .ev.a-grafana and the other .ev.a-
// fills, and .alert-span.not-counted after .alert-span.open. A rule moved up can lose its effect
// with no error to show for it.
constexpr std::string_view kStyle = R"css(
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;margin:24px auto;max-width:1100px;color:#1d2430;background:#fafbfc;padding:0 16px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d8dee6;padding-bottom:4px}
h3{font-size:14px;margin:16px 0 4px;color:#4a5566}
dl.meta{display:grid;grid-template-columns:max-content 1fr max-content 1fr;gap:2px 16px;margin:12px 0}
dl.meta dt{color:#5c6878}dl.meta dd{margin:0;font-variant-numeric:tabular-nums}
table{border-collapse:collapse;margin:8px 0;font-variant-numeric:tabular-nums}
th,td{border-bottom:1px solid #e3e7ec;padding:4px 10px;text-align:left;vertical-align:top}
th{background:#eef1f5;font-weight:600}td.num{text-align:right}
.yes{color:#17803d;font-weight:600}.no{color:#b42318;font-weight:600}
.note{color:#5c6878;font-size:13px}td.note{overflow-wrap:anywhere;font-size:12px}tr.last-check td{padding-top:0}table.verdicts tr:has(+ tr.last-check) td{border-bottom:none}.error{color:#b42318}div.wide{overflow-x:auto}
section.scenario{background:#fff;border:1px solid #e3e7ec;border-radius:6px;padding:8px 16px 16px;margin:16px 0}
svg{display:block;overflow:visible}svg text{font:11px system-ui,sans-serif;fill:#4a5566}
line.axis,line.tick{stroke:#9aa5b4}text.tick{fill:#7a8595}line.row{stroke:#e3e7ec}text.row,text.lane{fill:#4a5566}
.band{fill-opacity:.55}.b-baseline{fill:#c9d6e8}.b-observation{fill:#f6d58e}.b-revert{fill:#c7e6cf}.b-injected{fill:#f2a7a0}
.band-label{fill:#1d2430}
.ev path,.ev circle,.ev rect{stroke:#1d2430;stroke-width:1;fill:#9aa5b4}
.ev.a-grafana *{fill:#e5534b}.ev.a-ai *{fill:#8256d0}.ev.a-auto *,.ev.a-ai-approved *{fill:#2f81f7}
.ev.a-human *{fill:#d4a72c}.ev.a-judge *{fill:#2da44e}.ev.a-runner *{fill:#8c959f}.ev.a-platform *,.ev.a-runbook *{fill:#1b7c83}
.threshold{stroke:#b42318;stroke-dasharray:5 4;fill:none}text.threshold{fill:#b42318}
.line{fill:none;stroke:#2f81f7;stroke-width:1.5}.series-error{fill:#b42318}.series-name{font-weight:600}
.dot{fill:#2f81f7;fill-opacity:.7}.median{stroke:#1d2430;stroke-width:2}.spread{stroke:#9aa5b4;stroke-width:2}
.b-inject-window{fill:#b42318;fill-opacity:.8}.b-impaired{fill:#8256d0;fill-opacity:.45}
line.grid,line.ygrid{stroke:#eef1f5}tspan.rel{font-weight:600;fill:#4a5566}text.unit{fill:#7a8595}
.guide{stroke-width:1.5;stroke-dasharray:3 2}.g-inject{stroke:#b42318;fill:#b42318}.g-alert{stroke:#e5534b;fill:#e5534b}
.g-approval{stroke:#d4a72c;fill:#9a6700}.g-action{stroke:#1b7c83;fill:#1b7c83}.g-restored{stroke:#8256d0;fill:#8256d0}.g-recovered{stroke:#2da44e;fill:#17803d}
text.guide-label{font-weight:600}
.figure line{stroke:#1d2430;stroke-width:1.2}text.figure-label{fill:#1d2430;font-weight:600}
line.check{stroke:#2da44e;stroke-width:1.5}
.alert-span{fill:#e5534b;fill-opacity:.75}.alert-span.open{fill-opacity:.35;stroke:#e5534b;stroke-dasharray:2 2}
.repeat{fill:#fff;stroke:#b42318}text.alert-name{fill:#b42318}
.ev.many *{stroke-width:2}text.count{font-size:9px;fill:#1d2430}
circle.worst{fill:#b42318}text.worst{fill:#b42318;font-weight:600}
text.worst,text.figure-label,text.guide-label,text.threshold{paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round;stroke-dasharray:none}
svg.series{margin-top:4px}
.live{background:#fff8c5;border:1px solid #d4a72c;border-radius:6px;padding:8px 12px;margin:8px 0}
.fault{background:#ffebe9;border-color:#cf222e}
details.events{margin-top:10px}details.events td{font-size:12px}td.payload{font-family:ui-monospace,monospace;overflow-wrap:anywhere;max-width:560px}
td.payload summary{cursor:pointer}td.payload pre{margin:4px 0;white-space:pre-wrap;max-height:320px;overflow:auto;background:#f6f8fa;padding:4px 6px}
time[title]{text-decoration:underline dotted #9aa5b4}td.differs{color:#9a6700;font-weight:600}
.fail-zone{fill:#b42318;fill-opacity:.05}.no-data rect{fill:#8c959f;fill-opacity:.16}.no-data text{fill:#5c6878;font-style:italic}
text.worst-ok{fill:#5c6878}.remedy rect{fill:#1b7c83;stroke:#fff;stroke-width:1}text.remedy-label{fill:#0f4c51;font-weight:600;paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}
.alert-span.not-counted{fill:#8c959f;fill-opacity:.45}text.not-counted{fill:#4a5566;font-style:italic;paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}
.alert-lead line{stroke:#8c959f;stroke-width:1.5;stroke-dasharray:1 3}.alert-lead path{fill:#8c959f}
circle.repeat{fill:#fff;stroke:#b42318;stroke-width:1.2}
.ev.v-resolved *{fill:#fff}.ev.v-repeat *{fill-opacity:.3;stroke-opacity:.5}.ev.v-recorded *{fill:#fff}
.ev.v-failed *{stroke:#b42318;stroke-width:2.5}.ev.v-observe *{fill:#fff;stroke:#1b7c83;stroke-width:1.8;stroke-dasharray:2.5 1.5}
.legend span{display:inline-block;margin-right:14px}.legend i{display:inline-block;width:10px;height:10px;border:1px solid #1d2430;margin-right:4px;vertical-align:-1px}
)css";

}  // namespace

void appendPageStart(std::string& out, std::string_view title) {
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<title>";
  // Escaped because a "<" or "&" in the title would otherwise be read as markup. The style sheet
  // goes in unescaped: browsers do not decode entities inside a style element, so escaping would
  // break its quotes and selectors.
  appendEscaped(out, title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body>\n";
}

void appendPageEnd(std::string& out) { out += "</body></html>\n"; }

std::string shortTime(core::Time t, core::Time day) {
  // floor, unlike a cast, rounds towards the past also for times before 1970, so d is the midnight
  // at or before t, and t - d lies from zero up to, but not including, 24 hours.
  auto d = std::chrono::floor<std::chrono::days>(t);
  // The fraction of a second is cut off, not rounded: 23:59:59.9 shows as 23:59:59. Rounding up
  // would give 24:00:00 under the wrong day.
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - d));
  std::string clock = fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(),
                                  hms.seconds().count());
  // Compares UTC calendar days, not the distance in time. With day at 23:59:50, a t twenty seconds
  // later falls on the next day and gets its date, while a t almost 24 hours earlier on the same
  // day does not.
  if (d == std::chrono::floor<std::chrono::days>(day)) {
    return clock;
  }
  std::chrono::year_month_day ymd(d);
  // The casts are needed because the chrono calendar types convert to plain numbers only
  // explicitly; the widths pad with zeros, so these texts line up in a column.
  return fmt::format("{:04}-{:02}-{:02} {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock);
}

std::string dateTime(core::Time t) {
  // Against a day other than its own, shortTime gives the date.
  std::string text = shortTime(t, t + std::chrono::days(2));
  // The zone is added here because shortTime returns its text without one.
  return text + " UTC";
}

void appendTime(std::string& out, core::Time t, core::Time day) {
  // Formatted once and used for both attributes, so the hover title and the machine-readable time
  // cannot differ. It goes in unescaped, which holds as long as formatTime returns no quotes or
  // markup, as with an RFC 3339 time.
  const std::string exact = core::formatTime(t);
  out += "<time datetime=\"";
  out += exact;
  out += "\" title=\"";
  out += exact;
  out += "\">";
  out += shortTime(t, day);
  out += "</time>";
}

std::string cellNumber(const std::optional<double>& v) {
  if (!v) {
    return "-";
  }
  // Handled before formatting so that the table shows these fixed spellings and not the formatting
  // library's own.
  if (!std::isfinite(*v)) {
    // NaN has to be tested first: it compares false with everything, so the sign test alone would
    // show it as "-Inf".
    return std::isnan(*v) ? "NaN" : (*v > 0 ? "+Inf" : "-Inf");
  }
  // Rounds to one decimal, so a small value can look like none: 0.04 shows as "0.0", whereas an
  // absent value shows as "-".
  return fmt::format("{:.1f}", *v);
}

}  // namespace report
