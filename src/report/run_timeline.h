// What a scenario's section of the run page draws on its time axis: the phases as bands, the
// span of each figure of the verdict, the judge's checks, the alert lanes, the events as
// marks, and the moments the verdict's figures are measured between as guides across the
// timeline and the objectives' series. Made from the report's data alone.
#pragma once

#include "report/charts.h"
#include "report/run_report.h"

#include <string_view>

namespace report {

// What "service restored" measures and how early it can be: the hover text of the figure.
inline constexpr std::string_view kRestoredHover =
    "the start of the first window (RESTORE_WINDOW, W) of the final healthy stretch, never "
    "before the impairment began: exact to a step for the probe; the 5xx ratio and the 95th "
    "percentile can make it early by up to W x 0.01 and W x 0.05, each divided by the share of "
    "bad answers during the fault";

// The time axis of a charted scenario: its span across the plot's width, with the fault's
// time as the origin of the times relative to it when the fault's time is known.
TimeScale scenarioScale(const ScenarioReport& s);

// The scenario's timeline over that axis. Events that fall on the same few pixels are drawn
// as one mark per kind with their count; the judge's checks, which are not recorded one by
// one, follow from the run's judge_every (at most a bounded number are drawn).
Timeline scenarioTimeline(const RunReport& r, const ScenarioReport& s, const TimeScale& scale);

}  // namespace report
