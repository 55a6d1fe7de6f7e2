#include "clients/libssh_runner.h"

#include "core/env.h"
#include "core/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace clients {
namespace {

using core::Error;
using core::ErrorKind;
using Clock = std::chrono::steady_clock;

// Longest single poll while the session runs; the context wakes the poll earlier.
constexpr int kMaxPollMs = 1000;

bool isIPLiteral(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A pipe whose read end becomes readable once the context ends, so that every poll below
// wakes at once on cancellation instead of at its next tick.
class WakePipe {
 public:
  WakePipe() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
    }
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int readFd() const { return fds_[0]; }
  void wake() const {
    if (fds_[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = write(fds_[1], &c, 1);
    }
  }

 private:
  int fds_[2];
};

// A socket until libssh takes it over.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// libssh is handed its own duplicate of our socket (SSH_OPTIONS_FD). Whether it closes that
// descriptor differs between its paths, so after freeing the session the duplicate is closed
// here only if the number still names our socket, never a descriptor reused meanwhile.
struct SessionDeleter {
  int lib_fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;

  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
    struct stat st{};
    if (lib_fd >= 0 && fstat(lib_fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      close(lib_fd);
    }
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct EventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;

enum class WaitResult : uint8_t { kReady, kTimedOut, kDone };

// Waits until fd is ready for the given events, the context ends or the deadline passes.
WaitResult waitFd(const core::Context& ctx, const WakePipe& wake, int fd, short events,
                  Clock::time_point deadline) {
  for (;;) {
    if (ctx.done()) {
      return WaitResult::kDone;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return WaitResult::kTimedOut;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.readFd(), POLLIN, 0}};
    int rc = poll(fds, 2, static_cast<int>(std::min<long>(left, kMaxPollMs)));
    if (rc < 0 && errno != EINTR) {
      return WaitResult::kReady;  // let the caller's next step report the socket's error
    }
    if (rc > 0 && fds[0].revents != 0) {
      return WaitResult::kReady;
    }
  }
}

// The TCP connection to addr:port, limited to timeout and ctx.
core::Result<int> dial(const core::Context& ctx, const WakePipe& wake, const std::string& addr,
                       int port, std::chrono::milliseconds timeout) {
  const std::string target = addr.find(':') != std::string::npos
                                 ? fmt::format("[{}]:{}", addr, port)
                                 : fmt::format("{}:{}", addr, port);
  auto fail = [&](Error cause) {
    return std::unexpected(Error::wrap(fmt::format("dial {}", addr), std::move(cause)));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return fail(Error(ErrorKind::kInvalidArgument, "invalid address " + core::quote(addr)));
  }
  Socket sock(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    return fail(Error(ErrorKind::kUnavailable,
                      fmt::format("dial tcp {}: socket: {}", target, core::errnoText(errno))));
  }
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      return fail(Error(ErrorKind::kUnavailable,
                        fmt::format("dial tcp {}: connect: {}", target, core::errnoText(errno))));
    }
    switch (waitFd(ctx, wake, sock.get(), POLLOUT, Clock::now() + timeout)) {
      case WaitResult::kDone:
        return fail(ctx.err());
      case WaitResult::kTimedOut:
        return fail(
            Error(ErrorKind::kDeadlineExceeded, fmt::format("dial tcp {}: i/o timeout", target)));
      case WaitResult::kReady:
        break;
    }
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
      err = errno;
    }
    if (err != 0) {
      return fail(Error(ErrorKind::kUnavailable,
                        fmt::format("dial tcp {}: connect: {}", target, core::errnoText(err))));
    }
  }
  return sock.release();
}

// What the channel callbacks collect while the command runs. Written and read only on the
// calling thread (the callbacks run inside ssh_event_dopoll there).
struct CommandState {
  effectors::OutputPrefix output;
  bool eof = false;
  bool closed = false;
  std::optional<int> exit_status;
  std::string exit_signal;

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
    // Everything is consumed, kept or not, so the window stays open and the command never
    // stalls on a full channel.
    static_cast<CommandState*>(user)->output.append(
        std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }
  static void onEof(ssh_session, ssh_channel, void* user) {
    static_cast<CommandState*>(user)->eof = true;
  }
  static void onClose(ssh_session, ssh_channel, void* user) {
    static_cast<CommandState*>(user)->closed = true;
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<CommandState*>(user)->exit_status = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* user) {
    static_cast<CommandState*>(user)->exit_signal = signal != nullptr ? signal : "";
  }

  bool finished() const { return closed || (eof && (exit_status || !exit_signal.empty())); }

  // The command's own failure, if any: a non-zero status, a signal, or no outcome at all.
  std::optional<std::string> failure() const {
    if (exit_status) {
      if (*exit_status == 0) {
        return std::nullopt;
      }
      return fmt::format("Process exited with status {}", *exit_status);
    }
    if (!exit_signal.empty()) {
      return fmt::format("Process exited with signal {}", exit_signal);
    }
    return std::string("wait: remote command exited without exit status or exit signal");
  }
};

int onWake(socket_t fd, int, void*) {
  char buf[16];
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
  return 0;
}

// Runs step() until it stops answering "again", waiting on the session's socket between
// tries. Returns the last answer of step, or nullopt when the context ended or the deadline
// passed first (timed_out tells which).
template <class Step>
std::optional<int> drive(const core::Context& ctx, const WakePipe& wake, ssh_session s, int again,
                         Clock::time_point deadline, bool& timed_out, Step step) {
  for (;;) {
    int rc = step();
    if (rc != again) {
      return rc;
    }
    short events = POLLIN;
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) {
      events |= POLLOUT;
    }
    switch (waitFd(ctx, wake, ssh_get_fd(s), events, deadline)) {
      case WaitResult::kDone:
        return std::nullopt;
      case WaitResult::kTimedOut:
        timed_out = true;
        return std::nullopt;
      case WaitResult::kReady:
        break;
    }
  }
}

// The private key in text, which must not be protected by a passphrase. Asked for one,
// the key reader gets a refusal: left to itself it would prompt on the process's terminal
// and block there, out of reach of any context.
core::Result<KeyPtr> parseKey(const std::string& text) {
  auto refuse = [](const char*, char*, size_t, int, int, void*) -> int { return SSH_ERROR; };
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse, nullptr, &raw) != SSH_OK ||
      raw == nullptr) {
    return std::unexpected(Error::wrap(
        "ssh key parse",
        Error(ErrorKind::kInvalidArgument, "no unencrypted private key found in the key file")));
  }
  return KeyPtr(raw);
}

effectors::CommandOutput failedOutput(Error e) {
  return effectors::CommandOutput{"", std::unexpected(std::move(e))};
}

// The machine's address: the host itself when it is an IP address literal, else the address
// the compute service gives for the instance of that name.
core::Result<std::string> resolveAddress(const core::Context& ctx, effectors::ComputeOps& compute,
                                         const std::string& host) {
  if (isIPLiteral(host)) {
    return host;
  }
  auto inst = compute.resolveInstance(ctx, host);
  if (!inst) {
    return std::unexpected(inst.error());
  }
  return inst->ip;
}

// The login key, read from its file at every call.
core::Result<KeyPtr> loadKey(const std::string& key_file) {
  auto key_text = core::readFile(key_file);
  if (!key_text) {
    return std::unexpected(Error::wrap("ssh key", key_text.error()));
  }
  return parseKey(*key_text);
}

// The known-hosts file must be named and readable before any connection is made.
core::Status checkKnownHostsFile(const std::string& known_hosts_file) {
  if (known_hosts_file.empty()) {
    return std::unexpected(
        Error(ErrorKind::kInvalidArgument, "ssh known hosts: SSH_KNOWN_HOSTS_FILE is not set"));
  }
  if (auto kh = core::readFile(known_hosts_file); !kh) {
    return std::unexpected(Error::wrap("ssh known hosts", kh.error()));
  }
  return {};
}

// A client session for addr on the connected socket sock_fd (which stays the caller's),
// non-blocking and configured from settings alone.
core::Result<SessionPtr> newSession(int sock_fd, const std::string& addr,
                                    const SshSettings& settings) {
  SessionPtr session(ssh_new());
  if (!session) {
    return std::unexpected(Error(ErrorKind::kInternal, "cannot create session"));
  }
  ssh_session s = session.get();
  const bool no = false;
  const int verbosity = SSH_LOG_NOLOG;
  const unsigned int port = static_cast<unsigned int>(settings.port);
  // Only the given known-hosts file decides; no user or system configuration is read.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, addr.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, settings.known_hosts_file.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, settings.known_hosts_file.c_str()) !=
          SSH_OK) {
    return std::unexpected(Error(ErrorKind::kInternal, ssh_get_error(s)));
  }
  struct stat st{};
  const int lib_fd = fcntl(sock_fd, F_DUPFD_CLOEXEC, 0);
  if (lib_fd < 0 || fstat(lib_fd, &st) != 0) {
    if (lib_fd >= 0) {
      close(lib_fd);
    }
    return std::unexpected(Error(ErrorKind::kInternal, "dup socket: " + core::errnoText(errno)));
  }
  session.get_deleter() = SessionDeleter{.lib_fd = lib_fd, .dev = st.st_dev, .ino = st.st_ino};
  if (ssh_options_set(s, SSH_OPTIONS_FD, &lib_fd) != SSH_OK) {
    return std::unexpected(Error(ErrorKind::kInternal, ssh_get_error(s)));
  }
  ssh_set_blocking(s, 0);
  return session;
}

// Why a handshake step that did not answer stopped: its deadline or the context.
Error handshakeInterrupted(const core::Context& ctx, bool timed_out) {
  return timed_out ? Error(ErrorKind::kDeadlineExceeded, "ssh: handshake timed out") : ctx.err();
}

// The SSH handshake, then the server's host key checked against the known-hosts file.
core::Status connectAndVerifyHost(const core::Context& ctx, const WakePipe& wake, ssh_session s,
                                  Clock::time_point deadline) {
  bool timed_out = false;
  auto rc = drive(ctx, wake, s, SSH_AGAIN, deadline, timed_out, [&] { return ssh_connect(s); });
  if (!rc) {
    return std::unexpected(handshakeInterrupted(ctx, timed_out));
  }
  if (*rc != SSH_OK) {
    return std::unexpected(
        Error(ErrorKind::kUnavailable, fmt::format("ssh: handshake failed: {}", ssh_get_error(s))));
  }
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return std::unexpected(
          Error(ErrorKind::kUnavailable, "ssh: handshake failed: knownhosts: key mismatch"));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return std::unexpected(
          Error(ErrorKind::kUnavailable, "ssh: handshake failed: knownhosts: key is unknown"));
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  return std::unexpected(
      Error(ErrorKind::kUnavailable,
            fmt::format("ssh: handshake failed: knownhosts: {}", ssh_get_error(s))));
}

// The public-key login on a verified session.
core::Status authenticate(const core::Context& ctx, const WakePipe& wake, ssh_session s,
                          ssh_key key, Clock::time_point deadline) {
  bool timed_out = false;
  auto rc = drive(ctx, wake, s, SSH_AUTH_AGAIN, deadline, timed_out,
                  [&] { return ssh_userauth_publickey(s, nullptr, key); });
  if (!rc) {
    return std::unexpected(handshakeInterrupted(ctx, timed_out));
  }
  if (*rc != SSH_AUTH_SUCCESS) {
    return std::unexpected(
        Error(ErrorKind::kUnavailable,
              "ssh: handshake failed: ssh: unable to authenticate, attempted methods "
              "[none publickey], no supported methods remain"));
  }
  return {};
}

// A client logged in on the connected socket sock_fd: the session, its handshake with the
// host key check and the public-key login, the last two within settings.connect_timeout
// and ctx.
core::Result<SessionPtr> login(const core::Context& ctx, const WakePipe& wake, int sock_fd,
                               const std::string& addr, const SshSettings& settings, ssh_key key) {
  auto session = newSession(sock_fd, addr, settings);
  if (!session) {
    return session;
  }
  // Handshake, host key check and login share one limit besides the context.
  const auto deadline = Clock::now() + settings.connect_timeout;
  if (auto st = connectAndVerifyHost(ctx, wake, session->get(), deadline); !st) {
    return std::unexpected(std::move(st).error());
  }
  if (auto st = authenticate(ctx, wake, session->get(), key, deadline); !st) {
    return std::unexpected(std::move(st).error());
  }
  return session;
}

// A command's channel with what its callbacks collect. The state and callbacks come before
// the channel: closing the channel (when this goes) may still deliver packets to them.
struct CommandChannel {
  CommandState state;
  ssh_channel_callbacks_struct callbacks{};
  ChannelPtr channel;
};

// Opens a session channel on s whose callbacks feed cmd.state; the context alone bounds it.
// On failure, the command's outcome.
std::optional<effectors::CommandOutput> openChannel(const core::Context& ctx, const WakePipe& wake,
                                                    ssh_session s, CommandChannel& cmd) {
  cmd.channel.reset(ssh_channel_new(s));
  if (!cmd.channel) {
    return failedOutput(
        Error(ErrorKind::kUnavailable, fmt::format("ssh: new channel: {}", ssh_get_error(s))));
  }
  ssh_channel ch = cmd.channel.get();
  bool timed_out = false;
  auto rc = drive(ctx, wake, s, SSH_AGAIN, Clock::time_point::max(), timed_out,
                  [&] { return ssh_channel_open_session(ch); });
  if (!rc) {
    return failedOutput(ctx.err());
  }
  if (*rc != SSH_OK) {
    return failedOutput(Error(ErrorKind::kUnavailable, ssh_get_error(s)));
  }

  ssh_callbacks_init(&cmd.callbacks);
  cmd.callbacks.userdata = &cmd.state;
  cmd.callbacks.channel_data_function = &CommandState::onData;
  cmd.callbacks.channel_eof_function = &CommandState::onEof;
  cmd.callbacks.channel_close_function = &CommandState::onClose;
  cmd.callbacks.channel_exit_status_function = &CommandState::onExitStatus;
  cmd.callbacks.channel_exit_signal_function = &CommandState::onExitSignal;
  if (ssh_set_channel_callbacks(ch, &cmd.callbacks) != SSH_OK) {
    return failedOutput(Error(ErrorKind::kUnavailable,
                              fmt::format("ssh: channel callbacks: {}", ssh_get_error(s))));
  }
  return std::nullopt;
}

// Starts command on the open channel and closes its standard input. On failure, the
// command's outcome.
std::optional<effectors::CommandOutput> execCommand(const core::Context& ctx, const WakePipe& wake,
                                                    ssh_session s, CommandChannel& cmd,
                                                    const std::string& command) {
  ssh_channel ch = cmd.channel.get();
  bool timed_out = false;
  auto rc = drive(ctx, wake, s, SSH_AGAIN, Clock::time_point::max(), timed_out,
                  [&] { return ssh_channel_request_exec(ch, command.c_str()); });
  if (!rc) {
    return failedOutput(ctx.err());
  }
  if (*rc != SSH_OK) {
    const std::string output = cmd.state.output.text();
    return effectors::CommandOutput{
        output,
        std::unexpected(Error(ErrorKind::kUnavailable,
                              fmt::format("{}: {}: {}", command, ssh_get_error(s), output)))};
  }
  // The command reads nothing from us: its standard input ends at once, so that a command
  // that reads it (cat, read) finishes instead of waiting for the context. What the flush
  // cannot send now goes out with the event loop that drains the output.
  if (ssh_channel_send_eof(ch) == SSH_ERROR) {
    return failedOutput(
        Error(ErrorKind::kUnavailable, fmt::format("ssh: send eof: {}", ssh_get_error(s))));
  }
  return std::nullopt;
}

// Runs the session's event loop until the command has finished, ctx has ended or the
// connection is lost. Returns whether the connection was lost, or the loop's set-up error.
core::Result<bool> drainOutput(const core::Context& ctx, const WakePipe& wake, ssh_session s,
                               const CommandState& state) {
  EventPtr event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), s) != SSH_OK ||
      ssh_event_add_fd(event.get(), wake.readFd(), POLLIN, &onWake, nullptr) != SSH_OK) {
    return std::unexpected(
        Error(ErrorKind::kUnavailable, fmt::format("ssh: event loop: {}", ssh_get_error(s))));
  }
  bool lost = false;
  while (!state.finished() && !ctx.done()) {
    if (ssh_event_dopoll(event.get(), kMaxPollMs) == SSH_ERROR) {
      lost = (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
      if (lost) {
        break;
      }
    }
  }
  ssh_event_remove_fd(event.get(), wake.readFd());
  ssh_event_remove_session(event.get(), s);
  return lost;
}

// The outcome of a command whose output has been drained.
effectors::CommandOutput commandOutcome(const core::Context& ctx, ssh_session s,
                                        const std::string& command, const CommandState& state,
                                        bool lost) {
  const std::string output = state.output.text();
  if (!state.finished() && ctx.done()) {
    // Closing the channel and session (on the way out) ends the remote command; the output
    // collected so far is complete because nothing else writes it.
    return {output, std::unexpected(ctx.err())};
  }
  std::optional<std::string> failure = state.failure();
  if (!failure) {
    return {output, {}};
  }
  if (lost && !state.exit_status && state.exit_signal.empty()) {
    failure = fmt::format("connection lost: {}", ssh_get_error(s));
  }
  return {output,
          std::unexpected(Error::wrap(
              command, Error(ErrorKind::kUnavailable, fmt::format("{}: {}", *failure, output))))};
}

// Runs command in one channel of the logged-in client s and collects its output, until the
// command ends or ctx does. The channel is closed on the way out, before the session.
effectors::CommandOutput runCommand(const core::Context& ctx, const WakePipe& wake, ssh_session s,
                                    const std::string& command) {
  CommandChannel cmd;
  if (auto failed = openChannel(ctx, wake, s, cmd)) {
    return std::move(*failed);
  }
  if (auto failed = execCommand(ctx, wake, s, cmd, command)) {
    return std::move(*failed);
  }
  auto lost = drainOutput(ctx, wake, s, cmd.state);
  if (!lost) {
    return failedOutput(std::move(lost).error());
  }
  return commandOutcome(ctx, s, command, cmd.state, *lost);
}

}  // namespace

effectors::CommandOutput LibsshRunner::sshRun(const core::Context& ctx, const std::string& host,
                                              const std::string& command) {
  // Checks that need no connection come first.
  auto addr = resolveAddress(ctx, compute_, host);
  if (!addr) {
    return failedOutput(addr.error());
  }
  auto key = loadKey(settings_.key_file);
  if (!key) {
    return failedOutput(key.error());
  }
  if (auto st = checkKnownHostsFile(settings_.known_hosts_file); !st) {
    return failedOutput(st.error());
  }
  if (!isIPLiteral(*addr)) {
    return failedOutput(
        Error::wrap(fmt::format("dial {}", *addr),
                    Error(ErrorKind::kInvalidArgument, "invalid address " + core::quote(*addr))));
  }

  // From the connection attempt on, the command may reach the machine.
  auto sent = [](effectors::CommandOutput out) {
    out.sent = true;
    return out;
  };
  WakePipe wake;
  core::Subscription wake_on_done = ctx.onDone([&wake] { wake.wake(); });

  auto fd = dial(ctx, wake, *addr, settings_.port, settings_.connect_timeout);
  if (!fd) {
    return sent(failedOutput(fd.error()));
  }
  Socket sock(*fd);
  // Closing: the session (disconnect and free) goes before the socket it runs on.
  auto session = login(ctx, wake, sock.get(), *addr, settings_, key->get());
  if (!session) {
    return sent(
        failedOutput(Error::wrap(fmt::format("ssh {}", *addr), std::move(session).error())));
  }
  return sent(runCommand(ctx, wake, session->get(), command));
}

}  // namespace clients
