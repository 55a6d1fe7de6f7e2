// psqlExec: one SQL statement on a laboratory PostgreSQL server, its rows as text.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "effectors/compute_ops.h"
#include "effectors/step_settings.h"

#include <string>

namespace effectors {

// The rows read and how the statement ended. The output holds the rows read before a
// failure, shortened like a step's output. sent is false when the call failed before
// connecting to the server (the reference does not resolve or has no address, the password
// file cannot be read): the statement cannot have run then.
struct QueryOutput {
  std::string output;
  core::Status status;
  bool sent = false;
};

// Runs sql (exactly one statement, no parameters) on host as the role "harness" over TLS, on
// a connection of its own. host is an IP address literal or an instance reference resolved
// through compute; database "" means "postgres". Each row becomes one line: the values' text
// forms, with one blank between two neighbours only when neither is a text value (a NULL is
// none), NULL as "<nil>", then "\n"; only the first kMaxStepOutput bytes of the text are
// kept, followed by "...(truncated)" when there was more. Errors: the resolution error,
// "instance %s has no internal IP", "db password: <cause>", or the client's or server's error
// unchanged. The connection runs on rt (see pg::Connection::open).
QueryOutput psqlExec(const core::Runtime& rt, const core::Context& ctx,
                     const StepSettings& settings, ComputeOps& compute, const std::string& host,
                     const std::string& database, const std::string& sql);

}  // namespace effectors
