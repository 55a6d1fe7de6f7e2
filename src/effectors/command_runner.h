// CommandRunner: runs one shell command on a virtual machine of the laboratory.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "effectors/output_limit.h"

#include <string>

namespace effectors {

// What a remote command printed, and how it ended. The output is kept also when the command
// failed: it holds whatever arrived before the failure (possibly nothing). Only its first
// kMaxStepOutput bytes are kept, followed by "...(truncated)" when the command printed more.
// sent is false when the call failed before connecting to the machine (the reference does not
// resolve, the key or known-hosts file cannot be read, the address is not one): the command
// cannot have run then. From the connection attempt on it may have.
struct CommandOutput {
  std::string output;
  core::Status status;
  bool sent = false;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs command on host (an IP address literal or an instance reference) and returns its
  // combined output. Honours ctx: a cancelled or expired context ends the session.
  virtual CommandOutput sshRun(const core::Context& ctx, const std::string& host,
                               const std::string& command) = 0;
};

}  // namespace effectors
