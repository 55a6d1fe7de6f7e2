// Percent-encoding of URL parts and form values.
#pragma once

#include <string>
#include <string_view>

namespace http {

// s with ASCII letters, digits and "-_.~" kept and every other byte as "%XX" in upper-case
// hexadecimal: safe as one path segment or query component.
std::string percentEscape(std::string_view s);

// s escaped as a form-encoded query component: as percentEscape, but a blank as "+".
std::string formEscape(std::string_view s);

}  // namespace http
