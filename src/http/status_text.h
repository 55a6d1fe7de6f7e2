// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace http {

// The registered reason phrase of code ("Not Found" for 404); empty for an unknown code.
std::string_view statusText(int code);

}  // namespace http
