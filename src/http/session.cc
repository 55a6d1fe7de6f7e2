#include "http/session.h"

#include "core/log.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "http/header_syntax.h"
#include "http/status_text.h"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <limits>
#include <span>

namespace http {
namespace {

// How long a connection that is closed after a failed read still drops incoming bytes.
constexpr std::chrono::milliseconds kLingerTime{500};
// How long one piece of a streamed answer, or a whole answer written at once, may wait for
// the client to take it.
constexpr std::chrono::seconds kStreamWriteLimit{60};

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

}  // namespace

// Throws only where the standard library would (a failing mutex), and then ending the process
// is the answer.
Session::~Session() {  // NOLINT(bugprone-exception-escape)
  std::lock_guard lock(impl_->mu);
  impl_->sessions.erase(this);
  if (impl_->accept_paused && impl_->sessions.size() < impl_->opts.max_connections &&
      !impl_->stopping) {
    impl_->accept_paused = false;
    ServerCore* core = impl_;
    net::post(core->ioc, [core] {
      if (!core->stopping) {
        core->doAccept();
      }
    });
  }
}

void Session::cancelRequest() {
  std::lock_guard lock(ctx_mu_);
  req_ctx_.cancel();
}

void Session::closeNow() {
  closed_ = true;
  ErrorCode ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void Session::closeIfIdle() {
  if (awaiting_request_ && !handler_running_ && buffer_.size() == 0 && !closed_) {
    closeNow();
  }
}

void Session::waitForRequest() {
  if (buffer_.size() > 0 || peer_readable_) {
    peer_readable_ = false;
    readHeader();
    return;
  }
  if (impl_->accept_paused) {
    closeNow();  // the server is at its connection cap: an idle connection gives way
    return;
  }
  awaiting_request_ = true;
  if (!watching_) {
    watchPeer();
  }
}

void Session::watchPeer() {
  watching_ = true;
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this()](const ErrorCode& ec) { self->onReadable(ec); });
}

void Session::onReadable(const ErrorCode& ec) {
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

void Session::readHeader() {
  if (closed_ || impl_->stopping) {
    closeNow();
    return;
  }
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  buffer_.max_size(std::numeric_limits<std::size_t>::max());  // the header limit applies
  parser_->body_limit(boost::none);                           // CappedBody bounds what is kept
  stream_.expires_after(impl_->opts.read_header_timeout);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const ErrorCode& ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(const ErrorCode& ec) {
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
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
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

void Session::readBody() {
  buffer_.max_size(std::max(kMaxBodyFramingBytes, buffer_.size()));
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](const ErrorCode& ec, size_t) {
                      if (ec) {
                        self->onReadError(ec);
                        return;
                      }
                      self->dispatch();
                    });
}

void Session::onReadError(const ErrorCode& ec) {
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

void Session::dispatch() {
  auto& msg = parser_->get();
  Request req(impl_->rt.background());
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
  // A child of the runtime's root costs no registration with a parent; stop() cancels the
  // running requests through the session list instead.
  req.ctx = impl_->rt.background().withCancel();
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
  impl_->rt.pool().submit([self = shared_from_this(), req = std::move(req)]() mutable {
    Response w;
    bool failed = false;
    try {
      self->impl_->handler(req, w);
    } catch (const std::exception& e) {
      core::logf("http: handler for {} {} failed: {}", req.method, core::quote(req.path), e.what());
      failed = true;
    } catch (...) {
      core::logf("http: handler for {} {} failed", req.method, core::quote(req.path));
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
    net::post(ex,
              [self = std::move(self), w = std::move(w)]() mutable { self->finish(std::move(w)); });
    core->taskDone();
  });
}

void Session::onPeerReadable(const ErrorCode& ec) {
  if (ec == net::error::operation_aborted) {
    return;  // the connection was closed
  }
  if (ec) {
    peerGone();
    return;
  }
  char c;
  ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    // The end of the client's input: it may still read (a half-closed connection), so the
    // request goes on and its answer is written; the next read finds the end and closes.
    // Only a write that fails tells that nobody reads.
    peer_readable_ = true;
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    peerGone();
  } else if (n > 0) {
    peer_readable_ = true;
  } else {
    watchPeer();
  }
}

void Session::peerGone() {
  req_ctx_.cancel();
  peer_gone_ = true;
  peer_readable_ = true;  // not watched again: the socket stays readable
}

void Session::finish(Response w) {
  handler_running_ = false;
  req_ctx_.cancel();  // the request is over; release what hangs on its context
  if (closed_ || impl_->stopping || peer_gone_) {
    // A stopping server drops the answers of handlers it cancelled, and so does a connection
    // whose client went away.
    closeNow();
    return;
  }
  write(std::move(w), !keep_alive_);
}

bool Session::readingHead() {
  // The parser sets the method once the whole header is in, even when a field fails; before
  // that the request line is still at the start of the buffer. Once it is set, the header has
  // left the buffer, which may hold the next request already: a method the parser does not
  // know is only in its text.
  if (parser_ && !parser_->get().method_string().empty()) {
    return parser_->get().method_string() == "HEAD";
  }
  auto data = buffer_.cdata();
  std::string_view start(static_cast<const char*>(data.data()), std::min<size_t>(data.size(), 5));
  return start == "HEAD ";
}

void Session::writeFailure(int status, std::string text) {
  Response w;
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = std::move(text);
  head_ = readingHead();  // a rejected HEAD request gets no body either
  version_ = 11;
  linger_ = true;
  write(std::move(w), true);
}

void Session::lingerClose() {
  ErrorCode ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.async_read_some(net::buffer(scratch_),
                          [self = shared_from_this()](const ErrorCode& ec, size_t) {
                            if (ec || self->closed_) {
                              self->closeNow();
                              return;
                            }
                            self->drain();
                          });
}

template <class Message>
int Session::fillHeader(Message& res, Response& w, bool& close) {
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

void Session::write(Response w, bool close) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  int status = fillHeader(*res, w, close);
  if (bodyAllowed(status)) {
    // A HEAD answer announces the length of the body a GET would get, and sends none.
    res->content_length(w.body.size());
    if (!head_) {
      res->body() = std::move(w.body);
    }
  }
  // A client that does not take its answer in time loses the connection, and the answer's
  // memory goes with it.
  stream_.expires_after(kStreamWriteLimit);
  bhttp::async_write(stream_, *res,
                     [self = shared_from_this(), res, close](const ErrorCode& ec, size_t) {
                       self->stream_.expires_never();
                       if (!ec && self->linger_) {
                         self->lingerClose();
                         return;
                       }
                       self->afterAnswer(ec, close);
                     });
}

void Session::afterAnswer(const ErrorCode& ec, bool close) {
  if (ec || close) {
    closeNow();
    return;
  }
  waitForRequest();
}

template <class F>
ErrorCode Session::onIo(F start) {
  std::promise<ErrorCode> result;
  auto got = result.get_future();
  net::post(stream_.get_executor(), [&start, &result, self = shared_from_this()] {
    start([&result](const ErrorCode& ec) { result.set_value(ec); });
  });
  return got.get();
}

void Session::beginStream(Response& w, bool* send_body, const Done& done) {
  if (closed_ || impl_->stopping || peer_gone_) {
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

void Session::writePiece(std::string_view piece, const Done& done) {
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

void Session::endStream(bool complete, bool body_sent) {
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

void Session::serveStream(const Request& req, Response& w) {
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

}  // namespace http
