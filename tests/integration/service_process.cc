/*
 * Runs a program as a child process with a chosen environment and lets a test poll for its exit or
 * for text it has written. The constructor forks and sends the child's two output streams to files
 * in a new temporary directory, and the readers open those files afresh at each call. The child's
 * end is noticed in waitExit, which collects the status once and stores it; signalling, log
 * waiting and destruction consult that stored status.
 */
#include "service_process.h"

#include "fakes/wait.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace itest {
namespace {

// A file that does not exist yet gives an empty string, so a poll may run before the child has
// created its output files.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary,
                               const std::map<std::string, std::string>& env)
    : ServiceProcess(binary, env, {}) {}

ServiceProcess::ServiceProcess(const std::string& binary,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/hr-service-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = tmpl;
  std::vector<std::string> env_strings;
  const char* path = getenv("PATH");
  env_strings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : env) {
    env_strings.push_back(k + "=" + v);
  }
  // These pointers lead into the strings of env_strings, so that vector must be complete first:
  // growing it later could move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = {binary};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // Built before the fork, like both pointer arrays, so that the child need not allocate memory
  // between fork and execve.
  std::string err_path = dir_ + "/stderr", out_path = dir_ + "/stdout";
  pid_ = fork();
  if (pid_ == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    dup2(out, 1);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; waitExit then reports 127. _exit skips the exit handlers and
    // stdio buffers copied from the test process.
    _exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  // A stored status means the child has been reaped, and its pid may by then belong to another
  // process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  // rmdir takes only an empty directory, so both files go first.
  unlink((dir_ + "/stderr").c_str());
  unlink((dir_ + "/stdout").c_str());
  rmdir(dir_.c_str());
}

void ServiceProcess::signal(int sig) {
  if (pid_ > 0 && !waitExit(std::chrono::milliseconds(0))) {
    kill(pid_, sig);
  }
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds limit) {
  fakes::waitUntil(
      [&] {
        int st;
        // Once a status is stored waitpid is not called again, since a child can be reaped only
        // once.
        if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) {
          // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives
          // 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_.has_value();
      },
      limit);
  return status_;
}

bool ServiceProcess::waitForLog(const std::string& needle, std::chrono::milliseconds limit) {
  bool found = false;
  fakes::waitUntil(
      [&] {
        found = stderrText().find(needle) != std::string::npos;
        return found || waitExit(std::chrono::milliseconds(0)).has_value();
      },
      limit);
  return found;
}

std::string ServiceProcess::stderrText() const { return readAll(dir_ + "/stderr"); }
std::string ServiceProcess::stdoutText() const { return readAll(dir_ + "/stdout"); }

std::map<std::string, std::string> serviceEnv(const std::string& dsn,
                                              const std::string& scenario_dir, int port) {
  std::map<std::string, std::string> env = {{"MEASURE_DSN", dsn},
                                            {"SCENARIO_DIR", scenario_dir},
                                            {"HARNESS_ADDR", "127.0.0.1:" + std::to_string(port)},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (const char* pw = std::getenv("HARNESS_TEST_DB_PASSWORD_FILE")) {
    env["DB_PASSWORD_FILE"] = pw;
  }
  return env;
}

int listenOnFreePort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  // The bind asked for port 0, so the kernel chose one; getsockname reads back which.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  int fd = listenOnFreePort(&port);
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

}  // namespace itest
