// LibsshRunner: runs one shell command on a virtual machine over SSH with libssh: public-key
// login, the host key checked against a known-hosts file, standard output and error
// collected into one text in arrival order (its first kMaxStepOutput bytes kept).
#pragma once

#include "effectors/command_runner.h"
#include "effectors/compute_ops.h"

#include <chrono>
#include <string>

namespace clients {

struct SshSettings {
  std::string user;              // login user
  std::string key_file;          // unencrypted private key (PEM or OpenSSH); read at every call
  std::string known_hosts_file;  // required; host keys of the machines that may be reached
  int port = 22;                 // the service always uses 22; tests point it elsewhere
  // Limit for the TCP connection, and separately for the SSH handshake and login.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
};

// Each call connects, runs one session and disconnects; nothing is shared between calls, so
// calls may run concurrently. The session is driven by non-blocking polling on the calling
// thread, which also wakes when ctx ends: no wait outlives the context.
class LibsshRunner : public effectors::CommandRunner {
 public:
  // compute resolves hosts that are not IP address literals; it must outlive the runner.
  LibsshRunner(SshSettings settings, effectors::ComputeOps& compute)
      : settings_(std::move(settings)), compute_(compute) {}

  // The command's input is closed as soon as it starts. Errors: the resolution error
  // unchanged; "ssh key: %w", "ssh key parse: %w" (also for a key that needs a passphrase,
  // which is never asked for); "ssh known hosts: ..." naming the file (before any
  // connection); "dial %s: %w" (TCP); "ssh %s: %w" (handshake, host key, login); the client's
  // error unchanged when no session can be opened; "%s: %w: %s" (command, its exit error, its
  // shortened output) for a command that fails; the context's error, with the output so far.
  effectors::CommandOutput sshRun(const core::Context& ctx, const std::string& host,
                                  const std::string& command) override;

 private:
  const SshSettings settings_;
  effectors::ComputeOps& compute_;
};

}  // namespace clients
