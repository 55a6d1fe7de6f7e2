// The frame shared by the report pages: a self-contained HTML document with its style sheet
// inline, nothing loaded from elsewhere.
#pragma once

#include "core/time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// The layer each scenario expects to own its outcome (1 the platform alone, 2 the AI path, 3 a
// human), by scenario id, as the scenarios are loaded now.
using ExpectedLayers = std::map<std::string, int64_t, std::less<>>;

// Appends the document's start: doctype, head with the escaped title and the style sheet,
// and the opening of the body.
void appendPageStart(std::string& out, std::string_view title);
// Appends the end of the body and the document.
void appendPageEnd(std::string& out);

// A number for a table cell: "-" when absent, else with one decimal.
std::string cellNumber(const std::optional<double>& v);

// A time as the pages show it, in UTC to the second: "HH:MM:SS" when it falls on the UTC
// day of day, else "YYYY-MM-DD HH:MM:SS" (a page says its date once and then shows times).
std::string shortTime(core::Time t, core::Time day);
// The date and time to the second, "YYYY-MM-DD HH:MM:SS UTC".
std::string dateTime(core::Time t);
// Appends shortTime(t, day) as a <time> element whose hover title and datetime attribute give
// the exact time (RFC 3339, to the nanosecond).
void appendTime(std::string& out, core::Time t, core::Time day);

}  // namespace report
