// Connection parameters: libpq keyword/value pairs, and the parsing of connection strings
// into them.
#pragma once

#include "core/error.h"

#include <string>
#include <utility>
#include <vector>

namespace pg {

// libpq connection keywords and their values, e.g. {{"host", "10.0.0.5"}, {"port", "5432"},
// {"dbname", "postgres"}, {"user", "harness"}, {"password", ...}, {"sslmode", "require"},
// {"sslrootcert", "/path/ca.crt"}, {"connect_timeout", "10"}}. Any keyword libpq knows is
// accepted; unknown ones fail the connection with libpq's message.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

// Splits a postgres:// or postgresql:// URL (or a "key=value ..." string) into libpq
// keyword/value parameters, with libpq's own parser; its message on a malformed text.
[[nodiscard]] core::Result<ConnParams> parseConnString(const std::string& conninfo);

}  // namespace pg
