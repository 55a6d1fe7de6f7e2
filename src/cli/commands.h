// The command-line client `harness`: its commands, options and exit codes.
#pragma once

namespace cli {

// Exit codes: 0 success (for a run: every scenario recovered), 1 a scenario did not recover
// or the service refused the request, 2 the run was aborted, 3 a usage error, a token file
// that cannot be read, or a service that cannot be reached.
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 3;

// Parses the command line, runs the command against the service and returns the exit code.
int runClient(int argc, char** argv);

}  // namespace cli
