// Bodies of HTML form posts (application/x-www-form-urlencoded).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The name and value pairs of a form body in the order sent: pairs split at '&', name and
// value at the first '=', '+' read as a space and "%XX" escapes decoded. A pair without '='
// has an empty value; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body);

// The value of the first pair called name; empty when there is none.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view name);

}  // namespace http
