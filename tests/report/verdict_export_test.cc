// The verdict exports of a fixture campaign (CSV and JSON lines, absent values kept absent)
// and the JUnit report of a run checked for the structure CI systems require.
#include "report/verdict_export.h"

#include "core/json.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace report {
namespace {

// Unwraps the parse result without looking at it first, so the literals passed in must be
// well-formed times.
core::Time at(const char* text) { return core::parseTime(text).value(); }

// Two runs: one finished with a recovered scenario (every figure set) and one that did not
// recover with almost nothing measured; one aborted run whose scenario was cut short.
std::vector<CampaignRun> fixture() {
  // Every setting here is distinct, so a column filled from the wrong field shows up in the
  // exports. The negative drift_before matters too: the CSV must keep its leading minus as a
  // number.
  store::RunRow full{.run_id = "run-1",
                     .campaign = "camp",
                     .started_at = at("2026-12-01T10:00:00Z"),
                     .finished_at = at("2026-12-01T10:20:00.5Z"),
                     .drift_before = -3,
                     .drift_after = std::nullopt,
                     .git_sha = "abc",
                     .status = "finished",
                     .notes = std::nullopt,
                     .model = "m-1",
                     .auto_approve = 10,
                     .baseline_s = 300,
                     .min_observe_s = 180,
                     .observe_timeout_s = 900,
                     .judge_every_s = 30};
  // The times agree with ttr_s by hand: 10:01:00 to 10:02:05 is 65 seconds. Keep them in step when
  // changing one. mttr_s is 360.1 so that the JUnit time, which is read from it, cannot be
  // confused with ttr_s.
  store::Verdict good{.run_id = "run-1",
                      .scenario_id = "pause",
                      .layer_actual = 2,
                      .recovered = true,
                      .mttd_s = 24.25,
                      .mtta_s = 10,
                      .mttr_s = 360.1,
                      .diagnosis_score = 0.5,
                      .action_match = true,
                      .misjudge_count = 0,
                      .notes = "",
                      .ttr_s = 65,
                      .impaired_from = at("2026-12-01T10:01:00Z"),
                      .restored_at = at("2026-12-01T10:02:05Z")};
  // The id starts with an equals sign, which a spreadsheet would take for a formula, and the notes
  // hold a comma, quotes and a line break, which CSV, JSON and XML each escape differently.
  // diagnosis_score is 0 and not absent, so a writer that mixes up zero and no value is caught.
  store::Verdict bad{.run_id = "run-1",
                     .scenario_id = "=cmd|' /C calc'!A0",
                     .layer_actual = std::nullopt,
                     .recovered = false,
                     .mttd_s = std::nullopt,
                     .mtta_s = std::nullopt,
                     .mttr_s = std::nullopt,
                     .diagnosis_score = 0,
                     .action_match = std::nullopt,
                     .misjudge_count = 1,
                     .notes = "injection failed: boom, \"quoted\"\nsecond line",
                     .ttr_s = std::nullopt,
                     .impaired_from = std::nullopt,
                     .restored_at = std::nullopt};
  // Starts as a copy, so fields not overwritten below, such as baseline_s and campaign, keep the
  // values of the first run.
  store::RunRow cut = full;
  cut.run_id = "run-2";
  cut.status = "aborted";
  cut.model = std::nullopt;
  cut.auto_approve = std::nullopt;
  cut.git_sha = std::nullopt;
  cut.drift_before = std::nullopt;
  cut.finished_at = std::nullopt;
  cut.observe_timeout_s = std::nullopt;  // a run recorded before its timing was kept
  // Keeps recovered = false from the copied verdict. A writer that looked at that flag alone would
  // report not_recovered, while the tests expect aborted.
  store::Verdict aborted = bad;
  aborted.run_id = "run-2";
  aborted.scenario_id = "pause";
  aborted.misjudge_count = 0;
  aborted.diagnosis_score = std::nullopt;
  aborted.notes = "x aborted;";
  return {{full, {good, bad}}, {cut, {aborted}}};
}

// What a BodyWriter received, piece by piece.
struct Collected {
  std::vector<std::string> pieces;
  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // in place. Each view is copied into a string, so nothing depends on the caller's buffer
  // afterwards, and the status returned is a success each time.
  http::BodyWriter writer() {
    return [this](std::string_view s) {
      pieces.emplace_back(s);
      return core::Status{};
    };
  }
  std::string all() const {
    std::string out;
    for (const auto& p : pieces) {
      out += p;
    }
    return out;
  }
};

// Splits a CSV text into records of fields per RFC 4180 (quoted fields may hold CRLF).
std::vector<std::vector<std::string>> parseCSV(const std::string& text) {
  // Starting with one record that holds one empty field means that rows.back().back() is valid
  // from the first character on.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the closing one. Inside a quoted field, a""b
      // yields a"b: the first quote sees the second, one quote is added and ++i skips the other.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // Opens the next field at once, so an empty cell still counts: a,,b gives three fields, the
      // middle one empty.
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR followed by LF ends a record. A lone CR or LF falls through to the last branch and
      // becomes part of the field, so a writer that ended rows with LF alone would yield too few
      // rows.
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  // The CRLF after the last record has already opened a new one with a single empty field; it is
  // dropped here. An empty text gives no records at all for the same reason.
  if (rows.back().size() == 1 && rows.back()[0].empty()) {
    rows.pop_back();
  }
  return rows;
}

TEST(VerdictExport, CsvHasOneRowPerVerdictWithAbsentValuesEmptyAndQuotedText) {
  Collected out;
  ASSERT_TRUE(writeVerdictsCSV(fixture(), out.writer()));
  // Four pieces are one header and three verdicts. A writer that built the whole text first would
  // hand over a single piece.
  EXPECT_EQ(out.pieces.size(), 4u) << "the header and each row go out as they are made";
  auto rows = parseCSV(out.all());
  ASSERT_EQ(rows.size(), 4u) << out.all();
  const auto& head = rows[0];
  ASSERT_EQ(head.size(), exportColumns().size());
  // An unknown name gives head.size(), one past the last column. The loop below checks for that
  // before it uses the result as an index.
  auto col = [&](std::string_view name) {
    return static_cast<size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.size(), head.size());
  }
  // row counts from the header: 0 is the header, 1 the recovered verdict, 2 the one that did not
  // recover, 3 the aborted one.
  struct Case {
    const char* name;
    size_t row;
    const char* column;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"units in names", 1, "mttd_s", "24.25"},
      {"whole seconds", 1, "mtta_s", "10"},
      {"service restored", 1, "ttr_s", "65"},
      {"restored at", 1, "restored_at", "2026-12-01T10:02:05Z"},
      {"run settings", 1, "auto_approve_after_s", "10"},
      {"run timing", 1, "observe_timeout_s", "900"},
      {"negative number untouched", 1, "drift_before", "-3"},
      {"absent is empty, not 0", 2, "mttd_s", ""},
      {"absent layer", 2, "layer_actual", ""},
      {"absent time", 2, "restored_at", ""},
      {"a real zero stays 0", 2, "diagnosis_score", "0"},
      {"not recovered", 2, "outcome", "not_recovered"},
      {"text with comma, quote and line break", 2, "verdict",
       "injection failed: boom, \"quoted\"\nsecond line"},
      {"formula neutralised", 2, "scenario_id", "'=cmd|' /C calc'!A0"},
      {"aborted run", 3, "outcome", "aborted"},
      {"absent model", 3, "model", ""},
      {"absent finish", 3, "run_finished_at", ""},
      {"absent timing", 3, "observe_timeout_s", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(col(c.column), head.size()) << c.column;
    EXPECT_EQ(rows[c.row][col(c.column)], c.want);
  }
}

TEST(VerdictExport, JsonLinesKeepAbsentValuesNullAndTextAsItIs) {
  Collected out;
  ASSERT_TRUE(writeVerdictsJSONL(fixture(), out.writer()));
  ASSERT_EQ(out.pieces.size(), 3u);
  std::vector<core::Json> lines;
  for (const auto& piece : out.pieces) {
    ASSERT_TRUE(piece.ends_with("\n"));
    // The second verdict has a line break in its notes. It must be written as an escape, since a
    // raw one would be found before the end of the piece and split the record.
    ASSERT_EQ(piece.find('\n'), piece.size() - 1) << "one line per verdict";
    auto j = core::parseJSON(piece);
    ASSERT_TRUE(j) << piece;
    lines.push_back(*j);
  }
  EXPECT_EQ(lines[0]["mttd_s"], 24.25);
  EXPECT_EQ(lines[0]["ttr_s"], 65);
  EXPECT_EQ(lines[0]["restored_at"], "2026-12-01T10:02:05Z");
  EXPECT_EQ(lines[0]["recovered"], true);
  EXPECT_TRUE(lines[1]["mttd_s"].is_null());
  EXPECT_TRUE(lines[1]["ttr_s"].is_null());
  EXPECT_TRUE(lines[1]["action_match"].is_null());
  EXPECT_EQ(lines[1]["diagnosis_score"], 0);
  EXPECT_EQ(lines[1]["scenario_id"], "=cmd|' /C calc'!A0") << "only CSV cells are neutralised";
  EXPECT_EQ(lines[2]["outcome"], "aborted");
  EXPECT_TRUE(lines[2]["model"].is_null());
  for (const auto& l : lines) {
    // Absent values must be present as null keys: leaving one out would make the object smaller
    // than the column list.
    EXPECT_EQ(l.size(), exportColumns().size());
  }
}

TEST(VerdictExport, JUnitHasTheStructureCiSystemsRequire) {
  const auto runs = fixture();
  std::vector<store::Verdict> verdicts = runs[0].verdicts;
  // Adds the characters that XML reserves, so the document parses and gives the same text back
  // only if they are escaped.
  verdicts[1].notes += " <&>";
  // "later" was reached but has no verdict: the run ended before it was judged.
  const std::string xml = junitXML(runs[0].run, verdicts, {"pause", "later"});
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_string(xml.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << xml;

  pugi::xml_node suites = doc.child("testsuites");
  ASSERT_TRUE(suites);
  pugi::xml_node suite = suites.child("testsuite");
  ASSERT_TRUE(suite);
  // One run makes exactly one suite.
  EXPECT_FALSE(suite.next_sibling("testsuite"));
  // Required attributes of a testsuite and of each testcase in the JUnit schema.
  for (const char* attr :
       {"name", "tests", "failures", "errors", "time", "timestamp", "hostname", "id", "package"}) {
    SCOPED_TRACE(attr);
    EXPECT_TRUE(suite.attribute(attr));
  }
  EXPECT_STREQ(suite.attribute("name").value(), "camp");
  // A date and time without a zone, as the schema's pattern has it.
  EXPECT_STREQ(suite.attribute("timestamp").value(), "2026-12-01T10:00:00");
  // The three cases are the two verdicts and the unjudged "later". The first passes, the second
  // fails and the third is skipped, so failures and skipped are 1 each.
  EXPECT_EQ(suite.attribute("tests").as_int(), 3);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_EQ(suite.attribute("skipped").as_int(), 1);

  std::vector<pugi::xml_node> cases;
  for (pugi::xml_node c : suite.children("testcase")) {
    EXPECT_TRUE(c.attribute("name"));
    EXPECT_TRUE(c.attribute("classname"));
    EXPECT_TRUE(c.attribute("time"));
    cases.push_back(c);
  }
  // The list of reached ids lacks the second verdict's id, yet that verdict still has its case.
  // Cases follow the verdicts' order, with the unjudged id last.
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_STREQ(cases[0].attribute("name").value(), "pause");
  EXPECT_FALSE(cases[0].first_child()) << "recovered: neither failure nor skipped";
  // The time of a judged case is its mttr_s, not its ttr_s of 65.
  EXPECT_DOUBLE_EQ(cases[0].attribute("time").as_double(), 360.1);

  pugi::xml_node failure = cases[1].child("failure");
  ASSERT_TRUE(failure);
  EXPECT_STREQ(cases[1].attribute("name").value(), "=cmd|' /C calc'!A0");
  // An attribute reads a line break as a blank; the element's text keeps it.
  EXPECT_EQ(std::string(failure.attribute("message").value()),
            "injection failed: boom, \"quoted\" second line <&>");
  EXPECT_EQ(std::string(failure.text().get()),
            "injection failed: boom, \"quoted\"\nsecond line <&>");

  EXPECT_STREQ(cases[2].attribute("name").value(), "later");
  EXPECT_TRUE(cases[2].child("skipped"));

  // A run cut by an abort: its scenario is skipped, not failed.
  const std::string cut = junitXML(runs[1].run, runs[1].verdicts, {"pause"});
  // Loading again discards the old tree, so the node handles taken above must not be used from
  // here on.
  ASSERT_TRUE(doc.load_string(cut.c_str()));
  // In pugixml, child() on a missing node gives another empty node, so the chain needs no checks
  // between steps; a gap anywhere makes the expectation on "skipped" fail.
  pugi::xml_node only = doc.child("testsuites").child("testsuite").child("testcase");
  EXPECT_TRUE(only.child("skipped"));
  EXPECT_FALSE(only.child("failure"));
}

}  // namespace
}  // namespace report
