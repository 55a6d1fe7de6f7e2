// Escaping of outside text for the two places it stands in the report pages: element text
// and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace report {

// Appends s with &, <, >, " and ' written as character references, so that it reads as
// text in element content and in a double- or single-quoted attribute alike. Control
// characters other than tab and line breaks are dropped; invalid UTF-8 is kept byte for byte
// (the page declares UTF-8 and browsers show a replacement character).
void appendEscaped(std::string& out, std::string_view s);
std::string escape(std::string_view s);

}  // namespace report
