// The server's shared state: options, listener, I/O contexts and the open connections.
// Internal to the server; the sessions reach it.
#pragma once

#include "core/error.h"
#include "core/runtime.h"
#include "http/capped_body.h"
#include "http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http {

// The text of a system error the way the service reports it: "address already in use".
std::string errorText(const ErrorCode& ec);
// The number of I/O threads when the options leave it open.
int defaultIoThreads();
// The most connections open at once when the options leave it open.
size_t defaultMaxConnections();

class Session;

// The server's shared state, reached by the sessions.
struct ServerCore {
  ServerCore(Handler h, const core::Runtime& runtime, ServerOptions o)
      : handler(std::move(h)), rt(runtime), opts(o) {
    if (opts.io_threads <= 0) {
      opts.io_threads = defaultIoThreads();
    }
    if (opts.max_connections == 0) {
      opts.max_connections = defaultMaxConnections();
    }
    for (int i = 1; i < opts.io_threads; ++i) {
      extra_iocs.push_back(std::make_unique<net::io_context>(1));
    }
    work.emplace_back(ioc.get_executor());
    for (auto& c : extra_iocs) {
      work.emplace_back(c->get_executor());
    }
  }

  void doAccept();
  void onAccept(const ErrorCode& ec, tcp::socket socket);
  std::vector<std::shared_ptr<Session>> liveSessions();
  void closeAll();
  void cancelRequests();
  void fail(core::Error e);
  // Closes the connections that wait idle for their next request.
  void shedIdle();
  // The context a new connection is served on, in turn.
  net::io_context& nextContext() {
    size_t i = next_ioc++ % (extra_iocs.size() + 1);
    return i == 0 ? ioc : *extra_iocs[i - 1];
  }
  void taskStarted() { tasks.fetch_add(1); }
  void taskDone() {
    // Only stop() waits for the count to reach zero, and it sets `stopping` first. The count
    // drops under the lock that stop() checks it under: once stop() sees zero it may free
    // the server, so nothing of it may be read after the drop outside that lock.
    std::lock_guard lock(mu);
    if (tasks.fetch_sub(1) == 1 && stopping) {
      tasks_cv.notify_all();
    }
  }

  Handler handler;
  // Handlers run on its pool; request contexts descend from its root.
  const core::Runtime& rt;
  ServerOptions opts;
  std::string addr;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> tasks{0};  // handlers submitted and not yet returned

  std::mutex mu;
  std::condition_variable tasks_cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  // At the connection cap the listener waits for a connection to close before it accepts
  // again; written under mu, read by sessions without it.
  std::atomic<bool> accept_paused{false};
  std::optional<core::Error> serve_error;  // guarded by mu

  // Declared after the state above: destroying an io_context destroys sessions still
  // owned by queued handlers, and they unregister themselves from `sessions`.
  // Each context is run by exactly one thread, so the handlers of a connection never run
  // concurrently and need no strand. `ioc` also runs the listener.
  net::io_context ioc{1};
  std::vector<std::unique_ptr<net::io_context>> extra_iocs;
  // Keeps the I/O threads running while the server has nothing to do; guarded by mu.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t next_ioc = 0;  // used by the listener only
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::chrono::milliseconds accept_delay{0};
  std::vector<std::thread> threads;
  int port = 0;
};

}  // namespace http
