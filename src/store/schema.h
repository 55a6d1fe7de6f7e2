// The measurement database schema: one idempotent text of statements, applied at every start.
#pragma once

#include <string_view>

namespace store {

// Every statement creates what is missing and leaves what exists, so the text applies to an
// empty database as well as to one made by an earlier version. It is sent as one command
// string through the simple query protocol, which the server runs as one implicit
// transaction: all statements take effect or none does.
extern const std::string_view kSchema;

}  // namespace store
