/*
 * Sums per-scenario outcome rows into groups and draws the groups as three tables.
 * OutcomeGroup::add takes one row at a time and asks stageCount for the row's figure at each
 * stage, so totals and scenario counts build up together. appendProposalOutcomes then only reads
 * the groups, which means the rows must have been added before it is called. Heads and cells are
 * tied by position alone: the column arrays, the lists of values in the drawing code and the order
 * of Stage have to change together.
 */
#include "report/proposal_outcomes.h"

#include "report/charts.h"
#include "report/html.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

namespace report {
namespace {

// Holds views, not copies, so the text must outlive the column; the tables below use string
// literals, which do.
struct Column {
  std::string_view head;
  std::string_view meaning;  // the head's hover text
};

// Leaves the table and its surrounding div open: the caller adds the rows and then closes both.
// The first head names the groups and has no hover text.
void appendHeads(std::string& out, std::string_view group_head, std::span<const Column> columns) {
  out += "<div class=\"wide\"><table class=\"outcomes\"><tr><th>";
  appendEscaped(out, group_head);
  out += "</th>";
  for (const Column& c : columns) {
    out += "<th title=\"";
    appendEscaped(out, c.meaning);
    out += "\">";
    appendEscaped(out, c.head);
    out += "</th>";
  }
  out += "</tr>";
}

// Writes a complete cell. A cell that carries more than the number, as in the path table, has to
// be written by hand.
void appendNum(std::string& out, int64_t n) { out += fmt::format("<td class=\"num\">{}</td>", n); }

// "median (min–max)" of seconds, the median alone when all are the same, "-" for none.
std::string secondsText(std::vector<double> values) {
  // Also guards the lines below: for an empty list minmax_element returns the end iterator, which
  // must not be dereferenced.
  if (values.empty()) {
    return "-";
  }
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const std::string l = cellNumber(*lo);
  const std::string h = cellNumber(*hi);
  const std::string m = cellNumber(median(values));
  // Compares the rounded texts, not the values, so 12.01 and 12.04 both read "12.0" and no range
  // is shown. For 10, 20 and 60 the result is 20.0 with the range 10.0 to 60.0. The result holds
  // markup, so callers append it without escaping.
  return l == h ? m : m + " <span class=\"note\">(" + l + "&ndash;" + h + ")</span>";
}

// Same order as the list of ten sums in appendProposalOutcomes; a column added in one place but
// not the other shifts the figures under the wrong heads.
constexpr Column kOutcomeColumns[] = {
    {"proposals made", "proposals recorded for these runs"},
    {"approved by a person",
     "proposals approved by anyone but the harness (through the approvals page or API, or "
     "approved as they were made)"},
    {"approved automatically", "proposals the harness approved itself after the run's delay"},
    {"rejected", "proposals rejected before any approval"},
    {"expired", "proposals never decided whose lifetime ran out"},
    {"cancelled by an abort or a scenario's end",
     "proposals whose pending auto-approval an abort or the end of their scenario cancelled, "
     "and that nobody decided afterwards"},
    {"still open", "proposals not yet decided whose lifetime has not run out"},
    {"executed",
     "approved proposals whose token was spent on an execution (the action ran or "
     "was recorded)"},
    {"failed", "actions carried out for approved proposals that reported an error"},
    {"execution refused (shadow run)",
     "proposals whose execution a shadow run refused: scored, not carried out"},
};

// Two pairs of a count and its times, in the order the approval rows write them.
constexpr Column kApprovalColumns[] = {
    {"approvals by a person", "proposals approved by anyone but the harness"},
    {"by a person: seconds to approval, median (range)",
     "seconds from a proposal's creation to a person's approval"},
    {"automatic approvals", "proposals the harness approved after the run's delay"},
    {"automatically: seconds to approval, median (range)",
     "seconds from a proposal's creation to the harness's approval"},
};

// The first head is for the group's number of scenarios; the rest follow Stage in order, because
// the path rows loop over the stage numbers.
constexpr Column kPathColumns[] = {
    {"scenarios", "scenarios of these runs with an event, a proposal or a verdict"},
    {"alert instances received",
     "alert instances (first firing notices); repeated notices "
     "of an instance are counted apart, in parentheses"},
    {"diagnosed", "diagnoses returned without an error"},
    {"diagnosis correct", "diagnoses whose root-cause label is exactly the scenario's"},
    {"proposal", "proposals made"},
    {"approved", "proposals approved, by a person or automatically"},
    {"executed", "proposals whose token was spent on an execution"},
    {"recovered",
     "scenarios whose verdict says the service-level objectives held again, of "
     "the scenarios with a verdict"},
};

}  // namespace

// Works on a single row. It cannot be used on a group's sum for the recovered stage, since add
// does not carry recovered into the sum.
int64_t stageCount(const store::ScenarioOutcomes& o, Stage stage) {
  switch (stage) {
    case kStageAlerts:
      return o.alert_instances;
    case kStageDiagnosed:
      return o.diagnoses;
    case kStageCorrect:
      return o.diagnoses_correct;
    case kStageProposed:
      return o.proposals;
    case kStageApproved:
      return o.approved_by_person + o.approved_auto;
    case kStageExecuted:
      return o.executed;
    case kStageRecovered:
      // A row without a verdict counts 0, just like one whose verdict says no; with_verdict is
      // what tells them apart.
      return o.recovered.value_or(false) ? 1 : 0;
    // Not a real stage. Naming it, with no default, lets the compiler warn when a new stage is not
    // handled here.
    case kStageCount:
      break;
  }
  return 0;
}

// Each call adds to what is there, so a row passed twice is counted twice, and a scenario that
// comes in one row per run counts once per run.
void OutcomeGroup::add(const store::ScenarioOutcomes& o) {
  store::ScenarioOutcomes& s = sum;
  // Pairs each total with the row's value, so one loop does the adding. The first pair spells out
  // its type and the braced ones take it over. A count that is missing from this list stays zero
  // in the groups.
  for (auto [to, from] : {std::pair{&s.alert_instances, o.alert_instances},
                          {&s.alert_repeats, o.alert_repeats},
                          {&s.diagnoses, o.diagnoses},
                          {&s.diagnoses_correct, o.diagnoses_correct},
                          {&s.proposals, o.proposals},
                          {&s.proposals_matched, o.proposals_matched},
                          {&s.approved_by_person, o.approved_by_person},
                          {&s.approved_auto, o.approved_auto},
                          {&s.rejected, o.rejected},
                          {&s.cancelled, o.cancelled},
                          {&s.expired, o.expired},
                          {&s.open, o.open},
                          {&s.executed, o.executed},
                          {&s.failed, o.failed},
                          {&s.refused_shadow, o.refused_shadow},
                          {&s.proposals_after_recovery, o.proposals_after_recovery}}) {
    *to += from;
  }
  // The single times are kept because a median cannot be worked out from the medians of parts: 10,
  // 20, 90 joined with 30, 40 has the median 30, while the parts have 20 and 35.
  s.person_approval_s.insert(s.person_approval_s.end(), o.person_approval_s.begin(),
                             o.person_approval_s.end());
  s.auto_approval_s.insert(s.auto_approval_s.end(), o.auto_approval_s.begin(),
                           o.auto_approval_s.end());
  for (size_t i = 0; i < kStageCount; ++i) {
    const int64_t n = stageCount(o, static_cast<Stage>(i));
    counts[i] += n;
    // A row without a scenario adds to the count but not to the scenarios reached: 3 alerts in a
    // named scenario and 2 outside one give a count of 5 in 1 scenario.
    if (o.scenario_id && n > 0) {
      reached[i]++;
    }
  }
  if (o.scenario_id) {
    scenarios++;
    // Tests whether a verdict exists, not what it says. Three scenarios with the verdicts yes, no
    // and none give with_verdict 2 and a recovered count of 1, drawn as "1 of 2".
    with_verdict += o.recovered ? 1 : 0;
  }
}

void appendProposalOutcomes(std::string& out, const std::vector<OutcomeGroup>& groups,
                            const std::optional<std::string>& error, std::string_view group_head) {
  out += "<h2 id=\"proposals\">What happened to every proposal</h2>";
  // The heading is already written, so links to its id still work, and the reason takes the place
  // of the tables. An empty list of groups is no error: it gives tables with heads and no rows.
  if (error) {
    out += "<p class=\"error\">the proposals' outcomes could not be read: ";
    appendEscaped(out, *error);
    out += "</p>\n";
    return;
  }
  out +=
      "<p class=\"note\">Counted from the stored proposals, events and verdicts. Each proposal "
      "is counted once by its decision, so approved by a person, approved automatically, "
      "rejected, expired, cancelled and still open add up to the proposals made; executed and "
      "failed count what became of the approved ones. Hover a column head for what it "
      "counts.</p>";

  out += "<h3>Proposals by outcome (counts of proposals)</h3>";
  appendHeads(out, group_head, kOutcomeColumns);
  for (const OutcomeGroup& g : groups) {
    const store::ScenarioOutcomes& s = g.sum;
    out += "<tr><td class=\"key\">";
    appendEscaped(out, g.label);
    out += "</td>";
    // The order must be that of kOutcomeColumns.
    for (int64_t n : {s.proposals, s.approved_by_person, s.approved_auto, s.rejected, s.expired,
                      s.cancelled, s.open, s.executed, s.failed, s.refused_shadow}) {
      appendNum(out, n);
    }
    out += "</tr>";
  }
  out += "</table></div>\n";

  out += "<h3>Time to approval by kind of approver (seconds from the proposal)</h3>";
  appendHeads(out, group_head, kApprovalColumns);
  for (const OutcomeGroup& g : groups) {
    out += "<tr><td class=\"key\">";
    appendEscaped(out, g.label);
    out += "</td>";
    // Counts the recorded times, not approved_by_person, so the number shown is the one the median
    // beside it rests on.
    appendNum(out, static_cast<int64_t>(g.sum.person_approval_s.size()));
    out += "<td class=\"num\">" + secondsText(g.sum.person_approval_s) + "</td>";
    appendNum(out, static_cast<int64_t>(g.sum.auto_approval_s.size()));
    out += "<td class=\"num\">" + secondsText(g.sum.auto_approval_s) + "</td></tr>";
  }
  out += "</table></div>\n";

  out +=
      "<h3>From alerts to outcome</h3><p class=\"note\">Each stage counts its own things "
      "(alert instances, diagnoses, proposals, scenarios), with the number of scenarios that "
      "reached it under the count.</p>";
  appendHeads(out, group_head, kPathColumns);
  for (const OutcomeGroup& g : groups) {
    out += "<tr><td class=\"key\">";
    appendEscaped(out, g.label);
    out += "</td>";
    appendNum(out, static_cast<int64_t>(g.scenarios));
    // Starts right after the scenarios cell, so stage i falls under head i + 1 of kPathColumns.
    // The cell stays open while the stage's extra text is added.
    for (size_t i = 0; i < kStageCount; ++i) {
      out += fmt::format("<td class=\"num\">{}", g.counts[i]);
      if (i == kStageAlerts) {
        out += fmt::format(" ({} repeated)", g.sum.alert_repeats);
      }
      // The recovered count is itself a number of scenarios, so it is set against those with a
      // verdict instead of repeating how many scenarios it was reached in.
      if (i == kStageRecovered) {
        out += fmt::format(" of {}", g.with_verdict);
      } else {
        out += fmt::format(" <span class=\"note\">in {} scenario{}</span>", g.reached[i],
                           g.reached[i] == 1 ? "" : "s");
      }
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</table></div>\n";
}

}  // namespace report
