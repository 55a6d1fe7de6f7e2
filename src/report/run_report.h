// The data the report page of one run is drawn from, and how a run's rows are folded into it.
//
// The page is made in three steps: the rows of the run are read and folded, one event at a
// time, into a RunReport (RunReportBuilder; report/loader.h streams them from the store), the
// series of every scenario that ran are queried (report/loader.h), and the page is drawn from
// that data alone (report/run_page.h), which reads no store, metrics store or clock. No event
// is kept whole: a run of any size gives a report of bounded size, apart from one small mark
// per event.
#pragma once

#include "core/time.h"
#include "report/charts.h"
#include "report/page.h"
#include "store/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// One objective as the report charts it: the judge's query and its threshold.
struct SloSeries {
  std::string name;
  std::string expr;
  double threshold = 0;
  std::string unit{};               // empty: by the name
  std::optional<bool> low_fails{};  // empty: by the unit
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
  // The first proposal, approval and action events (the verdict's MTTA runs from the first
  // proposal to the first approval).
  std::optional<core::Time> proposed;
  std::optional<core::Time> approved;
  // The first action carried out (by the AI path, auto-approval, a human or the runbook; the
  // platform's "observe" records are not actions), and what it was: "db.replay_resume by
  // auto", with ", failed" when it did not succeed.
  std::optional<core::Time> acted;
  std::string action;
  int64_t baseline_seconds = 0;  // the baseline's length as its note gives it
};

// The inject step's window as its note records it: when the step started and returned. The
// fault may have been live from the start.
struct InjectWindow {
  core::Time started;
  core::Time returned;
};

// One event as the page draws it: its time, kind and actor (indexes into RunReport::names),
// what its payload says it was (variant) and, for the first events of a scenario, its summary
// (index into ScenarioReport::details).
struct EventMark {
  static constexpr uint32_t kNoDetail = UINT32_MAX;
  // What an alert notice or an action record was.
  enum class Variant : uint8_t {
    kPlain,
    kFiring,        // an alert's first firing notice
    kResolved,      // its resolved notice
    kRepeat,        // another notice of an instance already shown
    kObserve,       // the platform's record that layer 1 owns the recovery: nothing was done
    kCarriedOut,    // an action that ran and succeeded
    kFailed,        // an action that ran and failed
    kRecordedOnly,  // an action the catalogue only records
  };
  core::Time ts;
  uint8_t kind = 0;
  uint8_t actor = 0;
  Variant variant = Variant::kPlain;
  uint32_t detail = kNoDetail;
};

// The summary of one of the first events of a scenario: a line by its kind (an alert's name,
// status and start; a diagnosis' label and score; an action's id, target and outcome), and
// its payload as stored, unless the report's budget for payloads was spent.
struct EventDetail {
  std::string summary;
  std::string payload;
  bool payload_dropped = false;  // over the budget: the run's record has it
};

// One instance of an alert from its first firing notice to its resolved one (none while it
// still fires at the end of what is known).
struct AlertSpan {
  core::Time from;
  std::optional<core::Time> to;
  // The instance's own start as its sender gives it (startsAt), when readable; an alert that
  // began well before the fault is not counted by the verdict.
  std::optional<core::Time> starts_at;
};

// The notices of one alert name in a scenario: its spans and the notices that repeated one
// already handled.
struct AlertLane {
  std::string name;
  std::vector<AlertSpan> spans;
  std::vector<core::Time> repeats;
};

// One scenario of the run and everything its section shows.
struct ScenarioReport {
  std::string id;
  std::vector<EventMark> events;     // in the order of the log
  std::vector<EventDetail> details;  // summaries of the first events (see kMaxDetails)
  std::vector<AlertLane> alerts;     // in the order of their first notice
  std::optional<store::InjectionRow> injection;
  std::optional<store::Verdict> verdict;
  ScenarioPhases phases;
  std::optional<InjectWindow> inject_window;
  // The fault's time as the inject note records it (the time the verdict measures from).
  std::optional<core::Time> t_inject;
  // Whether the runner ran the scenario in this run (it has an injection row or a runner's
  // baseline or inject note); events may name scenarios that did not run.
  bool ran = false;
  // The span of the timeline and the series, and the step of the series' samples; charted
  // is false for a scenario that did not run or has nothing with a time, which has no charts.
  bool charted = false;
  core::Time from;
  core::Time to;
  std::chrono::seconds step{5};
  // One chart per objective, in the objectives' order; filled by the loader.
  std::vector<SeriesChart> series;
};

// Summaries kept per scenario (hover titles and the event table); later events are drawn
// and counted but not listed.
inline constexpr size_t kMaxDetails = 200;
// The most of one payload a summary keeps, and of all payloads kept for a report.
inline constexpr size_t kMaxDetailPayload = size_t{16} * 1024;
inline constexpr size_t kDetailPayloadBudget = size_t{2} * 1024 * 1024;

// The phase of the run while it is active, as its latest events tell it.
struct LiveState {
  std::string scenario;
  std::string phase;  // "baseline", "observing", "reverting", "judging", ...
  core::Time since;   // the start of the phase
  // The most the phase still lasts, when it has a known limit.
  std::optional<core::Duration> left;
};

// What the run page is drawn from.
struct RunReport {
  store::RunRow run;
  std::vector<store::Verdict> verdicts;       // the verdict table
  std::optional<std::string> verdicts_error;  // why the verdicts could not be read
  std::optional<std::string> events_error;    // why the events could not be read
  std::vector<ScenarioReport> scenarios;      // those that ran, in the order they ran
  // What became of the run's proposals, scenario by scenario, and why they could not be read.
  std::vector<store::ScenarioOutcomes> outcomes;
  std::optional<std::string> outcomes_error;
  // Scenarios that events name but the run did not run, with their number of events.
  std::vector<std::pair<std::string, size_t>> not_run;
  std::vector<std::string> names;  // event kinds and actors, see EventMark
  ExpectedLayers expected_layers;  // of the scenarios as loaded now
  // The time between two evaluations of the judge while a fault is observed, and the
  // longest observation: the run's own (RunRow) where they were recorded, else the service's
  // fixed interval and its observation window for a run that sets none.
  core::Duration judge_every = std::chrono::seconds(30);
  core::Duration observe_max = std::chrono::minutes(30);
  // When the page is drawn; set for a run that is still running (the live view).
  std::optional<core::Time> now;
};

// Folds a run's rows into a RunReport, the events one at a time and in the order of the log:
// the scenarios in the order of their first event, then those known only from an injection
// row or a verdict. Events without a scenario are not shown.
class RunReportBuilder {
 public:
  explicit RunReportBuilder(store::RunRow run);
  void addEvent(const store::EventRow& e);
  void addInjection(store::InjectionRow injection);
  void addVerdicts(store::List<store::Verdict> verdicts);
  void setEventsError(std::string message);
  RunReport finish() &&;

 private:
  size_t scenarioIndex(const std::string& id);
  uint8_t nameIndex(std::string_view name);

  RunReport report_;
  std::map<std::string, size_t, std::less<>> scenario_index_;
  std::map<std::string, uint8_t, std::less<>> name_index_;
  std::vector<std::map<std::string, size_t, std::less<>>> alert_index_;  // per scenario
  size_t last_ = SIZE_MAX;    // the scenario of the previous event
  size_t payload_bytes_ = 0;  // payloads kept in details so far
};

// The builder over rows already read.
RunReport assembleRunReport(RunRows rows);

// The time the verdict's figures count from: the fault's time as the inject note gives it,
// else the injection's.
std::optional<core::Time> faultTime(const ScenarioReport& s);

// An event kind or actor by its index in RunReport::names; "other" past the names kept.
const std::string& nameOf(const RunReport& r, uint8_t i);

// Alerts that began this long before the fault still count as its effect, as the verdict
// counts them: the alert source's clock and this service's may differ by that much.
inline constexpr std::chrono::seconds kAlertStartSlack{30};

// Whether the verdict counts an alert instance whose first firing notice came at first_notice
// (and that began at starts_at, when known) as an effect of the fault at t_inject.
bool alertCounted(core::Time first_notice, const std::optional<core::Time>& starts_at,
                  core::Time t_inject);

// The phase of an active run, from its last scenario; none when nothing ran yet.
std::optional<LiveState> liveStateOf(const RunReport& report);

}  // namespace report
