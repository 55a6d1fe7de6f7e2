/*
 * Talks HTTP over bare loopback TCP: one side connects and sends arbitrary bytes, the other
 * accepts a single connection and answers with a fixed string. Reads wait in poll against a
 * steady-clock deadline before calling recv, so a silent peer costs the time limit and not a hang.
 * Bytes that arrive beyond one response stay in pending_, where the next readResponse or readSome
 * finds them before it turns to the socket.
 */
#include "test_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace testing_http {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Waits until fd is readable; false when limit passed first.
bool waitReadable(int fd, std::chrono::steady_clock::time_point until) {
  // The cast truncates, so less than one millisecond left counts as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  // A hangup or socket error also makes poll return above zero; the recv that follows then reports
  // it.
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// Whether buf holds a whole response: header plus Content-Length bytes of body.
bool complete(const std::string& buf, size_t* len) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  // Without a Content-Length the response ends at the blank line.
  size_t body = 0;
  std::string lower;
  for (char c : buf.substr(0, end)) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of the searched text, its leading CRLF included. For "HTTP/1.1 200 OK",
    // "Content-Length: 5" and "hello", cl is 15, end is 34 and the whole is 34 + 4 + 5 = 43 bytes.
    body = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
  }
  if (buf.size() < end + 4 + body) {
    return false;
  }
  *len = end + 4 + body;
  return true;
}

}  // namespace

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConn::reset() {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor again, and connected() turns false.
  fd_ = -1;
}

void RawConn::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string RawConn::readResponse(std::chrono::milliseconds limit) {
  // One deadline covers all the reads, so a peer that trickles bytes can't extend it.
  auto until = std::chrono::steady_clock::now() + limit;
  size_t len = 0;
  while (!complete(pending_, &len)) {
    if (!waitReadable(fd_, until)) {
      return std::exchange(pending_, {});
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      return std::exchange(pending_, {});
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string out = pending_.substr(0, len);
  pending_.erase(0, len);
  return out;
}

std::string RawConn::readSome(std::chrono::milliseconds limit) {
  if (!pending_.empty()) {
    return std::exchange(pending_, {});
  }
  if (!waitReadable(fd_, std::chrono::steady_clock::now() + limit)) {
    return {};
  }
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool RawConn::closedWithin(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!waitReadable(fd_, until)) {
      return false;
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly end (0) and a reset (-1) both count as closed.
    if (n <= 0) {
      return true;
    }
  }
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free one, which getsockname then reports.
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

OneShotServer::OneShotServer(std::string answer) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The socket already listens here, so a client may connect before the thread first runs.
  thread_ = std::thread([this, answer = std::move(answer)] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!waitReadable(listen_fd_, until)) {
      return;
    }
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      return;
    }
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos && waitReadable(fd, until)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  });
}

// The shutdown wakes a thread still waiting for a client; the descriptor is closed only after the
// join, once the thread has stopped using it.
OneShotServer::~OneShotServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

}  // namespace testing_http
