// The report page of one run, drawn from a RunReport alone (it reads no store, metrics store
// or clock): the live block while the run is active, the run's header, the verdict table,
// and for every scenario that ran a timeline of its phases, alerts and events above the
// objectives' series over the same time, with its events listed below; then the scenarios
// that events name but the run did not run.
#pragma once

#include "core/error.h"
#include "report/run_report.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// Hands the page to write in pieces of bounded size, in order, and stops at the first piece
// write fails on, returning its error.
core::Status writeRunReport(const RunReport& report,
                            const std::function<core::Status(std::string_view)>& write);

// The whole page as one string.
std::string renderRunReport(const RunReport& report);

// The objectives a run was judged by, from what the run recorded (store::RunRow::objectives):
// their source (with the file's SHA-256) and names; "not recorded" for none.
std::string objectivesText(const std::optional<std::string>& recorded);

}  // namespace report
