// The charts of the report pages, drawn as inline SVG: a scenario's timeline (phases as
// bands, alerts as lanes, events as markers, moments as guides), a series over the same time
// with its threshold, and dot plots that compare groups of values.
#pragma once

#include "metricsquery/range_query.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// Maps seconds since the epoch onto the x axis of a chart of the given plot width. origin,
// when set, is the time the axis counts from (T+0 s, the injection); left is the width of the
// label column before the plot.
struct TimeScale {
  double t0 = 0;
  double t1 = 1;
  double width = 900;
  std::optional<double> origin;
  double left = 110;
  double x(double t) const;
};

// The width of the label column that holds labels of up to chars characters, at least the
// default 110 and at most 270 (longer labels are cut, whole on hover).
double labelColumnWidth(size_t chars);

// The step between two ticks of a value axis that divides span into at most parts: the
// smallest of 1, 2, 2.5 (when quarter_steps) or 5 times a power of ten.
double niceValueStep(double span, int parts, bool quarter_steps);

// The step between two ticks of a time axis of span seconds: 1, 2, 5, 10, 15 or 30 s, 1, 2,
// 5, 10, 15 or 30 min, 1, 2, 3, 6 or 12 h or whole days, the smallest that gives at most
// max_ticks ticks.
double niceTimeStep(double span, int max_ticks);

// The ticks of the scale's axis: multiples of niceTimeStep from the origin (or from the
// epoch when there is none) that fall within the span.
std::vector<double> timeTicks(const TimeScale& scale);

// A tick's time relative to the origin, as "T+0 s", "T+30 s", "T-10 s", "T+5 min" or
// "T+1 h 30 min".
std::string relativeText(double seconds);

// A phase of a scenario on one lane of the timeline: lane 0 the runner's phases
// ("baseline", "observation", "revert"), lane 1 the fault ("inject-window", "injected"),
// lane 2 the service ("impaired"); times in seconds since the epoch.
struct Band {
  std::string name;
  double from = 0;
  double to = 0;
  int lane = 0;
  std::string label;  // drawn in the band when it fits; the name when empty
};

// Events of one kind drawn as one mark: a single event, or all those of the kind that fall
// on the same few pixels (count > 1), whose title then says how many.
struct Marker {
  double t = 0;
  std::string kind;
  std::string variant;  // what the events were: "firing", "resolved", "repeat", "observe",
                        // "done", "failed", "recorded"; empty for the rest
  std::string actor;
  std::string title;  // the hover text: time, kind, actor and a summary of the payload
  size_t count = 1;
};

// A moment drawn as a vertical line through every chart of a scenario, labelled on the
// timeline ("injection", "first alert", ...).
struct Guide {
  double t = 0;
  std::string label;
  std::string css_class;  // g-inject, g-alert, g-approval, g-action, g-restored, g-recovered
};

// A figure of the verdict as the span it measures ("MTTD 15.0 s" from the injection to the
// first counted alert).
struct FigureSpan {
  double from = 0;
  double to = 0;
  std::string label;
  std::string hover;  // more hover text on what the figure measures; may be empty
};

// One alert name's lane: each instance from its firing to its resolved notice (open: still
// firing at the end of what is known), and the notices that repeated one already handled.
struct AlertRow {
  struct Span {
    double from = 0;
    double to = 0;
    bool open = false;
    // When the instance began, by its sender, if well before its first notice.
    std::optional<double> began;
    // Why the verdict does not count it ("began before the fault"); empty when it does.
    std::string not_counted;
  };
  std::string name;
  std::vector<Span> spans;
  std::vector<double> repeats;
};

// The remedy action carried out while the fault was live, marked on the fault's band.
struct RemedyMark {
  double t = 0;
  std::string label;  // "remedy: db.replay_resume by auto"
};

// Everything a scenario's timeline shows.
struct Timeline {
  std::vector<Band> bands;
  std::optional<RemedyMark> remedy;
  std::vector<FigureSpan> figures;
  std::vector<double> checks;  // the judge's evaluations
  std::string checks_title;    // what the checks row shows and how it was found
  std::vector<AlertRow> alerts;
  std::vector<Marker> markers;  // one row per kind
  std::vector<Guide> guides;
};

// The timeline, appended to out: labelled guides on top, the phase lanes, the figures, the
// judge's checks, one lane per alert name, one row of marks per event kind and the time axis
// (relative to the origin and UTC clock time); every mark carries its title as an SVG <title>.
void appendTimelineSVG(std::string& out, const TimeScale& scale, const Timeline& timeline);

// One objective's series over the scale's time, with its threshold as a dashed line. When
// error is set, the chart says so instead of drawing.
struct SeriesChart {
  std::string name;      // the objective's short name ("probe", "p95", ...)
  std::string expr;      // the query, shown as the chart's hover title
  double threshold = 0;  // drawn as a dashed line
  std::vector<metricsquery::Sample> samples;
  std::optional<std::string> error;
  // The query's step in seconds: a longer gap between samples is drawn as "no data". Zero:
  // the smallest gap between two samples.
  double step = 0;
  std::string unit{};               // empty: unitOf(name)
  std::optional<bool> low_fails{};  // whether values below the threshold fail; empty: by unit
};

// The unit of an objective's values by its name: "0/1" for the probe, "s" for latencies,
// "ratio" for error ratios, "" when unknown.
std::string unitOf(std::string_view objective);

// The chart: the values on a y axis with its unit, the threshold as a dashed line with the
// failing side shaded and its label above the plot, the spans without data shaded and
// labelled, the guides across it, and the time axis below when with_axis. The worst value
// (the lowest of the probe, the highest of the rest) is marked in red where it fails the
// threshold, and otherwise named in a neutral note above the plot.
std::string seriesSVG(const TimeScale& scale, const SeriesChart& chart,
                      const std::vector<Guide>& guides = {}, bool with_axis = true);

// The samples within [t0, t1] (give or take a pixel's time), and no more than about two per pixel
// column of a plot width wide: the lowest and the highest of each column, in time order, so that no
// peak is lost.
std::vector<metricsquery::Sample> fitSamples(std::vector<metricsquery::Sample> samples, double t0,
                                             double t1, double width);

// The median of values (which it sorts); NaN for none.
double median(std::vector<double> values);

}  // namespace report
