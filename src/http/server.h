// The HTTP/1.1 server: accepts connections, reads requests with a 10-second limit for the
// header, and runs every request's handler as a task of the pool.
#pragma once

#include "core/error.h"
#include "core/runtime.h"
#include "http/request.h"

#include <chrono>
#include <memory>
#include <string>

namespace http {

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10000};
  // Threads that read and write the connections; 0 picks one per two CPUs, from 1 to 8.
  // Handlers never run on them but on the pool of the server's runtime.
  int io_threads = 0;
  // Most connections open at once; at it the server stops accepting until one closes.
  // 0 picks three quarters of the descriptor limit.
  size_t max_connections = 0;
};

class Server {
 public:
  // Handlers run as tasks of rt's pool, and every request's context descends from
  // rt.background(), so handlers can set deadlines on it. rt must outlive the server.
  Server(Handler h, const core::Runtime& rt, ServerOptions opts = {});
  ~Server();  // stops serving and waits for the I/O threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr ("host:port", ":port" for every address, port 0 for any free port).
  [[nodiscard]] core::Status listen(const std::string& addr);
  // The bound port, after listen().
  int port() const;
  // Serves until stop() or a listener failure; returns that failure, if any.
  [[nodiscard]] core::Status serve();
  // Serves on background threads; returns at once.
  void start();
  // Closes the listener and every connection, cancels the contexts of running requests and
  // waits for their handlers to return. Must not be called from a handler.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
