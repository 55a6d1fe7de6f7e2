// A PostgreSQL cluster of a test's own (scripts/pg-server in a temporary folder, on
// 127.0.0.3 and a free port), for tests that stop, start or restart the server and so must
// not touch the cluster other test binaries share.
#pragma once

#include "core/error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace testdb {

// A TCP port on addr that nothing listens on at the moment of the call.
inline int freePort(const char* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

class ScratchCluster {
 public:
  static constexpr const char* kAddr = "127.0.0.3";

  // Makes and starts the cluster. Needs HARNESS_TEST_PG_CTL (exported by scripts/pg-server).
  static core::Result<std::unique_ptr<ScratchCluster>> create() {
    const char* ctl = std::getenv("HARNESS_TEST_PG_CTL");
    if (ctl == nullptr || *ctl == '\0') {
      return core::fail("HARNESS_TEST_PG_CTL is not set");
    }
    char tmpl[] = "/tmp/hr-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      return core::fail("mkdtemp failed");
    }
    std::unique_ptr<ScratchCluster> c(new ScratchCluster(ctl, tmpl, freePort(kAddr)));
    if (!c->run("start")) {
      return core::fail("pg-server start " + c->dir_ + " failed");
    }
    std::ifstream env(c->dir_ + "/env");
    std::string line;
    const std::string key = "export HARNESS_TEST_PG_DSN='";
    while (std::getline(env, line)) {
      if (line.rfind(key, 0) == 0) {
        c->dsn_ = line.substr(key.size(), line.size() - key.size() - 1);
      }
    }
    if (c->dsn_.empty()) {
      return core::fail("no DSN in " + c->dir_ + "/env");
    }
    return c;
  }

  ~ScratchCluster() {
    run("stop");
    std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  ScratchCluster(const ScratchCluster&) = delete;
  ScratchCluster& operator=(const ScratchCluster&) = delete;

  // URL of the cluster's "harness" database (role harness, TLS required).
  const std::string& dsn() const { return dsn_; }
  int port() const { return port_; }

  bool start() { return run("start"); }
  bool stop() { return run("stop"); }
  bool restart() { return run("restart"); }

 private:
  ScratchCluster(std::string ctl, std::string dir, int port)
      : ctl_(std::move(ctl)), dir_(std::move(dir)), port_(port) {}

  bool run(const std::string& action) {
    // The folder name comes from mkdtemp and the script path from the test script.
    std::ostringstream cmd;
    cmd << "PG_LISTEN_ADDR=" << kAddr << " PG_PORT=" << port_ << " '" << ctl_ << "' " << action
        << " '" << dir_ << "' >/dev/null";
    return std::system(cmd.str().c_str()) == 0;
  }

  std::string ctl_;
  std::string dir_;
  int port_;
  std::string dsn_;
};

}  // namespace testdb
