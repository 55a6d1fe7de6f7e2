// Raw loopback sockets for tests that must send bytes no well-behaved client sends, or
// answer with bytes no well-behaved server writes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testing_http {

// A blocking TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Ends the sending side (a half-close); the answer can still be read.
  void shutdownWrite();
  // Closes the connection with a reset instead of the orderly end (SO_LINGER of zero).
  void reset();
  // Reads one response (header and Content-Length body), or what arrives until the peer
  // closes or the time limit passes.
  std::string readResponse(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The bytes that arrive next (those left over from readResponse first); empty once the
  // peer closed or limit passed with nothing.
  std::string readSome(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the peer closes the connection within limit (reading and dropping any bytes).
  bool closedWithin(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed again).
int closedPort();

// Accepts one connection on 127.0.0.1, reads one request header and writes `answer` as it
// is, then closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testing_http
