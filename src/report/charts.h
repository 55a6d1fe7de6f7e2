// The charts of the report pages, drawn as inline SVG: a scenario's timeline (phases as
// bands, events as markers), a series over the same time with its threshold, and dot plots
// that compare groups of values.
#pragma once

#include "metricsquery/range_query.h"

#include <optional>
#include <string>
#include <vector>

namespace report {

// Maps seconds since the epoch onto the x axis of a chart of the given plot width.
struct TimeScale {
  double t0 = 0;
  double t1 = 1;
  double width = 900;
  double x(double t) const;
};

// A phase of a scenario on one lane of the timeline ("baseline", "injected", "observation",
// "revert"); times in seconds since the epoch.
struct Band {
  std::string name;
  double from = 0;
  double to = 0;
  int lane = 0;
};

// One event of the log.
struct Marker {
  double t = 0;
  std::string kind;
  std::string actor;
  std::string title;  // the hover text: time, kind, actor and a summary of the payload
};

// Phases on two lanes above one row of markers per event kind; every marker carries its
// title as an SVG <title>.
std::string timelineSVG(const TimeScale& scale, const std::vector<Band>& bands,
                        const std::vector<Marker>& markers);
// The same, appended to out: a run's timeline can hold tens of thousands of markers.
void appendTimelineSVG(std::string& out, const TimeScale& scale, const std::vector<Band>& bands,
                       const std::vector<Marker>& markers);

// One objective's series over the scale's time, with its threshold as a dashed line. When
// error is set, the chart says so instead of drawing.
struct SeriesChart {
  std::string name;      // the objective's short name ("probe", "p95", ...)
  std::string expr;      // the query, shown as the chart's hover title
  double threshold = 0;  // drawn as a dashed line
  std::vector<metricsquery::Sample> samples;
  std::optional<std::string> error;
};
std::string seriesSVG(const TimeScale& scale, const SeriesChart& chart);

// One group of values (a run or a model) in a dot plot.
struct DotRow {
  std::string label;
  std::vector<double> values;
};
// Every value as a dot on its group's row, with the group's median as a bar and the range
// between its lowest and highest value as a line.
std::string dotPlotSVG(const std::string& unit, const std::vector<DotRow>& rows);

// The median of values (which it sorts); NaN for none.
double median(std::vector<double> values);

}  // namespace report
