// The report page of one run: its header, the verdict table, and for every scenario a
// timeline of its phases and events above the objectives' series over the same time.
//
// The page is made in three steps: the rows of the run are read (report/loader.h), arranged
// by scenario with their phases and charted span (assembleRunReport), the series of every
// scenario are queried (report/loader.h), and the page is drawn from that data alone
// (renderRunReport), which reads no store, metrics store or clock.
#pragma once

#include "core/time.h"
#include "metricsquery/range_query.h"
#include "report/charts.h"
#include "store/store.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace report {

// One objective as the report charts it: the judge's query and its threshold.
struct SloSeries {
  std::string name;
  std::string expr;
  double threshold = 0;
};

// The rows of a run as the store gave them; a list that failed keeps its error.
struct RunRows {
  store::RunRow run;
  store::List<store::InjectionRow> injections;
  store::List<store::EventRow> events;
  store::List<store::Verdict> verdicts;
};

// The times that mark a scenario's phases, read from its events and injection row.
struct ScenarioPhases {
  std::optional<core::Time> baseline;  // the baseline note
  std::optional<core::Time> inject;    // the injection's t_inject, else the inject note
  std::optional<core::Time> judged;    // the first recovered or timeout event
  std::optional<core::Time> reverted;  // the last revert note
  std::optional<core::Time> cleared;   // the injection's t_clear
  std::optional<core::Time> first;     // the earliest of everything known about the scenario
  std::optional<core::Time> last;      // the latest of it
};

// The inject step's window as its note records it: when the step started and returned. The
// fault may have been live from the start.
struct InjectWindow {
  core::Time started;
  core::Time returned;
};

// One scenario of the run and everything its section shows.
struct ScenarioReport {
  std::string id;
  std::vector<store::EventRow> events;  // in the order of the log
  std::optional<store::InjectionRow> injection;
  std::optional<store::Verdict> verdict;
  ScenarioPhases phases;
  std::optional<InjectWindow> inject_window;
  // The span of the timeline and the series, and the step of the series' samples; charted
  // is false for a scenario known only from a verdict, which has no charts.
  bool charted = false;
  core::Time from;
  core::Time to;
  std::chrono::seconds step{5};
  // One chart per objective, in the objectives' order; filled by the loader.
  std::vector<SeriesChart> series;
};

// What the run page is drawn from.
struct RunReport {
  store::RunRow run;
  std::vector<store::Verdict> verdicts;       // the verdict table
  std::optional<std::string> verdicts_error;  // why the verdicts could not be read
  std::optional<std::string> events_error;    // why the events could not be read
  std::vector<ScenarioReport> scenarios;      // in the order they ran
};

// Arranges the rows by scenario: in the order of each scenario's first event, then those
// known only from an injection row or a verdict. Events without a scenario are not shown.
RunReport assembleRunReport(RunRows rows);

// The whole page, from the data alone.
std::string renderRunReport(const RunReport& report);

}  // namespace report
