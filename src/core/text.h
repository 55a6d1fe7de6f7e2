// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace core {

// s when it has at most n bytes, else its first n bytes followed by "...(truncated)".
std::string truncate(std::string_view s, size_t n);

// s in double quotes with backslash escapes, the way error texts quote values ("%q").
std::string quote(std::string_view s);

// s trimmed, with its control bytes escaped ("\n", "\r", "\t", "\xHH"), so that an error text
// (libpq's messages hold line breaks and tabs) stays one log line.
std::string oneLine(std::string_view s);

// s without ASCII white space at either end.
std::string_view trimSpace(std::string_view s);

// The lower-case text of an errno value, e.g. "no such file or directory".
std::string errnoText(int err);

std::string toLower(std::string_view s);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
bool isUTF8(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexValue(char c);

// s with every "%XX" escape (two hexadecimal digits) replaced by its byte; a malformed
// escape is kept as it is. '+' is not treated specially.
std::string percentDecode(std::string_view s);

}  // namespace core
