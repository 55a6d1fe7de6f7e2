// Shared checks of credentials that callers present in the Authorization header against a
// secret file. The file is read at every call, so a rotated secret takes effect at once.
#pragma once

#include "http/request.h"

#include <string>

namespace http {

// Whether the request carries "Authorization: Bearer <v>" with v equal to the trimmed content
// of token_file. An unreadable or empty file never matches. Compared in constant time.
bool bearerMatches(const Request& req, const std::string& token_file);

// Whether the password of the request's Basic credentials equals the trimmed content of
// token_file (the user name is not looked at). An unreadable or empty file never matches.
bool basicPasswordMatches(const Request& req, const std::string& token_file);

}  // namespace http
