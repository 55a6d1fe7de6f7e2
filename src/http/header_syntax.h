// The token syntax of HTTP methods and header names, shared by the server and the client.
#pragma once

#include <string_view>

namespace http {

// Whether s is a non-empty token: visible ASCII without separators.
bool isToken(std::string_view s);

}  // namespace http
