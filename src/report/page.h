// The frame shared by the report pages: a self-contained HTML document with its style sheet
// inline, nothing loaded from elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace report {

// Appends the document's start: doctype, head with the escaped title and the style sheet,
// and the opening of the body.
void appendPageStart(std::string& out, std::string_view title);
// Appends the end of the body and the document.
void appendPageEnd(std::string& out);

// A number for a table cell: "-" when absent, else with one decimal.
std::string cellNumber(const std::optional<double>& v);

}  // namespace report
