#include "report/charts.h"

#include "report/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace report {
namespace {

constexpr double kLeft = 110;  // room for the lane and row labels
constexpr double kRight = 20;
// What fits in a label column: the width of a character of the 11px labels, generously, and
// the characters of an event kind in front of the timeline and of a row of a dot plot.
constexpr double kCharWidth = 6.5;
constexpr size_t kMaxKindChars = 16;
constexpr size_t kMaxDotLabelChars = 64;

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

// Tick marks and their clock times (UTC) along the bottom of a chart.
void appendTimeAxis(std::string& out, const TimeScale& s, double y) {
  out += fmt::format("<line class=\"axis\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>", num(kLeft),
                     num(y), num(kLeft + s.width), num(y));
  constexpr int kTicks = 6;
  for (int i = 0; i <= kTicks; ++i) {
    double t = s.t0 + (s.t1 - s.t0) * i / kTicks;
    double x = s.x(t);
    out += fmt::format(
        "<line class=\"tick\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>"
        "<text class=\"tick\" x=\"{0}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>",
        num(x), num(y), num(y + 4), num(y + 16), clockText(t));
  }
}

// Kinds in the order their rows appear; kinds not listed follow in byte order.
int kindRank(const std::string& kind) {
  static const std::map<std::string, int> kOrder = {
      {"alert", 0},     {"diagnosis", 1}, {"proposal", 2}, {"approval", 3}, {"action", 4},
      {"recovered", 5}, {"timeout", 6},   {"misjudge", 7}, {"note", 8}};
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

// A marker's shape: a triangle for alerts, a diamond for diagnoses, a square for proposals
// and approvals, a circle for the rest.
void appendShape(std::string& out, const std::string& kind, double x, double y) {
  if (kind == "alert") {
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
  return kLeft + std::clamp(f, 0.0, 1.0) * width;
}

std::string timelineSVG(const TimeScale& scale, const std::vector<Band>& bands,
                        const std::vector<Marker>& markers) {
  std::string out;
  appendTimelineSVG(out, scale, bands, markers);
  return out;
}

void appendTimelineSVG(std::string& out, const TimeScale& scale, const std::vector<Band>& bands,
                       const std::vector<Marker>& markers) {
  std::vector<std::string> kinds;
  for (const Marker& m : markers) {
    if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) {
      kinds.push_back(m.kind);
    }
  }
  std::sort(kinds.begin(), kinds.end(), [](const std::string& a, const std::string& b) {
    int ra = kindRank(a), rb = kindRank(b);
    return ra != rb ? ra < rb : a < b;
  });
  constexpr double kLaneTop = 8, kLaneH = 18, kRowTop = 60, kRowH = 22;
  double height = kRowTop + kRowH * static_cast<double>(kinds.size()) + 24;

  out += svgOpen(kLeft + scale.width + kRight, height, "timeline");
  out += fmt::format("<text class=\"lane\" x=\"4\" y=\"{}\">phases</text>", num(kLaneTop + 13));
  out += fmt::format("<text class=\"lane\" x=\"4\" y=\"{}\">fault live</text>",
                     num(kLaneTop + kLaneH + 13));
  for (const Band& b : bands) {
    double x0 = scale.x(b.from), x1 = scale.x(b.to);
    double y = kLaneTop + kLaneH * b.lane;
    out += fmt::format(
        "<rect class=\"band b-{0}\" x=\"{1}\" y=\"{2}\" width=\"{3}\" height=\"{4}\">"
        "<title>{0}: {5} to {6}</title></rect>",
        escape(b.name), num(x0), num(y), num(std::max(1.0, x1 - x0)), num(kLaneH - 2),
        clockText(b.from), clockText(b.to));
    if (x1 - x0 > 60) {
      out += fmt::format("<text class=\"band-label\" x=\"{}\" y=\"{}\">{}</text>", num(x0 + 4),
                         num(y + 12), escape(b.name));
    }
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    double y = kRowTop + kRowH * static_cast<double>(i) + kRowH / 2;
    out += fmt::format("<line class=\"row\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>",
                       num(kLeft), num(y), num(kLeft + scale.width));
    appendLabel(out, "row", 4, y + 4, kinds[i], kMaxKindChars);
  }
  out.reserve(out.size() + markers.size() * 200);
  for (const Marker& m : markers) {
    auto row = std::find(kinds.begin(), kinds.end(), m.kind) - kinds.begin();
    double y = kRowTop + kRowH * static_cast<double>(row) + kRowH / 2;
    out += "<g class=\"ev k-";
    out += kindRank(m.kind) < 100 ? m.kind : std::string("other");
    out += ' ';
    out += actorClass(m.actor);
    out += "\"><title>";
    appendEscaped(out, m.title);
    out += "</title>";
    appendShape(out, m.kind, scale.x(m.t), y);
    out += "/></g>";
  }
  appendTimeAxis(out, scale, height - 22);
  out += "</svg>";
}

std::string seriesSVG(const TimeScale& scale, const SeriesChart& chart) {
  constexpr double kTop = 6, kPlotH = 70, kHeight = 110;
  std::string out = svgOpen(kLeft + scale.width + kRight, kHeight, "series");
  out += fmt::format("<text class=\"series-name\" x=\"4\" y=\"{}\">{}<title>{}</title></text>",
                     num(kTop + 14), escape(chart.name), escape(chart.expr));
  if (chart.error) {
    out +=
        fmt::format("<text class=\"series-error\" x=\"{}\" y=\"{}\">series unavailable: {}</text>",
                    num(kLeft + 8), num(kTop + kPlotH / 2), escape(*chart.error));
    appendTimeAxis(out, scale, kTop + kPlotH);
    out += "</svg>";
    return out;
  }
  double top = chart.threshold;
  for (const metricsquery::Sample& s : chart.samples) {
    if (std::isfinite(s.v)) {
      top = std::max(top, s.v);
    }
  }
  top = top > 0 ? top * 1.15 : 1;
  auto y = [&](double v) {
    double f = std::isinf(v) ? (v > 0 ? 1.0 : 0.0) : std::clamp(v / top, 0.0, 1.0);
    return kTop + kPlotH - f * kPlotH;
  };
  out += fmt::format(
      "<line class=\"threshold\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>"
      "<text class=\"threshold\" x=\"4\" y=\"{3}\">threshold {4}</text>",
      num(kLeft), num(y(chart.threshold)), num(kLeft + scale.width), num(kTop + 30),
      fmt::format("{:g}", chart.threshold));
  if (chart.samples.empty()) {
    out += fmt::format("<text class=\"series-empty\" x=\"{}\" y=\"{}\">no data</text>",
                       num(kLeft + 8), num(kTop + kPlotH / 2));
  }
  // NaN samples break the line into separate pieces.
  std::string points;
  auto flush = [&] {
    if (!points.empty()) {
      out += "<polyline class=\"line\" points=\"" + points + "\"/>";
      points.clear();
    }
  };
  for (const metricsquery::Sample& s : chart.samples) {
    if (std::isnan(s.v)) {
      flush();
      continue;
    }
    if (!points.empty()) {
      points += ' ';
    }
    points += num(scale.x(s.t)) + "," + num(y(s.v));
  }
  flush();
  appendTimeAxis(out, scale, kTop + kPlotH);
  out += "</svg>";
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

std::string dotPlotSVG(const std::string& unit, const std::vector<DotRow>& rows) {
  constexpr double kWidth = 420, kRowH = 24;
  // Room for the longest label (cut at kMaxDotLabelChars), at least 240.
  size_t longest = 0;
  for (const DotRow& r : rows) {
    longest = std::max(longest, std::min(charCount(r.label), kMaxDotLabelChars + 1));
  }
  double dot_left = std::max(240.0, 8 + kCharWidth * static_cast<double>(longest));
  double height = kRowH * static_cast<double>(rows.size()) + 28;
  double top = 0;
  for (const DotRow& r : rows) {
    for (double v : r.values) {
      if (std::isfinite(v)) {
        top = std::max(top, v);
      }
    }
  }
  top = top > 0 ? top * 1.05 : 1;
  auto x = [&](double v) { return dot_left + std::clamp(v / top, 0.0, 1.0) * kWidth; };
  std::string out = svgOpen(dot_left + kWidth + kRight, height, "dots");
  for (size_t i = 0; i < rows.size(); ++i) {
    const DotRow& r = rows[i];
    double y = kRowH * static_cast<double>(i) + kRowH / 2 + 4;
    appendLabel(out, "row", 4, y + 4, r.label, kMaxDotLabelChars);
    std::vector<double> finite;
    for (double v : r.values) {
      if (std::isfinite(v)) {
        finite.push_back(v);
      }
    }
    if (finite.empty()) {
      out += fmt::format("<text class=\"series-empty\" x=\"{}\" y=\"{}\">no values</text>",
                         num(dot_left + 4), num(y + 4));
      continue;
    }
    auto [lo, hi] = std::minmax_element(finite.begin(), finite.end());
    out += fmt::format("<line class=\"spread\" x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>",
                       num(x(*lo)), num(x(*hi)), num(y));
    for (double v : finite) {
      out += fmt::format(
          "<circle class=\"dot\" cx=\"{}\" cy=\"{}\" r=\"4\"><title>{:.4g} {}</title></circle>",
          num(x(v)), num(y), v, escape(unit));
    }
    double m = median(finite);
    out += fmt::format(
        "<line class=\"median\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"><title>median {3:.4g} "
        "{4}</title></line>",
        num(x(m)), num(y - 8), num(y + 8), m, escape(unit));
  }
  out += fmt::format(
      "<line class=\"axis\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>"
      "<text class=\"tick\" x=\"{0}\" y=\"{3}\">0</text>"
      "<text class=\"tick\" x=\"{2}\" y=\"{3}\" text-anchor=\"end\">{4:.3g} {5}</text>",
      num(dot_left), num(height - 18), num(dot_left + kWidth), num(height - 4), top, escape(unit));
  out += "</svg>";
  return out;
}

}  // namespace report
