#include "report/charts.h"

#include "report/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace report {
namespace {

constexpr double kLeft = 110;  // the default room for the lane and row labels
constexpr double kMaxLeft = 270;
constexpr double kRight = 20;
// What fits in a label column: the width of a character of the 11px labels, generously, and
// the characters of an event kind in front of the timeline.
constexpr double kCharWidth = 6.5;
constexpr size_t kMaxKindChars = 16;

// Coordinates with one decimal: enough for a screen, and short.
std::string num(double v) { return fmt::format("{:.1f}", v); }

std::string svgOpen(double width, double height, std::string_view css_class) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"{}\" width=\"{}\" height=\"{}\" "
      "viewBox=\"0 0 {} {}\">",
      css_class, num(width), num(height), num(width), num(height));
}

// The number of characters (UTF-8 code points) of s.
size_t charCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends a label as SVG text at (x, y). A label of more than max_chars characters is cut
// there (between characters) with an ellipsis, and its whole text is the hover title.
void appendLabel(std::string& out, std::string_view css_class, double x, double y,
                 std::string_view label, size_t max_chars) {
  out += fmt::format("<text class=\"{}\" x=\"{}\" y=\"{}\">", css_class, num(x), num(y));
  if (charCount(label) <= max_chars) {
    appendEscaped(out, label);
  } else {
    size_t end = 0;
    for (size_t chars = 0; end < label.size(); ++end) {
      if ((static_cast<unsigned char>(label[end]) & 0xC0) != 0x80 && chars++ == max_chars) {
        break;
      }
    }
    appendEscaped(out, label.substr(0, end));
    out += "&#8230;<title>";
    appendEscaped(out, label);
    out += "</title>";
  }
  out += "</text>";
}

// The time of day (UTC) of seconds since the epoch, as HH:MM:SS.
std::string clockText(double t) {
  auto day = static_cast<int64_t>(std::floor(t)) % 86400;
  if (day < 0) {
    day += 86400;
  }
  return fmt::format("{:02}:{:02}:{:02}", day / 3600, day / 60 % 60, day % 60);
}

// A value with its unit, three significant digits.
std::string valueText(double v, std::string_view unit) {
  std::string text = fmt::format("{:.3g}", v);
  if (!unit.empty() && unit != "0/1" && unit != "ratio") {
    text += ' ';
    text += unit;
  }
  return text;
}

// Vertical grid lines at the axis' ticks, from top to bottom.
void appendGrid(std::string& out, const TimeScale& s, double top, double bottom) {
  for (double t : timeTicks(s)) {
    out += fmt::format("<line class=\"grid\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>",
                       num(s.x(t)), num(top), num(bottom));
  }
}

// The guides as lines from top to bottom, each with its label and time as hover title.
void appendGuideLines(std::string& out, const TimeScale& s, const std::vector<Guide>& guides,
                      double top, double bottom) {
  for (const Guide& g : guides) {
    out +=
        fmt::format("<line class=\"guide {0}\" x1=\"{1}\" y1=\"{2}\" x2=\"{1}\" y2=\"{3}\"><title>",
                    g.css_class, num(s.x(g.t)), num(top), num(bottom));
    appendEscaped(out, g.label);
    out += ' ' + clockText(g.t);
    if (s.origin) {
      out += ' ' + relativeText(g.t - *s.origin);
    }
    out += "</title></line>";
  }
}

// Tick marks with their time relative to the origin and their clock time (UTC) along the
// bottom of a chart; 30 pixels high.
void appendTimeAxis(std::string& out, const TimeScale& s, double y) {
  out += fmt::format("<line class=\"axis\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>", num(s.left),
                     num(y), num(s.left + s.width), num(y));
  for (double t : timeTicks(s)) {
    double x = s.x(t);
    out += fmt::format(
        "<line class=\"tick\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>"
        "<text class=\"tick\" x=\"{0}\" y=\"{3}\" text-anchor=\"middle\">",
        num(x), num(y), num(y + 4), num(y + 14));
    if (s.origin) {
      out += fmt::format("<tspan class=\"rel\">{}</tspan><tspan x=\"{}\" dy=\"12\">{}</tspan>",
                         relativeText(t - *s.origin), num(x), clockText(t));
    } else {
      out += clockText(t);
    }
    out += "</text>";
  }
  out += fmt::format("<text class=\"tick\" x=\"4\" y=\"{}\">{}</text>", num(y + 14),
                     s.origin ? "from injection" : "UTC");
  if (s.origin) {
    out += fmt::format("<text class=\"tick\" x=\"4\" y=\"{}\">UTC</text>", num(y + 26));
  }
}

// Kinds in the order their rows appear; kinds not listed follow in byte order.
int kindRank(const std::string& kind) {
  static const std::map<std::string, int> kOrder = {
      {"alert", 0},   {"diagnosis", 1}, {"proposal", 2}, {"approval", 3}, {"action", 4},
      {"observe", 5}, {"recovered", 6}, {"timeout", 7},  {"misjudge", 8}, {"note", 9}};
  auto it = kOrder.find(kind);
  return it == kOrder.end() ? 100 : it->second;
}

// The CSS class of an actor; actors named by outside text share one class.
std::string_view actorClass(const std::string& actor) {
  static const std::map<std::string, std::string_view, std::less<>> kClasses = {
      {"runner", "a-runner"}, {"judge", "a-judge"},       {"grafana", "a-grafana"},
      {"ai", "a-ai"},         {"auto", "a-auto"},         {"ai-approved", "a-ai-approved"},
      {"human", "a-human"},   {"platform", "a-platform"}, {"runbook", "a-runbook"}};
  auto it = kClasses.find(actor);
  return it == kClasses.end() ? std::string_view("a-other") : it->second;
}

// A marker's shape: a triangle for alerts (pointing down for a resolved notice), a diamond
// for diagnoses, a square for proposals and approvals, a circle for the rest.
void appendShape(std::string& out, const Marker& m, double x, double y) {
  const std::string& kind = m.kind;
  if (kind == "alert" && m.variant == "resolved") {
    out += fmt::format("<path d=\"M{} {}l6 -10h-12z\"", num(x), num(y + 5));
  } else if (kind == "alert") {
    out += fmt::format("<path d=\"M{} {}l6 10h-12z\"", num(x), num(y - 6));
  } else if (kind == "diagnosis") {
    out += fmt::format("<path d=\"M{} {}l6 6l-6 6l-6 -6z\"", num(x), num(y - 6));
  } else if (kind == "proposal" || kind == "approval") {
    out +=
        fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\"", num(x - 5), num(y - 5));
  } else {
    out += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"5\"", num(x), num(y));
  }
}

}  // namespace

double TimeScale::x(double t) const {
  double span = t1 - t0;
  double f = span > 0 ? (t - t0) / span : 0;
  return left + std::clamp(f, 0.0, 1.0) * width;
}

double labelColumnWidth(size_t chars) {
  return std::clamp(12 + kCharWidth * static_cast<double>(chars), kLeft, kMaxLeft);
}

double niceValueStep(double span, int parts, bool quarter_steps) {
  double raw = span / parts;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0}) {
    if ((m != 2.5 || quarter_steps) && m * power >= raw) {
      return m * power;
    }
  }
  return 10 * power;
}

double niceTimeStep(double span, int max_ticks) {
  static constexpr double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,  300,
                                      600, 900, 1800, 3600, 7200, 10800, 21600, 43200};
  for (double step : kSteps) {
    if (span / step <= max_ticks) {
      return step;
    }
  }
  return std::ceil(span / 86400 / max_ticks) * 86400;
}

std::vector<double> timeTicks(const TimeScale& scale) {
  double span = scale.t1 - scale.t0;
  std::vector<double> ticks;
  if (!(span > 0)) {
    ticks.push_back(scale.t0);
    return ticks;
  }
  double step = niceTimeStep(span, 8);
  double origin = scale.origin.value_or(0);
  for (double k = std::ceil((scale.t0 - origin) / step); origin + k * step <= scale.t1 + 1e-6;
       ++k) {
    ticks.push_back(origin + k * step);
  }
  return ticks;
}

std::string relativeText(double seconds) {
  auto whole = static_cast<int64_t>(std::llround(seconds));
  const char* sign = whole < 0 ? "-" : "+";
  int64_t a = whole < 0 ? -whole : whole;
  if (a < 120 || a % 60 != 0) {
    return fmt::format("T{}{} s", sign, a);
  }
  int64_t minutes = a / 60;
  if (minutes < 60) {
    return fmt::format("T{}{} min", sign, minutes);
  }
  if (minutes % 60 == 0) {
    return fmt::format("T{}{} h", sign, minutes / 60);
  }
  return fmt::format("T{}{} h {} min", sign, minutes / 60, minutes % 60);
}

namespace {

constexpr double kGuideLabelRowH = 13;
constexpr double kBandLaneH = 18;
constexpr double kTimelineRowH = 22;
constexpr double kFigureRowH = 16;

// The event kinds of the marks, in the order of their rows.
std::vector<std::string> kindsOf(const Timeline& tl) {
  std::vector<std::string> kinds;
  for (const Marker& m : tl.markers) {
    if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) {
      kinds.push_back(m.kind);
    }
  }
  std::sort(kinds.begin(), kinds.end(), [](const std::string& a, const std::string& b) {
    int ra = kindRank(a), rb = kindRank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return kinds;
}

// The guides' labels on up to three rows: each on the first row where it does not run into
// the label before it; guides at the same time keep their given order.
std::vector<std::pair<const Guide*, int>> guideLabelRows(const TimeScale& scale,
                                                         const std::vector<Guide>& guides) {
  std::vector<const Guide*> sorted;
  sorted.reserve(guides.size());
  for (const Guide& g : guides) {
    sorted.push_back(&g);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Guide* a, const Guide* b) { return a->t != b->t ? a->t < b->t : a < b; });
  std::vector<double> row_end(3, -1e9);
  std::vector<std::pair<const Guide*, int>> labels;
  for (const Guide* g : sorted) {
    double x = scale.x(g->t);
    int row = 0;
    while (row < 2 && row_end[row] > x) {
      ++row;
    }
    row_end[row] = x + kCharWidth * static_cast<double>(charCount(g->label)) + 8;
    labels.emplace_back(g, row);
  }
  return labels;
}

void appendGuideLabels(std::string& out, const TimeScale& scale, const std::vector<Guide>& guides,
                       double top) {
  for (const auto& [g, row] : guideLabelRows(scale, guides)) {
    out += fmt::format("<text class=\"guide-label {}\" x=\"{}\" y=\"{}\">", g->css_class,
                       num(scale.x(g->t) + 2), num(top + kGuideLabelRowH * (row + 1) - 2));
    appendEscaped(out, g->label);
    out += "</text>";
  }
}

// The three lanes of bands: phases, the fault, the service's impairment; and the remedy
// action on the fault's lane.
void appendBands(std::string& out, const TimeScale& scale, const Timeline& tl, double top) {
  const char* lane_names[] = {"phases", "fault", "service"};
  for (int lane = 0; lane < 3; ++lane) {
    out += fmt::format("<text class=\"lane\" x=\"4\" y=\"{}\">{}</text>",
                       num(top + kBandLaneH * lane + 13), lane_names[lane]);
  }
  // The remedy's label on the fault's lane, right of its mark (left of it near the right
  // edge): a band label of that lane that would run into it goes to the band's right end, or
  // is left to the band's hover title.
  double remedy_x = 0, remedy_from = 0, remedy_to = 0;
  bool remedy_right = true;
  if (tl.remedy) {
    remedy_x = scale.x(tl.remedy->t);
    double w = kCharWidth * static_cast<double>(charCount(tl.remedy->label));
    remedy_right = remedy_x + 6 + w <= scale.left + scale.width + kRight;
    remedy_from = remedy_right ? remedy_x - 2 : remedy_x - 6 - w;
    remedy_to = remedy_right ? remedy_x + 6 + w : remedy_x + 2;
  }
  for (const Band& b : tl.bands) {
    double x0 = scale.x(b.from), x1 = scale.x(b.to);
    double y = top + kBandLaneH * b.lane;
    const std::string& label = b.label.empty() ? b.name : b.label;
    out += fmt::format(
        "<rect class=\"band b-{0}\" x=\"{1}\" y=\"{2}\" width=\"{3}\" height=\"{4}\">"
        "<title>{5}: {6} to {7} ({8:.1f} s)</title></rect>",
        escape(b.name), num(x0), num(y), num(std::max(1.0, x1 - x0)), num(kBandLaneH - 2),
        escape(label), clockText(b.from), clockText(b.to), b.to - b.from);
    double label_w = kCharWidth * static_cast<double>(charCount(label)) + 8;
    if (x1 - x0 <= label_w) {
      continue;
    }
    auto clear = [&](double from, double to) {
      return !tl.remedy || b.lane != 1 || to <= remedy_from || from >= remedy_to;
    };
    if (clear(x0, x0 + label_w)) {
      out += fmt::format("<text class=\"band-label\" x=\"{}\" y=\"{}\">{}</text>", num(x0 + 4),
                         num(y + 12), escape(label));
    } else if (clear(x1 - label_w, x1)) {
      out +=
          fmt::format("<text class=\"band-label\" x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>",
                      num(x1 - 4), num(y + 12), escape(label));
    }
  }
  if (tl.remedy) {
    const RemedyMark& r = *tl.remedy;
    double x = remedy_x;
    double y = top + kBandLaneH;
    bool right = remedy_right;
    out += fmt::format(
        "<g class=\"remedy\"><title>{0} at {1}{2}</title>"
        "<rect x=\"{3}\" y=\"{4}\" width=\"3\" height=\"{5}\"/>"
        "<text class=\"remedy-label\" x=\"{6}\" y=\"{7}\"{8}>{0}</text></g>",
        escape(r.label), clockText(r.t),
        scale.origin ? " " + relativeText(r.t - *scale.origin) : "", num(x - 1.5), num(y - 1),
        num(kBandLaneH), num(right ? x + 5 : x - 5), num(y + 12),
        right ? "" : " text-anchor=\"end\"");
  }
}

// The verdict's figures as labelled spans, one row each.
void appendFigures(std::string& out, const TimeScale& scale, const std::vector<FigureSpan>& figures,
                   double top) {
  for (size_t i = 0; i < figures.size(); ++i) {
    const FigureSpan& f = figures[i];
    double y = top + kFigureRowH * static_cast<double>(i) + kFigureRowH / 2;
    double x0 = scale.x(f.from), x1 = scale.x(f.to);
    out += fmt::format(
        "<g class=\"figure\"><title>{4}: {5} to {6}{8}</title>"
        "<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>"
        "<line x1=\"{0}\" y1=\"{3}\" x2=\"{0}\" y2=\"{7}\"/>"
        "<line x1=\"{1}\" y1=\"{3}\" x2=\"{1}\" y2=\"{7}\"/>",
        num(x0), num(x1), num(y), num(y - 4), escape(f.label), clockText(f.from), clockText(f.to),
        num(y + 4), f.hover.empty() ? std::string() : "\n" + escape(f.hover));
    // The label right of the span, or left of it when the span ends near the right edge.
    double label_w = kCharWidth * static_cast<double>(charCount(f.label));
    bool right = x1 + 6 + label_w <= scale.left + scale.width + kRight;
    out +=
        fmt::format("<text class=\"figure-label\" x=\"{}\" y=\"{}\"{}>",
                    num(right ? x1 + 6 : x0 - 6), num(y + 4), right ? "" : " text-anchor=\"end\"");
    appendEscaped(out, f.label);
    out += "</text></g>";
  }
}

// The judge's checks as ticks on one row, at most one per two pixels.
void appendChecks(std::string& out, const TimeScale& scale, const Timeline& tl, double top) {
  double y = top + kTimelineRowH / 2;
  out += "<g class=\"checks\"><title>";
  appendEscaped(out, tl.checks_title);
  out += "</title>";
  appendLabel(out, "row", 4, y + 4, "judge checks", kMaxKindChars);
  int last_column = INT32_MIN;
  for (double t : tl.checks) {
    double x = scale.x(t);
    int column = static_cast<int>(x / 2);
    if (column == last_column) {
      continue;
    }
    last_column = column;
    out += fmt::format("<line class=\"check\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>",
                       num(x), num(y - 6), num(y + 6));
  }
  out += "</g>";
}

// One lane per alert name: its instances from their first notice to their resolved one, an
// instance that began earlier led in by a dotted line from its start (an arrow at the left
// edge when that lies before the chart), the instances the verdict does not count grey with
// the reason beside them, and the repeated notices marked above the bar (those within three
// pixels as one mark with their number).
void appendAlertLanes(std::string& out, const TimeScale& scale, const std::vector<AlertRow>& alerts,
                      double top) {
  const auto label_chars = static_cast<size_t>(std::max(1.0, (scale.left - 12) / kCharWidth));
  for (size_t i = 0; i < alerts.size(); ++i) {
    const AlertRow& a = alerts[i];
    double y = top + kTimelineRowH * static_cast<double>(i) + kTimelineRowH / 2;
    out += "<g class=\"alert-lane\">";
    appendLabel(out, "row alert-name", 4, y + 4, a.name, label_chars);
    for (const AlertRow::Span& sp : a.spans) {
      double x0 = scale.x(sp.from), x1 = scale.x(sp.to);
      if (sp.began) {
        double xb = scale.x(*sp.began);
        out += fmt::format(
            "<g class=\"alert-lead\"><title>began {} ({}), first notice {}</title>"
            "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>",
            clockText(*sp.began),
            scale.origin ? relativeText(*sp.began - *scale.origin) : std::string("UTC"),
            clockText(sp.from), num(xb), num(y), num(x0), num(y));
        if (*sp.began < scale.t0) {
          out += fmt::format("<path d=\"M{} {}l6 -4v8z\"/>", num(xb), num(y));
        }
        out += "</g>";
      }
      out += fmt::format(
          "<rect class=\"alert-span{}{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"10\"><title>",
          sp.open ? " open" : "", sp.not_counted.empty() ? "" : " not-counted", num(x0), num(y - 5),
          num(std::max(2.0, x1 - x0)));
      appendEscaped(out, a.name);
      out += fmt::format(": firing {} to {} ({:.1f} s{})", clockText(sp.from),
                         sp.open ? "the end of the record" : clockText(sp.to), sp.to - sp.from,
                         sp.open ? ", never resolved" : "");
      if (!sp.not_counted.empty()) {
        out += "; ";
        appendEscaped(out, sp.not_counted);
      }
      out += "</title></rect>";
      if (!sp.not_counted.empty()) {
        out +=
            fmt::format("<text class=\"not-counted\" x=\"{}\" y=\"{}\">", num(x0 + 4), num(y + 4));
        appendEscaped(out, sp.not_counted);
        out += "</text>";
      }
    }
    int last_column = INT32_MIN;
    size_t repeats_here = 0;
    for (size_t k = 0; k <= a.repeats.size(); ++k) {
      int column = k < a.repeats.size() ? static_cast<int>(scale.x(a.repeats[k]) / 3) : INT32_MAX;
      if (column != last_column && repeats_here > 0) {
        double x = scale.x(a.repeats[k - 1]);
        out += fmt::format(
            "<circle class=\"repeat\" cx=\"{}\" cy=\"{}\" r=\"3\"><title>{} repeated "
            "notice{} of an alert already firing, at {}</title></circle>",
            num(x), num(y - 8), repeats_here, repeats_here == 1 ? "" : "s",
            clockText(a.repeats[k - 1]));
        repeats_here = 0;
      }
      last_column = column;
      ++repeats_here;
    }
    out += "</g>";
  }
}

// A row per event kind with its marks. A mark of many events carries their number (data-n,
// and its title); the number is shown beside it where the row has room.
void appendEventRows(std::string& out, const TimeScale& scale, const std::vector<Marker>& markers,
                     const std::vector<std::string>& kinds, double top) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    double y = top + kTimelineRowH * static_cast<double>(i) + kTimelineRowH / 2;
    out += fmt::format("<line class=\"row\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>",
                       num(scale.left), num(y), num(scale.left + scale.width));
    appendLabel(out, "row", 4, y + 4, kinds[i], kMaxKindChars);
  }
  std::vector<double> label_end(kinds.size(), -1e9);
  for (const Marker& m : markers) {
    auto row = std::find(kinds.begin(), kinds.end(), m.kind) - kinds.begin();
    double y = top + kTimelineRowH * static_cast<double>(row) + kTimelineRowH / 2;
    double x = scale.x(m.t);
    out += "<g class=\"ev k-";
    out += kindRank(m.kind) < 100 ? m.kind : std::string("other");
    if (!m.variant.empty()) {
      out += " v-" + m.variant;
    }
    out += ' ';
    out += actorClass(m.actor);
    out += m.count > 1 ? fmt::format(" many\" data-n=\"{}\"><title>", m.count) : "\"><title>";
    appendEscaped(out, m.title);
    out += "</title>";
    appendShape(out, m, x, y);
    out += "/>";
    std::string n = std::to_string(m.count);
    auto& end = label_end[static_cast<size_t>(row)];
    if (m.count > 1 && x - 6 >= end) {
      out += fmt::format("<text class=\"count\" x=\"{}\" y=\"{}\">{}</text>", num(x + 7),
                         num(y - 3), n);
      end = x + 7 + kCharWidth * static_cast<double>(n.size());
    }
    out += "</g>";
  }
}

}  // namespace

// From the top: the guides' labels, the band lanes, the figures, the judge's checks, the
// alert lanes, the event rows and the time axis; the guides' lines run through all of them.
void appendTimelineSVG(std::string& out, const TimeScale& scale, const Timeline& tl) {
  const std::vector<std::string> kinds = kindsOf(tl);
  const double guides_top = 4;
  const double lanes_top = guides_top + kGuideLabelRowH * 3 + 4;
  const double figures_top = lanes_top + kBandLaneH * 3 + 4;
  const double checks_top = figures_top + kFigureRowH * static_cast<double>(tl.figures.size());
  const double alerts_top = checks_top + kTimelineRowH;
  const double rows_top = alerts_top + kTimelineRowH * static_cast<double>(tl.alerts.size());
  const double axis_y = rows_top + kTimelineRowH * static_cast<double>(kinds.size()) + 4;
  const double height = axis_y + 32;

  out += svgOpen(scale.left + scale.width + kRight, height, "timeline");
  appendGrid(out, scale, lanes_top, axis_y);
  appendGuideLabels(out, scale, tl.guides, guides_top);
  appendBands(out, scale, tl, lanes_top);
  appendFigures(out, scale, tl.figures, figures_top);
  appendChecks(out, scale, tl, checks_top);
  appendAlertLanes(out, scale, tl.alerts, alerts_top);
  appendEventRows(out, scale, tl.markers, kinds, rows_top);
  appendGuideLines(out, scale, tl.guides, lanes_top - 4, axis_y);
  appendTimeAxis(out, scale, axis_y);
  out += "</svg>";
}

std::string unitOf(std::string_view objective) {
  if (objective.starts_with("probe")) {
    return "0/1";
  }
  if (objective.starts_with("p95") || objective.starts_with("p99") ||
      objective.starts_with("latency")) {
    return "s";
  }
  if (objective.starts_with("error")) {
    return "ratio";
  }
  return "";
}

namespace {

// The spans of a chart without a value: before its first sample, between two samples more
// than one and a half steps apart or with NaN samples between them, and after its last; in
// seconds.
std::vector<std::pair<double, double>> noDataSpans(const TimeScale& scale,
                                                   const SeriesChart& chart) {
  double step = chart.step;
  if (!(step > 0)) {
    for (size_t i = 1; i < chart.samples.size(); ++i) {
      double d = chart.samples[i].t - chart.samples[i - 1].t;
      if (d > 0 && (!(step > 0) || d < step)) {
        step = d;
      }
    }
  }
  std::vector<std::pair<double, double>> gaps;
  if (!(step > 0)) {
    return gaps;
  }
  const double most = step * 1.5;
  std::optional<double> last;  // the last finite sample
  bool nan = false;            // a NaN sample since then
  for (const metricsquery::Sample& s : chart.samples) {
    if (!std::isfinite(s.v)) {
      nan = true;
      continue;
    }
    double from = last.value_or(scale.t0);
    if (s.t - from > most || nan) {
      gaps.emplace_back(from, s.t);
    }
    last = s.t;
    nan = false;
  }
  if (!chart.samples.empty() && (nan || scale.t1 - last.value_or(scale.t0) > most)) {
    gaps.emplace_back(last.value_or(scale.t0), scale.t1);
  }
  return gaps;
}

}  // namespace

std::string seriesSVG(const TimeScale& scale, const SeriesChart& chart,
                      const std::vector<Guide>& guides, bool with_axis) {
  // A header row above the plot holds the threshold's label and the note on the worst value,
  // so that no line runs through them.
  constexpr double kHead = 16, kTop = 8 + kHead, kPlotH = 80;
  const double height = kTop + kPlotH + (with_axis ? 34 : 8);
  const double left = scale.left, right_end = scale.left + scale.width;
  const std::string unit = chart.unit.empty() ? unitOf(chart.name) : chart.unit;
  std::string out = svgOpen(left + scale.width + kRight, height, "series");
  out += fmt::format("<text class=\"series-name\" x=\"4\" y=\"{}\">{}<title>{}</title></text>",
                     num(kTop + 12), escape(chart.name), escape(chart.expr));
  if (!unit.empty()) {
    out += fmt::format("<text class=\"unit\" x=\"4\" y=\"{}\">({})</text>", num(kTop + 26),
                       escape(unit));
  }
  if (chart.error) {
    out +=
        fmt::format("<text class=\"series-error\" x=\"{}\" y=\"{}\">series unavailable: {}</text>",
                    num(left + 8), num(kTop + kPlotH / 2), escape(*chart.error));
    appendGuideLines(out, scale, guides, kTop, kTop + kPlotH);
    if (with_axis) {
      appendTimeAxis(out, scale, kTop + kPlotH);
    }
    out += "</svg>";
    return out;
  }
  // The worst value: the lowest for a 0/1 signal that must stay up, else the highest.
  const bool low_is_bad = chart.low_fails.value_or(unit == "0/1");
  double top = chart.threshold;
  const metricsquery::Sample* worst = nullptr;
  for (const metricsquery::Sample& s : chart.samples) {
    if (!std::isfinite(s.v)) {
      continue;
    }
    top = std::max(top, s.v);
    if (worst == nullptr || (low_is_bad ? s.v < worst->v : s.v > worst->v)) {
      worst = &s;
    }
  }
  // A 0/1 signal gets room above 1, so that its line at 1 stands apart from the plot's edge.
  double step = 0;
  if (low_is_bad) {
    top = 1.15;
    step = 1;
  } else {
    top = top > 0 ? top * 1.1 : 1;
    step = niceValueStep(top, 4, true);
    top = std::ceil(top / step - 1e-9) * step;
  }
  auto y = [&](double v) {
    double f = std::isinf(v) ? (v > 0 ? 1.0 : 0.0) : std::clamp(v / top, 0.0, 1.0);
    return kTop + kPlotH - f * kPlotH;
  };
  // The failing side of the threshold, shaded.
  const double ty = y(chart.threshold);
  out += fmt::format(
      "<rect class=\"fail-zone\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>values "
      "{} the threshold fail the objective</title></rect>",
      num(left), num(low_is_bad ? ty : kTop), num(scale.width),
      num(low_is_bad ? kTop + kPlotH - ty : ty - kTop), low_is_bad ? "below" : "above");
  // The y axis: its values at nice steps from 0, with the unit.
  out += fmt::format("<line class=\"axis\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>",
                     num(left), num(kTop), num(kTop + kPlotH));
  for (double v = 0; v <= top + step / 1000; v += step) {
    out += fmt::format(
        "<line class=\"ygrid\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>"
        "<text class=\"tick\" x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>",
        num(left), num(y(v)), num(right_end), num(left - 4), num(y(v) + 4), valueText(v, unit));
  }
  appendGrid(out, scale, kTop, kTop + kPlotH);
  // The spans without data, before the line so that it stays on top.
  for (const auto& [from, to] : noDataSpans(scale, chart)) {
    double x0 = scale.x(from), x1 = scale.x(to);
    out += fmt::format(
        "<g class=\"no-data\"><title>no data from {} to {}: the query returned no value (a series "
        "that does not exist yet, such as errors before the first one, reads as none)</title>"
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>",
        clockText(from), clockText(to), num(x0), num(kTop), num(std::max(1.0, x1 - x0)),
        num(kPlotH));
    if (x1 - x0 > 50) {
      out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">no data</text>",
                         num((x0 + x1) / 2), num(kTop + kPlotH / 2 + 4));
    }
    out += "</g>";
  }
  out += fmt::format("<line class=\"threshold\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>",
                     num(left), num(ty), num(right_end));
  // The threshold's label in the header row, right-aligned, with a piece of its line.
  std::string threshold_label = "threshold " + valueText(chart.threshold, unit);
  double label_x = right_end - kCharWidth * static_cast<double>(charCount(threshold_label));
  out += fmt::format(
      "<line class=\"threshold\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>"
      "<text class=\"threshold\" x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>",
      num(label_x - 26), num(kTop - 8), num(label_x - 6), num(right_end), num(kTop - 4),
      escape(threshold_label));
  if (chart.samples.empty()) {
    out += fmt::format("<text class=\"series-empty\" x=\"{}\" y=\"{}\">no data</text>",
                       num(left + 8), num(kTop + kPlotH / 2));
  }
  // NaN samples and gaps without samples break the line into separate pieces.
  const auto gaps = noDataSpans(scale, chart);
  std::string points;
  auto flush = [&] {
    if (!points.empty()) {
      out += "<polyline class=\"line\" points=\"" + points + "\"/>";
      points.clear();
    }
  };
  std::optional<double> prev;
  for (const metricsquery::Sample& s : chart.samples) {
    if (std::isnan(s.v)) {
      flush();
      prev.reset();
      continue;
    }
    if (prev && std::any_of(gaps.begin(), gaps.end(),
                            [&](const auto& g) { return g.first == *prev && g.second == s.t; })) {
      flush();
    }
    if (!points.empty()) {
      points += ' ';
    }
    points += num(scale.x(s.t)) + "," + num(y(s.v));
    prev = s.t;
  }
  flush();
  if (worst != nullptr) {
    const bool fails = low_is_bad ? worst->v < chart.threshold : worst->v > chart.threshold;
    std::string label =
        fmt::format("{} {}", low_is_bad ? "lowest" : "peak", valueText(worst->v, unit));
    if (scale.origin) {
      label += " at " + relativeText(worst->t - *scale.origin);
    }
    if (fails) {
      // Marked in red at the point.
      double x = scale.x(worst->t);
      bool right = x + 8 + kCharWidth * static_cast<double>(label.size()) < right_end;
      out += fmt::format(
          "<circle class=\"worst\" cx=\"{}\" cy=\"{}\" r=\"3\"/>"
          "<text class=\"worst\" x=\"{}\" y=\"{}\"{}>{}</text>",
          num(x), num(y(worst->v)), num(right ? x + 6 : x - 6),
          num(std::clamp(y(worst->v) + (low_is_bad ? -5.0 : 12.0), kTop + 10, kTop + kPlotH - 2)),
          right ? "" : " text-anchor=\"end\"", escape(label));
    } else {
      // Within the threshold: a neutral note in the header row.
      out += fmt::format(
          "<text class=\"worst-ok\" x=\"{}\" y=\"{}\">{}: within the threshold</text>",
          num(left + 4), num(kTop - 4),
          escape((low_is_bad ? "lowest " : "highest ") + label.substr(label.find(' ') + 1)));
    }
  }
  appendGuideLines(out, scale, guides, kTop, kTop + kPlotH);
  if (with_axis) {
    appendTimeAxis(out, scale, kTop + kPlotH);
  }
  out += "</svg>";
  return out;
}

std::vector<metricsquery::Sample> fitSamples(std::vector<metricsquery::Sample> samples, double t0,
                                             double t1, double width) {
  // A pixel's time of slack either side: the query's bounds go out rounded.
  const double slack = (t1 - t0) / std::max(1.0, width);
  std::erase_if(
      samples, [&](const metricsquery::Sample& s) { return s.t < t0 - slack || s.t > t1 + slack; });
  const auto columns = static_cast<size_t>(std::max(1.0, width));
  if (samples.size() <= 2 * columns || !(t1 > t0)) {
    return samples;
  }
  // Per column: its first NaN (to keep the line's gaps), its lowest and its highest value.
  std::vector<metricsquery::Sample> out;
  out.reserve(3 * columns);
  auto column_of = [&](double t) {
    double c = std::floor((t - t0) / (t1 - t0) * static_cast<double>(columns));
    return static_cast<size_t>(std::clamp(c, 0.0, static_cast<double>(columns - 1)));
  };
  size_t i = 0;
  while (i < samples.size()) {
    size_t column = column_of(samples[i].t);
    size_t lo = SIZE_MAX, hi = SIZE_MAX, gap = SIZE_MAX;
    size_t j = i;
    for (; j < samples.size(); ++j) {
      if (column_of(samples[j].t) != column) {
        break;
      }
      double v = samples[j].v;
      if (std::isnan(v)) {
        gap = gap == SIZE_MAX ? j : gap;
        continue;
      }
      if (lo == SIZE_MAX || v < samples[lo].v) {
        lo = j;
      }
      if (hi == SIZE_MAX || v > samples[hi].v) {
        hi = j;
      }
    }
    std::vector<size_t> keep;
    for (size_t k : {lo, hi, gap}) {
      if (k != SIZE_MAX && std::find(keep.begin(), keep.end(), k) == keep.end()) {
        keep.push_back(k);
      }
    }
    std::sort(keep.begin(), keep.end());
    for (size_t k : keep) {
      out.push_back(samples[k]);
    }
    i = j;
  }
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace report
