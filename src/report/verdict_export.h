// A campaign's verdicts as rows for analysis tools (CSV and JSON lines), and a run's verdicts
// as a JUnit XML report for CI systems.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "http/request.h"
#include "report/campaign_report.h"
#include "store/store.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The export's columns in order; names carry their unit ("_s" seconds, "_at" a UTC time).
std::span<const std::string_view> exportColumns();

// One verdict as the export's values, one per column: absent values null (never 0), times as
// RFC 3339 UTC text, numbers as stored.
std::vector<core::Json> exportRow(const store::RunRow& run, const store::Verdict& v);

// One CSV field (RFC 4180): null empty, true/false, numbers in the JSON writer's shortest
// form, text quoted when it holds a comma, quote, CR or LF. Text that begins with = + - @,
// a tab or CR also gets a leading apostrophe inside quotes, so that a spreadsheet opening
// the file shows it as text instead of running it as a formula.
std::string csvField(const core::Json& v);

// The header and one line per verdict of runs, oldest run first, each line written as soon as
// it is made (CRLF line ends in CSV, LF in JSON lines). Stops at write's first error.
[[nodiscard]] core::Status writeVerdictsCSV(const std::vector<CampaignRun>& runs,
                                            const http::BodyWriter& write);
[[nodiscard]] core::Status writeVerdictsJSONL(const std::vector<CampaignRun>& runs,
                                              const http::BodyWriter& write);

// A JUnit XML document for one run: one <testsuite> named after the campaign, one <testcase>
// per scenario (classname the campaign, name the scenario id, time its MTTR when known): a
// <failure> with the verdict's line as message when it did not recover, <skipped> when the
// abort cut it short. Scenarios the run reached without a verdict (listed in reached, in
// order) are skipped too.
std::string junitXML(const store::RunRow& run, const std::vector<store::Verdict>& verdicts,
                     const std::vector<std::string>& reached);

}  // namespace report
