// Runs the service binary as a child process with a given environment, for tests that check
// start-up and the HTTP surface of the real process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace itest {

class ServiceProcess {
 public:
  // Starts the binary with exactly these environment variables (plus PATH); its standard
  // error and output go to files read by stderrText()/stdoutText().
  ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env);
  // The same with these arguments after the program's name.
  ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args);
  // Kills the process if it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Sends sig to the process while it runs.
  void signal(int sig);
  // Exit status once the process has ended within the limit; absent if it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // Waits until standard error holds needle; false after the limit or when the process ended.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds limit);
  std::string stderrText() const;
  std::string stdoutText() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// The environment these tests start the service with: the measurement database at dsn, the
// scenarios of scenario_dir, the address 127.0.0.1:port, no leak check in the process, and the
// test server's password file for SQL steps when the test script names one. Tests add to it.
std::map<std::string, std::string> serviceEnv(const std::string& dsn,
                                              const std::string& scenario_dir, int port);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// A socket listening on a free port of 127.0.0.1 (stored in *port), or -1.
int listenOnFreePort(int* port);

}  // namespace itest
