// LibsshRunner against the real sshd that scripts/test starts (scripts/sshd-server), found
// through HARNESS_TEST_SSH_* from .testenv/ssh/env.
#include "clients/libssh_runner.h"

#include "core/log.h"
#include "fakes/capture_stderr.h"
#include "fakes/fake_backends.h"
#include "fakes/wait.h"
#include "support/test_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace clients {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// one check; building a std::string from the null that getenv returns would be undefined.
std::string envOr(const char* k) {
  const char* v = std::getenv(k);
  return v != nullptr ? v : "";
}

// A loopback TCP socket; with listen() the kernel completes connections that nobody ever
// answers, without it the port refuses them once closed.
class LoopbackSocket {
 public:
  LoopbackSocket(const std::string& addr, bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the struct leaves sin_port at 0, which asks the kernel for any free port, so tests
    // never fight over a fixed number.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      throw std::runtime_error("bind");
    }
    // The port is known only after bind, so it is read back here; it arrives in network byte
    // order, hence ntohs.
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Without this call the socket still holds its port while the object lives, so a connection is
    // refused and no other server takes the port over in the middle of a test.
    if (listening) {
      listen(fd_, 16);
    }
  }
  ~LoopbackSocket() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number twice and perhaps
  // hit one opened since.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testing_support::captureStderr;

// GoogleTest builds a new fixture for each test, so a test may change settings_ freely without
// restoring it for the next one. SetUp fills it with values that work against the real sshd, and
// tests then spoil single fields.
class LibsshRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = envOr("HARNESS_TEST_SSH_ADDR");
    if (addr_.empty()) {
      GTEST_SKIP() << "HARNESS_TEST_SSH_ADDR is not set; scripts/test starts the test sshd "
                      "(scripts/sshd-server start .testenv/ssh, then source .testenv/ssh/env)";
    }
    settings_.user = envOr("HARNESS_TEST_SSH_USER");
    settings_.key_file = envOr("HARNESS_TEST_SSH_KEY");
    settings_.known_hosts_file = envOr("HARNESS_TEST_SSH_KNOWN_HOSTS");
    // std::stoi throws on an empty string, so the port must be set whenever the address is.
    settings_.port = std::stoi(envOr("HARNESS_TEST_SSH_PORT"));
    // The fake resolves this one reference to the sshd's address; other references are unknown to
    // it.
    compute_.instance_ref = "legacy:busy";
    compute_.instance_ip = addr_;
    // The process id and test name keep parallel test processes apart, for example
    // ssh-4242-NoListenerFailsToDial.
    tmp_ = std::filesystem::path(::testing::TempDir()) /
           ("ssh-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped the test, and then no directory was made and tmp_
    // is still empty.
    if (!tmp_.empty()) {
      std::filesystem::remove_all(tmp_);
    }
  }

  // A new runner is built from settings_ on every call, so a change a test makes to settings_
  // counts from its next run(). The address is passed directly, without an instance reference.
  effectors::CommandOutput run(const std::string& command,
                               const core::Context& ctx = testrt::background()) {
    LibsshRunner runner(settings_, compute_);
    return runner.sshRun(ctx, addr_, command);
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    auto p = tmp_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }

  std::string addr_;
  SshSettings settings_;
  effectors::FakeComputeOps compute_;
  std::filesystem::path tmp_;
};

TEST_F(LibsshRunnerTest, OutputOfBothStreamsInArrivalOrder) {
  struct Case {
    const char* command;
    std::string output;
  };
  // The sleeps keep writes on the two streams apart; without them the order of arrival would be
  // left to chance. The last two cases sit on either side of the limit: exactly 2000 bytes come
  // back untouched, while 100000 bytes are cut to the first 2000 plus the marker.
  const Case kCases[] = {
      {"echo out; sleep 0.2; echo err >&2", "out\nerr\n"},
      {"echo a >&2; sleep 0.2; echo b; sleep 0.2; echo c >&2", "a\nb\nc\n"},
      {"true", ""},
      {"head -c 2000 /dev/zero | tr '\\0' x", std::string(2000, 'x')},
      {"head -c 100000 /dev/zero | tr '\\0' x", std::string(2000, 'x') + "...(truncated)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    auto out = run(c.command);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.output, c.output);
  }
}

// The error text is built from the command, how it ended and its output. In the second half $$ is
// the shell's own process id, so the shell itself dies of the signal, and with no output the
// message stops after the last colon and space.
TEST_F(LibsshRunnerTest, FailedCommandKeepsOutputAndNamesExitStatus) {
  auto out = run("echo line; exit 1");
  EXPECT_EQ(out.output, "line\n");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "echo line; exit 1: Process exited with status 1: line\n");

  out = run("kill -TERM $$");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "kill -TERM $$: Process exited with signal TERM: ");
}

TEST_F(LibsshRunnerTest, HugeOutputIsDrainedButOnlyItsHeadKept) {
  // 300 MB: kept whole, this would take hundreds of MB of memory.
  auto out = run("head -c 300000000 /dev/zero");
  // The error text carries the command's output, so it is cut to 200 characters to keep a failure
  // report readable.
  ASSERT_TRUE(out.status) << out.status.error().message().substr(0, 200);
  // The kept bytes are NULs, so the expected string is built with an explicit length; a C string
  // literal would end at the first one.
  EXPECT_EQ(out.output, std::string(2000, '\0') + "...(truncated)");

  // A failing command's error text carries the same shortened output, whatever it printed,
  // and logged, it stays one line even when the output holds lines shaped like the log's.
  const std::string forged = "2026/01/01 00:00:00.000000 run run-x succeeded";
  const std::string command =
      "echo failed; echo '" + forged + "'; head -c 5000000 /dev/zero | tr '\\0' y; exit 3";
  out = run(command);
  ASSERT_FALSE(out.status);
  const std::string lines = "failed\n" + forged + "\n";
  // The limit counts from the start of the whole output: "failed" and the forged line take 7 + 47
  // = 54 bytes with their newlines, which leaves room for 1946 of the y's.
  const std::string head = lines + std::string(2000 - lines.size(), 'y') + "...(truncated)";
  EXPECT_EQ(out.output, head);
  const std::string& message = out.status.error().message();
  EXPECT_EQ(message, command + ": Process exited with status 3: " + head);
  const std::string logged =
      captureStderr([&] { core::logf("run run-x scenario s1: {}", message); });
  // The only newline allowed is the one that ends the log entry; those inside the message must
  // appear as a backslash and an n, as the next check spells out.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged.substr(0, 300);
  EXPECT_NE(logged.find(": Process exited with status 3: failed\\n" + forged + "\\nyyy"),
            std::string::npos)
      << logged.substr(0, 300);
  // Allows the 2000 kept bytes and the command, plus 200 for the timestamp, the fixed words, the
  // marker and the escapes.
  EXPECT_LT(logged.size(), 2200u + command.size());
}

TEST_F(LibsshRunnerTest, CommandInputEndsAtOnce) {
  // Nothing is ever sent to the command: commands that read their input see its end at once
  // instead of waiting until the context ends.
  struct Case {
    const char* command;
    std::string output;
  };
  // Each command shows end of input in its own way: cat finishes silently, the shell's read
  // returns 1 when it meets the end before a line, and wc counts 0 bytes.
  const Case kCases[] = {
      {"cat", ""},
      {"read x; echo read=$?", "read=1\n"},
      {"wc -c", "0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    const auto start = Clock::now();
    // The 30 second context is a backstop: a command left waiting for input fails here instead of
    // hanging the suite. The 20 second bound below is shorter, so a run ended by the context
    // cannot pass.
    auto out = run(c.command, testrt::shared().timeout(seconds(30)));
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.output, c.output);
    EXPECT_LT(Clock::now() - start, seconds(20));
  }
}

TEST_F(LibsshRunnerTest, InstanceReferenceConnectsToItsAddress) {
  LibsshRunner runner(settings_, compute_);
  auto out = runner.sshRun(testrt::background(), "legacy:busy", "echo hi");
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output, "hi\n");

  // An unknown reference fails with the resolver's error, unchanged; nothing is dialled.
  out = runner.sshRun(testrt::background(), "legacy:7", "echo hi");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "instance legacy:7 not found");
  EXPECT_EQ(out.output, "");
}

TEST_F(LibsshRunnerTest, HostKeyMustMatchTheKnownHostsEntry) {
  // The sshd runs on this machine, so a file touched by the remote command would be visible here;
  // its absence proves that the command never started.
  const std::string marker = (tmp_ / "ran").string();
  struct Case {
    std::string known_hosts;
    std::string want;
  };
  // The first file yields a mismatch, while the empty one has no entry at all; the two must give
  // different errors, and both must stop the run.
  const Case kCases[] = {
      {envOr("HARNESS_TEST_SSH_KNOWN_HOSTS_WRONG"),
       "ssh " + addr_ + ": ssh: handshake failed: knownhosts: key mismatch"},
      {writeFile("empty_known_hosts", ""),
       "ssh " + addr_ + ": ssh: handshake failed: knownhosts: key is unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    settings_.known_hosts_file = c.known_hosts;
    auto out = run("touch " + marker);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.want);
    EXPECT_EQ(out.output, "");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran despite the host key";
  }
}

TEST_F(LibsshRunnerTest, SettingsFailBeforeConnecting) {
  // No listener on this port: an error from dialling would show that a connection was tried.
  LoopbackSocket closed(addr_, false);
  // Set before the cases are built, because each of them copies settings_ and must carry this
  // port.
  settings_.port = closed.port();
  const std::string missing = (tmp_ / "missing").string();
  const std::string garbage = writeFile("garbage_key", "not a key\n");
  struct Case {
    SshSettings settings;
    std::string want;
  };
  // Returns a changed copy, so each case differs from the working settings in one file path only,
  // apart from the port.
  auto with = [&](auto change) {
    SshSettings s = settings_;
    change(s);
    return s;
  };
  const Case kCases[] = {
      {with([&](SshSettings& s) { s.known_hosts_file = ""; }),
       "ssh known hosts: SSH_KNOWN_HOSTS_FILE is not set"},
      {with([&](SshSettings& s) { s.known_hosts_file = missing; }),
       "ssh known hosts: open " + missing + ": no such file or directory"},
      {with([&](SshSettings& s) { s.key_file = missing; }),
       "ssh key: open " + missing + ": no such file or directory"},
      {with([&](SshSettings& s) { s.key_file = garbage; }),
       "ssh key parse: no unencrypted private key found in the key file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    LibsshRunner runner(c.settings, compute_);
    auto out = runner.sshRun(testrt::background(), addr_, "true");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.want);
    // Nothing was attempted, so sent stays false; a refused connection, in contrast, reports it as
    // true in NoListenerFailsToDial.
    EXPECT_FALSE(out.sent);
  }
}

// Runs f in a child process whose controlling terminal is a new pseudo-terminal, and
// returns what the child wrote on that terminal and its exit status (-1 when it was still
// running after the time limit, or when it asked for a passphrase, and had to be killed).
template <class F>
std::pair<std::string, int> runOnATerminal(F f) {
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal;
  // only the child is meant to get it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("posix_openpt");
  }
  // ptsname returns a pointer to a static buffer, so the name is copied at once.
  const std::string slave_name = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one, so setsid must come
    // before the TIOCSCTTY request below.
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
      _exit(2);
    }
    // With all three standard streams on the terminal as well, a prompt is caught whether it goes
    // through them or through the controlling terminal.
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    // _exit ends the child without running exit handlers or static destructors inherited from the
    // test process, and without returning into the test, whose TearDown would delete the shared
    // directory. The result of f travels back as the exit code, 0 for true.
    _exit(f() ? 0 : 1);
  }
  std::string text;
  int status = -1;
  const auto deadline = Clock::now() + seconds(60);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms limit lets the loop go on to check for the child's exit and the deadline even
    // when nothing is written.
    if (poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    int st = 0;
    // WNOHANG returns at once while the child is still running. A child killed by a signal has no
    // exit code and is reported as -1.
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // The search covers all text gathered so far, so a prompt split over two reads is still found.
    // On this path status keeps its initial -1, and the blocking waitpid reaps the killed child.
    if (text.find("pass phrase") != std::string::npos || Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
  }
  close(master);
  return {text, status};
}

TEST_F(LibsshRunnerTest, PassphraseProtectedKeyFailsWithoutPrompting) {
  // With the service in a terminal, asking for the passphrase would block the step for good:
  // neither a context nor an abort reaches a terminal prompt.
  for (const char* format : {"PEM", "PKCS8", "RFC4716"}) {
    SCOPED_TRACE(format);
    const std::string key = (tmp_ / (std::string("key-") + format)).string();
    // The three formats store an encrypted key in different ways, so each has to be recognised as
    // needing a passphrase. The redirection keeps ssh-keygen's own messages out of the test
    // output.
    const std::string cmd = std::string("ssh-keygen -q -t ecdsa -m ") + format +
                            " -N secret-passphrase -f " + key + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    settings_.key_file = key;
    // The lambda runs in the forked child, which has its own copy of settings_ and whose
    // assertions would be lost to this process, so it reduces the outcome to a bool. Exit code 0
    // therefore means that the run failed with a key error, and empty terminal text means that
    // nothing was asked.
    auto [terminal, status] = runOnATerminal([&] {
      auto out = run("true");
      return !out.status && out.status.error().message().starts_with("ssh key parse: ");
    });
    EXPECT_EQ(status, 0) << "on the terminal: " << terminal;
    EXPECT_EQ(terminal, "");
  }
}

TEST_F(LibsshRunnerTest, NoListenerFailsToDial) {
  // Stays in scope until the end of the test, so the port remains taken and refusing while the
  // runner dials it.
  LoopbackSocket closed(addr_, false);
  settings_.port = closed.port();
  const auto start = Clock::now();
  auto out = run("true");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "dial " + addr_ + ": dial tcp " + addr_ + ":" +
                                              std::to_string(closed.port()) +
                                              ": connect: connection refused");
  EXPECT_TRUE(out.sent);  // the connection was attempted
  EXPECT_LT(Clock::now() - start, seconds(15));
}

TEST_F(LibsshRunnerTest, SilentServerEndsWithTheContextOrTheHandshakeLimit) {
  // Accepts TCP connections (the kernel does) but never says a word.
  LoopbackSocket silent(addr_, true);
  settings_.port = silent.port();

  auto start = Clock::now();
  // connect_timeout keeps its default here, so the 500 ms context has to be what ends the wait;
  // the second half swaps the roles, with a 300 ms limit and a context without a deadline. The
  // error texts tell the two apart.
  auto out = run("true", testrt::shared().timeout(milliseconds(500)));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "ssh " + addr_ + ": context deadline exceeded");
  EXPECT_TRUE(out.status.error().is(core::ErrorKind::kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, seconds(10));

  settings_.connect_timeout = milliseconds(300);
  start = Clock::now();
  out = run("true");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "ssh " + addr_ + ": ssh: handshake timed out");
  EXPECT_LT(Clock::now() - start, seconds(10));
}

TEST_F(LibsshRunnerTest, ContextEndsTheRunningCommand) {
  // Deadline: the command sleeps far longer than the context lasts.
  auto start = Clock::now();
  auto out = run("echo started; sleep 60", testrt::shared().timeout(seconds(2)));
  auto took = Clock::now() - start;
  ASSERT_FALSE(out.status);
  // Once the command is running, the context's error comes back bare, without the "ssh <address>:
  // " prefix seen when the handshake is cut short.
  EXPECT_EQ(out.status.error().message(), "context deadline exceeded");
  EXPECT_EQ(out.output, "started\n");
  // The lower bound shows that the run lasted until the deadline instead of failing early; 100 ms
  // of slack is allowed below the 2 seconds.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(15));

  // Cancellation from another thread once the command runs (it leaves a file behind).
  auto ctx = testrt::background().withCancel();
  const std::string running = (tmp_ / "running").string();
  // Waiting for the file makes sure that the cancel hits a running command and not the connection
  // phase, which the silent-server test covers.
  std::thread canceller([&] {
    fakes::waitUntil([&] { return std::filesystem::exists(running); });
    ctx.cancel();
  });
  start = Clock::now();
  out = run("echo started; touch " + running + "; sleep 60", ctx);
  // Joined before any ASSERT, since a failing one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, seconds(15));
}

// An SSH server that lets any public key log in and refuses every channel: what a machine
// whose sshd allows no sessions answers. Serves one connection on its own thread.
class NoSessionServer {
 public:
  // The listener is open before the body runs, so a client may connect at any time after
  // construction and waits in the kernel's queue until serve() accepts it.
  NoSessionServer(const std::string& addr, const std::filesystem::path& dir)
      : listener_(addr, true) {
    const std::string key = (dir / "server_key").string();
    const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("ssh-keygen");
    }
    std::ifstream pub(key + ".pub");
    // The public key file holds the key type, the key itself and a comment, separated by spaces;
    // known_hosts needs only the first two.
    std::string type, blob;
    pub >> type >> blob;
    known_hosts_ = (dir / "server_known_hosts").string();
    std::ofstream(known_hosts_) << "[" << addr << "]:" << listener_.port() << " " << type << " "
                                << blob << "\n";
    bind_ = ssh_bind_new();
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
    // Started last, because serve() uses bind_ from the new thread and needs it complete with its
    // host key.
    thread_ = std::thread([this] { serve(); });
  }
  ~NoSessionServer() {
    shutdown(listener_.fd(), SHUT_RDWR);  // ends an accept that no client answered
    // The join must come before bind_ is freed, as serve() may still be using it; the listener's
    // descriptor is closed later, when the members are destroyed.
    thread_.join();
    ssh_bind_free(bind_);
  }
  NoSessionServer(const NoSessionServer&) = delete;
  NoSessionServer& operator=(const NoSessionServer&) = delete;

  int port() const { return listener_.port(); }
  const std::string& knownHosts() const { return known_hosts_; }

 private:
  void serve() {
    const int fd = accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) {
      return;
    }
    ssh_session session = ssh_new();
    const long timeout_s = 30;
    // libssh expects a pointer to a long holding seconds here. The limit keeps a client that goes
    // quiet from blocking this thread, and with it the join in the destructor, for good.
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_s);
    if (ssh_bind_accept_fd(bind_, session, fd) == SSH_OK &&
        ssh_handle_key_exchange(session) == SSH_OK) {
      // The loop ends when no further message comes, such as after the client disconnects.
      while (ssh_message msg = ssh_message_get(session)) {
        if (ssh_message_type(msg) == SSH_REQUEST_AUTH &&
            ssh_message_subtype(msg) == SSH_AUTH_METHOD_PUBLICKEY) {
          // The 0 means that the login is complete and not merely one step of several. No key is
          // checked.
          ssh_message_auth_reply_success(msg, 0);
        } else {
          // An attempt with another method is turned down with public key named as the way in, so
          // that the client goes on to offer its key.
          ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
          ssh_message_reply_default(msg);  // a channel open is refused
        }
        ssh_message_free(msg);
      }
    }
    ssh_disconnect(session);
    ssh_free(session);
  }

  LoopbackSocket listener_;
  std::string known_hosts_;
  ssh_bind bind_ = nullptr;
  std::thread thread_;
};

TEST_F(LibsshRunnerTest, RefusedSessionReturnsTheClientsError) {
  NoSessionServer server(addr_, tmp_);
  settings_.port = server.port();
  // The server made its own host key, so the client needs the matching file; otherwise the run
  // would end at the host key check and never reach the channel request.
  settings_.known_hosts_file = server.knownHosts();
  auto out = run("true");
  ASSERT_FALSE(out.status);
  // libssh's own text, nothing put before it.
  EXPECT_TRUE(out.status.error().message().starts_with("Channel opening failure: "))
      << out.status.error().message();
  EXPECT_EQ(out.output, "");
}

// The iterator's own descriptor on the directory is counted too, but equally in each call, so
// comparing two results is unaffected.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST_F(LibsshRunnerTest, EveryWayOutReleasesItsDescriptors) {
  // Opened before the first count, so that its descriptor is in both totals. Connections made to
  // it are never accepted and so take no further descriptor on the server side.
  LoopbackSocket silent(addr_, true);
  ASSERT_TRUE(run("true").status);  // libraries open what they keep on first use
  const size_t before = openDescriptors();
  // From here each run leaves by another route: success, a failing command, a context ending
  // during the command, a rejected host key and a context ending during the handshake. A
  // descriptor left open by one of them raises the final count.
  EXPECT_TRUE(run("echo ok").status);
  EXPECT_FALSE(run("exit 3").status);
  EXPECT_FALSE(run("sleep 5", testrt::shared().timeout(milliseconds(300))).status);
  SshSettings good = settings_;
  settings_.known_hosts_file = envOr("HARNESS_TEST_SSH_KNOWN_HOSTS_WRONG");
  EXPECT_FALSE(run("true").status);
  // Brings back the right known_hosts file, so that the last run differs only in its port.
  settings_ = good;
  settings_.port = silent.port();
  EXPECT_FALSE(run("true", testrt::shared().timeout(milliseconds(300))).status);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LibsshRunnerTest, ConcurrentCommandsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  // Sized up front so that each thread writes to its own element and the vector never moves while
  // they run.
  std::vector<effectors::CommandOutput> outs(kThreads);
  std::vector<std::thread> threads;
  // One runner serves all the threads, unlike run(), which makes a new one per call; output mixed
  // up between simultaneous calls would show here.
  LibsshRunner runner(settings_, compute_);
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      outs[i] = runner.sshRun(testrt::background(), addr_,
                              "echo " + std::to_string(i) + "; sleep 0.1; echo done >&2");
    });
  }
  // All threads are joined before the first check, so the results are complete and a failing
  // ASSERT leaves no thread running.
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outs[i].status) << outs[i].status.error().message();
    EXPECT_EQ(outs[i].output, std::to_string(i) + "\ndone\n");
  }
}

}  // namespace
}  // namespace clients
