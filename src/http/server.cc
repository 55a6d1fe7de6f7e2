#include "http/server.h"

#include "core/context.h"
#include "core/log.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "http/header_syntax.h"
#include "http/status_text.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// Largest request header (request line and fields) accepted; larger ones are answered 431.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// How long a connection that is closed after a failed read still drops incoming bytes.
constexpr std::chrono::milliseconds kLingerTime{500};
// How long one piece of a streamed answer may wait for the client to take it.
constexpr std::chrono::seconds kStreamWriteLimit{60};

// A request body that keeps its first kMaxBodyBytes and reads and drops the rest, so the
// connection stays usable and memory stays bounded whatever the client sends.
struct CappedBody {
  struct value_type {
    std::string data;
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
      if (length) {
        body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxBodyBytes)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, ErrorCode& ec) {
      size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = kMaxBodyBytes - body_.data.size();
        size_t keep = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) {
          body_.cut = true;
        }
        total += b.size();
      }
      ec = {};
      return total;
    }

    void finish(ErrorCode& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The text of a system error the way the service reports it: "address already in use".
std::string errorText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) {
    return core::errnoText(ec.value());
  }
  return ec.message();
}

std::string formatPeer(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT". The text changes once a second, so each thread keeps the
// last one it formatted.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                  t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cached = buf;
    cached_at = now;
  }
  return cached;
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

// A header value with line breaks turned into blanks, so a handler can never split the
// response header.
std::string headerValue(std::string v) {
  for (char& c : v) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return v;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class Session;

// The server's shared state, reached by the sessions.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    if (opts.io_threads <= 0) {
      opts.io_threads = defaultIoThreads();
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
  // The context a new connection is served on, in turn.
  net::io_context& nextContext() {
    size_t i = next_ioc++ % (extra_iocs.size() + 1);
    return i == 0 ? ioc : *extra_iocs[i - 1];
  }
  void taskStarted() { tasks.fetch_add(1); }
  void taskDone() {
    // Only stop() waits for the count to reach zero, and it sets `stopping` first.
    if (tasks.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lock(mu);
      tasks_cv.notify_all();
    }
  }

  Handler handler;
  ServerOptions opts;
  std::string addr;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> tasks{0};  // handlers submitted and not yet returned

  std::mutex mu;
  std::condition_variable tasks_cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  std::optional<core::Error> serve_error;                         // guarded by mu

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

// One connection: reads requests one after another, hands each to the pool and writes the
// answer. Every member is touched only on the thread of the connection's io_context, except
// req_ctx_, which stop() also reads under ctx_mu_.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore* impl, tcp::socket socket, std::string peer)
      : impl_(impl), stream_(std::move(socket)), peer_(std::move(peer)) {}

  ~Session() {
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

  // The header limit of the first request runs from the moment of accepting.
  void start() { readHeader(); }

  // Cancels the context of the running request, if any; any thread.
  void cancelRequest() {
    std::lock_guard lock(ctx_mu_);
    req_ctx_.cancel();
  }

  void closeNow() {
    closed_ = true;
    ErrorCode ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  // Between requests of a kept-alive connection there is no time limit; the header limit
  // starts once the next request begins to arrive. One wait on the socket serves as the
  // watch for a disconnect while a handler runs (watchPeer) and then as the wait for the
  // next request, so a request costs one wait and no cancellation.
  void waitForRequest() {
    if (buffer_.size() > 0 || peer_readable_) {
      peer_readable_ = false;
      readHeader();
      return;
    }
    awaiting_request_ = true;
    if (!watching_) {
      watchPeer();
    }
  }

  void watchPeer() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const ErrorCode& ec) { self->onReadable(ec); });
  }

  void onReadable(const ErrorCode& ec) {
    watching_ = false;
    if (handler_running_) {
      onPeerReadable(ec);
      return;
    }
    if (!awaiting_request_) {
      return;  // a read of buffered bytes started meanwhile; it sees the socket itself
    }
    awaiting_request_ = false;
    if (ec || closed_ || impl_->stopping) {
      closeNow();
      return;
    }
    readHeader();
  }

  void readHeader() {
    if (closed_ || impl_->stopping) {
      closeNow();
      return;
    }
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // CappedBody bounds what is kept
    stream_.expires_after(impl_->opts.read_header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const ErrorCode& ec) {
    if (ec) {
      onReadError(ec);
      return;
    }
    stream_.expires_never();
    const auto& msg = parser_->get();
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](const ErrorCode& wec, size_t) {
                           if (wec) {
                             self->closeNow();
                             return;
                           }
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](const ErrorCode& ec, size_t) {
                        if (ec) {
                          self->onReadError(ec);
                          return;
                        }
                        self->dispatch();
                      });
  }

  void onReadError(const ErrorCode& ec) {
    const bool parse_error =
        ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category();
    if (closed_ || !parse_error || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      // Time-outs, a peer that went away and socket errors end the connection silently.
      closeNow();
      return;
    }
    if (ec == bhttp::error::header_limit) {
      writeFailure(431, "431 Request Header Fields Too Large");
      return;
    }
    writeFailure(400, "400 Bad Request");
  }

  void dispatch() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) {
      writeFailure(400, "400 Bad Request");
      return;
    }
    req.path = url->path();
    if (url->has_query()) {
      req.query = std::string(url->encoded_query());
    }
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = std::move(msg.body().data);
    req.body_too_large = msg.body().cut;
    req.remote_addr = peer_;
    // A child of the background context costs no registration with a parent; stop()
    // cancels the running requests through the session list instead.
    req.ctx = core::Context::background().withCancel();
    {
      std::lock_guard lock(ctx_mu_);
      req_ctx_ = req.ctx;
      if (impl_->stopping) {
        req_ctx_.cancel();
      }
    }
    keep_alive_ = msg.keep_alive();
    head_ = req.method == "HEAD";
    version_ = msg.version();
    parser_.reset();

    handler_running_ = true;
    if (!watching_) {
      watchPeer();
    }
    impl_->taskStarted();
    core::TaskPool::global().submit([self = shared_from_this(), req = std::move(req)]() mutable {
      Response w;
      bool failed = false;
      try {
        self->impl_->handler(req, w);
      } catch (const std::exception& e) {
        core::logf("http: handler for {} {} failed: {}", req.method, req.path, e.what());
        failed = true;
      } catch (...) {
        core::logf("http: handler for {} {} failed", req.method, req.path);
        failed = true;
      }
      if (failed) {
        w = Response{};
        w.status = 500;
        w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.setHeader("Connection", "close");
        w.body = "Internal Server Error\n";
      }
      if (w.stream) {
        // As below: the count drops last, after this task's reference to the session.
        ServerCore* core = self->impl_;
        self->serveStream(req, w);
        self.reset();
        core->taskDone();
        return;
      }
      // The session's reference moves into the posted call, and the count drops last: once
      // it is zero, stop() may return and the server go away.
      ServerCore* core = self->impl_;
      auto ex = self->stream_.get_executor();
      net::post(
          ex, [self = std::move(self), w = std::move(w)]() mutable { self->finish(std::move(w)); });
      core->taskDone();
    });
  }

  // While the handler runs, a readable socket means either the client went away (EOF or
  // an error: the request's context is cancelled) or it pipelined its next request (then
  // watching stops; the bytes stay in the socket for the next read).
  void onPeerReadable(const ErrorCode& ec) {
    if (ec == net::error::operation_aborted) {
      return;  // the connection was closed
    }
    if (ec) {
      req_ctx_.cancel();
      peer_readable_ = true;  // the next read meets the error and closes
      return;
    }
    char c;
    ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      req_ctx_.cancel();
      peer_readable_ = true;
    } else if (n > 0) {
      peer_readable_ = true;
    } else {
      watchPeer();
    }
  }

  void finish(Response w) {
    handler_running_ = false;
    req_ctx_.cancel();  // the request is over; release what hangs on its context
    if (closed_ || impl_->stopping) {
      closeNow();  // a stopping server drops the answers of handlers it cancelled
      return;
    }
    write(std::move(w), !keep_alive_);
  }

  void writeFailure(int status, std::string text) {
    Response w;
    w.status = status;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.body = std::move(text);
    head_ = false;
    version_ = 11;
    linger_ = true;
    write(std::move(w), true);
  }

  // After answering a request it could not read, the server stops sending and drops what
  // the client still sends for a short while before closing. Closing with unread bytes
  // would reset the connection, and the client could lose the answer.
  void lingerClose() {
    ErrorCode ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](const ErrorCode& ec, size_t) {
                              if (ec || self->closed_) {
                                self->closeNow();
                                return;
                              }
                              self->drain();
                            });
  }

  // Sets the status and the header fields of res from w; returns the status sent. close
  // becomes true when the handler asked for it or the server is stopping.
  template <class Message>
  int fillHeader(Message& res, Response& w, bool& close) {
    int status = w.status;
    if (status < 100 || status > 999) {
      core::logf("http: handler wrote invalid status {}", status);
      status = 500;
    }
    res.result(static_cast<unsigned>(status));
    if (std::string_view reason = statusText(status); !reason.empty()) {
      res.reason(reason);
    }
    res.version(11);
    if (status == 401 && w.header("WWW-Authenticate").empty()) {
      setAuthChallenge(w);  // every 401 names a scheme the client can answer
    }
    bool has_type = false;
    bool has_date = false;
    for (auto& [name, value] : w.headers) {
      if (!isToken(name) || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) {
          close = true;
        }
        continue;
      }
      has_type = has_type || beast::iequals(name, "Content-Type");
      has_date = has_date || beast::iequals(name, "Date");
      res.insert(name, headerValue(std::move(value)));
    }
    if (!has_date) {
      res.set(bhttp::field::date, httpDate());
    }
    if (!has_type && bodyAllowed(status) && (!w.body.empty() || w.stream)) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (close || impl_->stopping) {
      close = true;
      res.set(bhttp::field::connection, "close");
    } else if (version_ == 10) {
      res.set(bhttp::field::connection, "keep-alive");
    }
    return status;
  }

  void write(Response w, bool close) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    int status = fillHeader(*res, w, close);
    if (bodyAllowed(status)) {
      // A HEAD answer announces the length of the body a GET would get, and sends none.
      res->content_length(w.body.size());
      if (!head_) {
        res->body() = std::move(w.body);
      }
    }
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res, close](const ErrorCode& ec, size_t) {
                         if (!ec && self->linger_) {
                           self->lingerClose();
                           return;
                         }
                         self->afterAnswer(ec, close);
                       });
  }

  // The answer is out (or failed): close, or wait for the next request.
  void afterAnswer(const ErrorCode& ec, bool close) {
    if (ec || close) {
      closeNow();
      return;
    }
    waitForRequest();
  }

  // A streamed answer. The handler's task drives it: it runs each step below on the
  // connection's thread through onIo() and waits for it, so at most one piece is in
  // flight and memory stays bounded by the piece the producer holds.
  using Done = std::function<void(const ErrorCode&)>;

  // Runs start(done) on the connection's thread and waits until done is called. Task side.
  template <class F>
  ErrorCode onIo(F start) {
    std::promise<ErrorCode> result;
    auto got = result.get_future();
    net::post(stream_.get_executor(), [&start, &result, self = shared_from_this()] {
      start([&result](const ErrorCode& ec) { result.set_value(ec); });
    });
    return got.get();
  }

  // Writes the header of a streamed answer; sets *send_body when pieces are to follow
  // (not for HEAD or a status without a body).
  void beginStream(Response& w, bool* send_body, const Done& done) {
    if (closed_ || impl_->stopping) {
      done(net::error::operation_aborted);
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
    stream_close_ = !keep_alive_;
    int status = fillHeader(*res, w, stream_close_);
    *send_body = bodyAllowed(status) && !head_;
    if (bodyAllowed(status)) {
      if (version_ == 10) {
        // HTTP/1.0 knows no chunks: the end of the connection ends the body.
        stream_close_ = true;
        res->set(bhttp::field::connection, "close");
      } else {
        res->chunked(true);
      }
    }
    stream_chunked_ = version_ != 10;
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
    stream_.expires_after(kStreamWriteLimit);
    bhttp::async_write_header(
        stream_, *sr, [self = shared_from_this(), res, sr, done](const ErrorCode& ec, size_t) {
          self->stream_.expires_never();
          if (ec) {
            self->closeNow();
          }
          done(ec);
        });
  }

  // Writes one piece; the caller keeps piece alive until done is called.
  void writePiece(std::string_view piece, const Done& done) {
    if (closed_ || impl_->stopping) {
      done(net::error::operation_aborted);
      return;
    }
    // The buffer list lives in the session: the write may take several steps.
    size_t n = 0;
    if (stream_chunked_) {
      chunk_head_ = fmt::format("{:x}\r\n", piece.size());
      piece_bufs_[n++] = net::buffer(chunk_head_);
    }
    piece_bufs_[n++] = net::buffer(piece.data(), piece.size());
    if (stream_chunked_) {
      piece_bufs_[n++] = net::buffer("\r\n", 2);
    }
    stream_.expires_after(kStreamWriteLimit);
    net::async_write(stream_, std::span<const net::const_buffer>(piece_bufs_.data(), n),
                     [self = shared_from_this(), done](const ErrorCode& ec, size_t) {
                       self->stream_.expires_never();
                       if (ec) {
                         self->closeNow();
                       }
                       done(ec);
                     });
  }

  // The producer returned: the last chunk ends a complete body; a failed one ends the
  // connection without it, so the client cannot take a cut body for a whole one.
  void endStream(bool complete, bool body_sent) {
    handler_running_ = false;
    req_ctx_.cancel();
    if (!complete || closed_ || impl_->stopping) {
      closeNow();
      return;
    }
    if (!body_sent || !stream_chunked_) {
      afterAnswer({}, stream_close_ || (body_sent && !stream_chunked_));
      return;
    }
    stream_.expires_after(kStreamWriteLimit);
    net::async_write(stream_, net::buffer("0\r\n\r\n", 5),
                     [self = shared_from_this()](const ErrorCode& ec, size_t) {
                       self->stream_.expires_never();
                       self->afterAnswer(ec, self->stream_close_);
                     });
  }

  // Task side: sends w as a streamed answer, then hands the connection back.
  void serveStream(const Request& req, Response& w) {
    auto produce = std::move(w.stream);
    bool send_body = false;
    ErrorCode ec = onIo([&](const Done& done) { beginStream(w, &send_body, done); });
    bool complete = !ec;
    if (complete && send_body) {
      bool write_failed = false;
      BodyWriter write = [&](std::string_view piece) -> core::Status {
        if (write_failed || req.ctx.done()) {
          write_failed = true;
          return core::fail(core::ErrorKind::kCancelled, "write response: connection closed");
        }
        if (piece.empty()) {
          return {};  // an empty chunk would end the body
        }
        ErrorCode wec = onIo([&](const Done& done) { writePiece(piece, done); });
        if (wec) {
          write_failed = true;
          return core::fail(core::ErrorKind::kUnavailable, "write response: " + errorText(wec));
        }
        return {};
      };
      core::Status st;
      try {
        st = produce(write);
      } catch (const std::exception& e) {
        st = core::fail(e.what());
      } catch (...) {
        st = core::fail("unknown exception");
      }
      complete = st && !write_failed;
      if (!st && !write_failed) {
        core::logf("http: stream for {} {} failed: {}", req.method, core::quote(req.path),
                   st.error().message());
      }
    }
    net::post(stream_.get_executor(), [self = shared_from_this(), complete, send_body] {
      self->endStream(complete, send_body);
    });
  }

  ServerCore* impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<CappedBody>> parser_;
  std::string peer_;
  std::mutex ctx_mu_;
  // Written on the connection's thread under ctx_mu_, read there without it.
  core::Context req_ctx_ = core::Context::background();  // guarded by ctx_mu_
  bool handler_running_ = false;
  bool watching_ = false;          // a wait for readability is pending
  bool awaiting_request_ = false;  // that wait is the one for the next request
  bool peer_readable_ = false;     // the wait ended while the handler ran
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  bool closed_ = false;
  bool linger_ = false;
  bool stream_close_ = false;                    // the streamed answer ends the connection
  bool stream_chunked_ = false;                  // its pieces go out as chunks
  std::string chunk_head_;                       // the size line of the piece in flight
  std::array<net::const_buffer, 3> piece_bufs_;  // size line, piece, line end
  std::array<char, 16384> scratch_;
};

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

namespace {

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
  {
    std::lock_guard lock(mu);
    sessions.emplace(session.get(), session);
  }
  doAccept();
  net::dispatch(session->executor(), [session] { session->start(); });
}

}  // namespace
}  // namespace http

namespace http {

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

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(h), opts)) {}

Server::~Server() { stop(); }

core::Status Server::listen(const std::string& addr) {
  Impl& s = *impl_;
  s.addr = addr;
  auto fail = [&](std::string_view op, const std::string& text) {
    return core::fail(core::ErrorKind::kUnavailable, "listen tcp " + addr + ": " + std::string(op) +
                                                         (op.empty() ? "" : ": ") + text);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return fail("", "missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(port_text)) > 65535) {
    return fail("", "unknown port");
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
    candidates.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    ErrorCode ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(s.ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) {
        return fail("", "lookup " + host + ": " + (ec ? errorText(ec) : "no such host"));
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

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
  for (auto& c : s.extra_iocs) {
    extra.emplace_back([c = c.get()] { c->run(); });
  }
  s.ioc.run();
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
    s.ioc.run();
    std::lock_guard lock(s.mu);
    if (s.serve_error) {
      core::logf("{}", s.serve_error->message());
    }
  });
  for (auto& c : s.extra_iocs) {
    s.threads.emplace_back([c = c.get()] { c->run(); });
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
