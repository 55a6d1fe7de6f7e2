/*
 * Turns the verdicts of runs into three texts for other tools: CSV, JSON lines and a JUnit XML
 * document. For the first two, exportRow lays one run and one verdict out as a flat row, and the
 * writers pair its cells with kColumns by position alone. They hand the text on line by line and
 * stop at the first write that fails. junitXML takes a single run, builds the whole document in
 * memory, and first collects its cases in a list, because the counts stand in the opening tags.
 */
#include "report/verdict_export.h"

#include "core/text.h"
#include "core/time.h"
#include "report/html.h"
#include "report/verdict_notes.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace report {
namespace {

// The order here is the order of the cells in exportRow: a column added, dropped or moved in one
// must change in the other. Nothing checks this at run time; a row longer than this array would
// make writeVerdictsJSONL index past its end.
constexpr std::array<std::string_view, 28> kColumns = {"run_id",
                                                       "campaign",
                                                       "model",
                                                       "run_started_at",
                                                       "run_finished_at",
                                                       "run_status",
                                                       "auto_approve_after_s",
                                                       "git_sha",
                                                       "drift_before",
                                                       "drift_after",
                                                       "baseline_s",
                                                       "min_observe_s",
                                                       "observe_timeout_s",
                                                       "judge_every_s",
                                                       "scenario_id",
                                                       "outcome",
                                                       "recovered",
                                                       "layer_actual",
                                                       "mttd_s",
                                                       "mtta_s",
                                                       "mttr_s",
                                                       "ttr_s",
                                                       "impaired_from",
                                                       "restored_at",
                                                       "diagnosis_score",
                                                       "action_match",
                                                       "misjudge_count",
                                                       "verdict"};

const char* outcomeText(Outcome o) {
  switch (o) {
    case Outcome::kRecovered:
      return "recovered";
    case Outcome::kNotRecovered:
      return "not_recovered";
    case Outcome::kAborted:
      return "aborted";
  }
  // Reached only by a value that no case names; the outcome cell is then an empty string.
  return "";
}

// Text that a spreadsheet would read as a formula (or that hides one behind a tab or CR).
bool looksLikeFormula(std::string_view s) {
  // Only the first character decides: "-5 ms" counts as a formula, "a=b" does not. The test for
  // empty comes first because front() on an empty view is undefined.
  return !s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos;
}

// Text safe in an XML 1.0 document of encoding UTF-8: escaped as on the pages, and with any
// byte of a text that is not UTF-8 outside ASCII written as '?'.
std::string xmlText(std::string_view s) {
  if (core::isUTF8(s)) {
    return escape(s);
  }
  std::string ascii(s);
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      c = '?';
    }
  }
  return escape(ascii);
}

}  // namespace

// The span points at a constant with static storage, so callers may keep it.
std::span<const std::string_view> exportColumns() { return kColumns; }

// The run's cells are repeated in the row of each of its verdicts, so that a line can be read
// without the others. The cells must keep the order of kColumns.
std::vector<core::Json> exportRow(const store::RunRow& run, const store::Verdict& v) {
  return {
      run.run_id,
      run.campaign,
      core::optJSON(run.model),
      core::timeJSON(run.started_at),
      core::optTimeJSON(run.finished_at),
      run.status,
      core::optJSON(run.auto_approve),
      core::optJSON(run.git_sha),
      core::optJSON(run.drift_before),
      core::optJSON(run.drift_after),
      core::optJSON(run.baseline_s),
      core::optJSON(run.min_observe_s),
      core::optJSON(run.observe_timeout_s),
      core::optJSON(run.judge_every_s),
      v.scenario_id,
      outcomeText(outcomeOf(run, v)),
      v.recovered,
      core::optJSON(v.layer_actual),
      core::optJSON(v.mttd_s),
      core::optJSON(v.mtta_s),
      core::optJSON(v.mttr_s),
      core::optJSON(v.ttr_s),
      core::optTimeJSON(v.impaired_from),
      core::optTimeJSON(v.restored_at),
      core::optJSON(v.diagnosis_score),
      core::optJSON(v.action_match),
      v.misjudge_count,
      readableNotes(v.notes),
  };
}

std::string csvField(const core::Json& v) {
  if (v.is_null()) {
    // An empty string also ends up as an empty field, so the CSV does not tell null from empty
    // text.
    return "";
  }
  if (!v.is_string()) {
    // Numbers leave before the formula test, so a negative figure such as -1.5 stays a number and
    // gets no apostrophe.
    return core::toJSON(v);  // numbers and booleans; never quoted
  }
  const auto& s = v.get_ref<const std::string&>();
  const bool formula = looksLikeFormula(s);
  if (!formula && s.find_first_of(",\"\r\n") == std::string::npos) {
    return s;
  }
  // The apostrophe goes inside the quotes, and each inner quote is doubled: =A1 becomes "'=A1" and
  // say "hi" becomes "say ""hi""". A program that parses the CSV gets the apostrophe as part of
  // the value.
  std::string out = "\"";
  if (formula) {
    out += '\'';
  }
  for (char c : s) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

// The header goes out even when there are no runs or verdicts. After a failed write the lines
// already handed over stay written, so the output may end early.
core::Status writeVerdictsCSV(const std::vector<CampaignRun>& runs, const http::BodyWriter& write) {
  std::string line;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    line += i == 0 ? "" : ",";
    line += kColumns[i];
  }
  line += "\r\n";
  RETURN_IF_ERROR(write(line));
  for (const CampaignRun& r : runs) {
    for (const store::Verdict& v : r.verdicts) {
      line.clear();
      const std::vector<core::Json> row = exportRow(r.run, v);
      for (size_t i = 0; i < row.size(); ++i) {
        line += i == 0 ? "" : ",";
        line += csvField(row[i]);
      }
      line += "\r\n";
      RETURN_IF_ERROR(write(line));
    }
  }
  return {};
}

core::Status writeVerdictsJSONL(const std::vector<CampaignRun>& runs,
                                const http::BodyWriter& write) {
  for (const CampaignRun& r : runs) {
    for (const store::Verdict& v : r.verdicts) {
      std::vector<core::Json> row = exportRow(r.run, v);
      core::Json obj = core::Json::object();
      for (size_t i = 0; i < row.size(); ++i) {
        // Moving the cell is fine because the row is built anew for each verdict and not read
        // again.
        obj[std::string(kColumns[i])] = std::move(row[i]);
      }
      RETURN_IF_ERROR(write(core::toJSON(obj) + "\n"));
    }
  }
  return {};
}

// The cases are the verdicts in their given order, then the reached scenarios that have none. With
// verdicts for a and b, and a, b and c reached, there are three cases and c is reported as
// skipped.
std::string junitXML(const store::RunRow& run, const std::vector<store::Verdict>& verdicts,
                     const std::vector<std::string>& reached) {
  struct Case {
    std::string name;
    std::optional<double> time_s;
    Outcome outcome = Outcome::kAborted;
    std::string message;
  };
  std::vector<Case> cases;
  for (const store::Verdict& v : verdicts) {
    const Outcome o = outcomeOf(run, v);
    std::string message = readableNotes(v.notes);
    if (o == Outcome::kAborted) {
      message = message.empty() ? "aborted" : "aborted: " + message;
    }
    // The case's time is the verdict's MTTR; without one it is written as 0.000 and adds nothing
    // to the total.
    cases.push_back({v.scenario_id, v.mttr_s, o, std::move(message)});
  }
  for (const std::string& id : reached) {
    bool judged = false;
    for (const store::Verdict& v : verdicts) {
      judged = judged || v.scenario_id == id;
    }
    if (!judged) {
      cases.push_back(
          {id, std::nullopt, Outcome::kAborted,
           "no verdict: the run " + std::string(run.status) + " before this scenario was judged"});
    }
  }
  // Recovered cases are not counted on their own: of five cases with one not recovered and one
  // aborted, tests is 5, failures 1 and skipped 1, which leaves three passed.
  int failures = 0;
  int skipped = 0;
  double total_s = 0;
  for (const Case& c : cases) {
    failures += c.outcome == Outcome::kNotRecovered ? 1 : 0;
    skipped += c.outcome == Outcome::kAborted ? 1 : 0;
    total_s += c.time_s.value_or(0);
  }
  // Already escaped here, so the places below insert it as it is; a second pass would escape the
  // escapes.
  const std::string suite = xmlText(run.campaign);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<testsuites name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" "
      "skipped=\"{}\" time=\"{:.3f}\">\n",
      xmlText(run.run_id), cases.size(), failures, skipped, total_s);
  // The JUnit schema's required attributes; its timestamp is a date and time without a zone
  // (here UTC, whole seconds), the exact start is among the properties.
  std::string timestamp =
      core::formatTime(std::chrono::floor<std::chrono::seconds>(run.started_at));
  if (timestamp.ends_with('Z')) {
    timestamp.pop_back();
  }
  out += fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\" "
      "time=\"{:.3f}\" timestamp=\"{}\" hostname=\"harness-runner\" id=\"0\" package=\"{}\">\n",
      suite, cases.size(), failures, skipped, total_s, timestamp, suite);
  out += "    <properties>\n";
  // Only the value is escaped, so the name must be a literal that needs no escaping. A missing
  // model or approval delay keeps its property, with an empty value.
  auto property = [&](std::string_view name, const std::string& value) {
    out += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", name, xmlText(value));
  };
  property("run_id", run.run_id);
  property("run_status", run.status);
  property("started_at", core::formatTime(run.started_at));
  property("model", run.model.value_or(""));
  property("auto_approve_after_s", run.auto_approve ? std::to_string(*run.auto_approve) : "");
  out += "    </properties>\n";
  for (const Case& c : cases) {
    // The tag is left open on purpose: a recovered case closes it with "/>" and skips the end tag
    // below, while the others close it with ">" and put a child element inside.
    out += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"{:.3f}\"", suite,
                       xmlText(c.name), c.time_s.value_or(0));
    if (c.outcome == Outcome::kRecovered) {
      out += "/>\n";
      continue;
    }
    const std::string message = xmlText(c.message);
    if (c.outcome == Outcome::kNotRecovered) {
      out += fmt::format(">\n      <failure message=\"{}\" type=\"not recovered\">{}</failure>\n",
                         message, message);
    } else {
      out += fmt::format(">\n      <skipped message=\"{}\"/>\n", message);
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace report
