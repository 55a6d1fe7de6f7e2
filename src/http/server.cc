#include "http/server.h"

#include "core/log.h"
#include "core/text.h"
#include "http/listen_address.h"
#include "http/server_core.h"
#include "http/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace http {
namespace {

// Runs c until it has no more work. An exception that escapes a connection's handler ends
// that connection (its state goes with the unwound handler), never the process.
void runIo(net::io_context& c) {
  for (;;) {
    try {
      c.run();
      return;
    } catch (const std::exception& e) {
      core::logf("http: connection dropped: {}", e.what());
    } catch (...) {
      core::logf("http: connection dropped: unknown exception");
    }
  }
}

std::string formatPeer(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

// The text of a system error the way the service reports it: "address already in use".
std::string errorText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) {
    return core::errnoText(ec.value());
  }
  return ec.message();
}

// The most connections open at once when the options leave it open: three quarters of the
// descriptor limit, so that the database, files and outgoing calls keep descriptors.
size_t defaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return 1 << 16;
  }
  auto limit = static_cast<size_t>(rl.rlim_cur);
  return std::max<size_t>(limit - std::max<size_t>(limit / 4, 32), 1);
}

// The number of I/O threads when the options leave it open: one per two CPUs this process
// may run on, at least one and at most eight. The rest of the CPUs run the handlers.
int defaultIoThreads() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = CPU_COUNT(&set);
  }
  if (cpus <= 0) {
    cpus = static_cast<int>(std::thread::hardware_concurrency());
  }
  return std::clamp(cpus / 2, 1, 8);
}

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

void ServerCore::doAccept() {
  acceptor.async_accept(
      nextContext().get_executor(),
      [this](const ErrorCode& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void ServerCore::onAccept(const ErrorCode& ec, tcp::socket socket) {
  if (stopping || ec == net::error::operation_aborted) {
    return;
  }
  if (ec) {
    // Running out of descriptors or memory passes; retry with a growing pause, as a busy
    // server should, instead of giving up the listener.
    int v = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
         v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM)) {
      accept_delay = accept_delay.count() == 0
                         ? std::chrono::milliseconds(5)
                         : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
      accept_retry.expires_after(accept_delay);
      accept_retry.async_wait([this](const ErrorCode& tec) {
        if (!tec && !stopping) {
          doAccept();
        }
      });
      return;
    }
    fail(core::Error(core::ErrorKind::kUnavailable, "accept tcp " + addr + ": " + errorText(ec)));
    return;
  }
  accept_delay = std::chrono::milliseconds(0);
  ErrorCode pec;
  tcp::endpoint peer = socket.remote_endpoint(pec);
  if (pec) {
    doAccept();
    return;  // the peer left already; the socket closes here
  }
  socket.set_option(tcp::no_delay(true), pec);
  auto session = std::make_shared<Session>(this, std::move(socket), formatPeer(peer));
  bool full = false;
  {
    std::lock_guard lock(mu);
    sessions.emplace(session.get(), session);
    // At the cap the listener rests; the next connection to close wakes it.
    full = sessions.size() >= opts.max_connections;
    accept_paused = full;
  }
  if (!full) {
    doAccept();
  } else {
    // Idle kept-alive connections must not lock new clients out: they are closed, and so
    // is every connection that turns idle while the listener waits (waitForRequest).
    shedIdle();
  }
  net::dispatch(session->executor(), [session] { session->start(); });
}

std::vector<std::shared_ptr<Session>> ServerCore::liveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mu);
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) {
      live.push_back(std::move(s));
    }
  }
  return live;
}

void ServerCore::closeAll() {
  for (auto& s : liveSessions()) {
    net::post(s->executor(), [s] { s->closeNow(); });
  }
}

void ServerCore::shedIdle() {
  for (auto& s : liveSessions()) {
    net::post(s->executor(), [s] { s->closeIfIdle(); });
  }
}

// Requests that start after `stopping` is set cancel their own context.
void ServerCore::cancelRequests() {
  for (auto& s : liveSessions()) {
    s->cancelRequest();
  }
}

// The listener failed: everything stops and serve() returns e.
void ServerCore::fail(core::Error e) {
  {
    std::lock_guard lock(mu);
    serve_error = std::move(e);
  }
  stopping = true;
  cancelRequests();
  ErrorCode ec;
  acceptor.close(ec);
  accept_retry.cancel();
  closeAll();
  std::lock_guard lock(mu);
  work.clear();
}

Server::Server(Handler h, const core::Runtime& rt, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(h), rt, opts)) {}

// stop() throws only where the standard library would (a failing mutex), and then ending
// the process is the answer.
Server::~Server() { stop(); }  // NOLINT(bugprone-exception-escape)

core::Status Server::listen(const std::string& addr) {
  Impl& s = *impl_;
  s.addr = addr;
  auto fail = [&](std::string_view op, const std::string& text) {
    return core::fail(core::ErrorKind::kUnavailable, "listen tcp " + addr + ": " + std::string(op) +
                                                         (op.empty() ? "" : ": ") + text);
  };
  auto parsed = parseListenAddress(addr);
  if (!parsed) {
    return fail("", parsed.error().message());
  }
  const std::string& host = parsed->host;
  auto endpoints = listenEndpoints(*parsed, s.ioc);
  if (!endpoints) {
    return fail("", endpoints.error().message());
  }
  const std::vector<tcp::endpoint>& candidates = *endpoints;

  ErrorCode ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    s.acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (host.empty() && i + 1 < candidates.size()) {
        continue;  // no IPv6 here; try IPv4
      }
      return fail("socket", errorText(ec));
    }
    if (host.empty() && ep.address().is_v6()) {
      s.acceptor.set_option(net::ip::v6_only(false), ec);
    }
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    s.acceptor.bind(ep, ec);
    if (ec) {
      ErrorCode ignored;
      s.acceptor.close(ignored);
      return fail("bind", errorText(ec));
    }
    s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      ErrorCode ignored;
      s.acceptor.close(ignored);
      return fail("listen", errorText(ec));
    }
    break;
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  s.doAccept();
  return {};
}

int Server::port() const { return impl_->port; }

core::Status Server::serve() {
  Impl& s = *impl_;
  std::vector<std::thread> extra;
  extra.reserve(s.extra_iocs.size());
  for (auto& c : s.extra_iocs) {
    extra.emplace_back([c = c.get()] { runIo(*c); });
  }
  runIo(s.ioc);
  for (auto& t : extra) {
    t.join();
  }
  std::lock_guard lock(s.mu);
  if (s.serve_error) {
    return std::unexpected(*s.serve_error);
  }
  return {};
}

void Server::start() {
  Impl& s = *impl_;
  s.threads.emplace_back([&s] {
    runIo(s.ioc);
    std::lock_guard lock(s.mu);
    if (s.serve_error) {
      core::logf("{}", s.serve_error->message());
    }
  });
  for (auto& c : s.extra_iocs) {
    s.threads.emplace_back([c = c.get()] { runIo(*c); });
  }
}

void Server::stop() {
  Impl& s = *impl_;
  s.stopping = true;
  s.cancelRequests();
  net::post(s.ioc, [&s] {
    ErrorCode ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
    s.closeAll();
  });
  {
    // Handlers end promptly once their context is cancelled; their answers are dropped.
    std::unique_lock lock(s.mu);
    s.tasks_cv.wait(lock, [&s] { return s.tasks.load() == 0; });
  }
  // With the listener and every connection closed, the I/O threads run out of work.
  {
    std::lock_guard lock(s.mu);
    s.work.clear();
  }
  for (auto& t : s.threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
    }
  }
}

}  // namespace http
