// One connection of the server. Internal to the server.
#pragma once

#include "core/context.h"
#include "http/capped_body.h"
#include "http/request.h"
#include "http/server_core.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// One connection: reads requests one after another, hands each to the pool and writes the
// answer. Every member is touched only on the thread of the connection's io_context, except
// req_ctx_, which stop() also reads under ctx_mu_.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore* impl, tcp::socket socket, std::string peer)
      : impl_(impl), stream_(std::move(socket)), peer_(std::move(peer)) {}

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

  // The header limit of the first request runs from the moment of accepting.
  void start() { readHeader(); }

  // Cancels the context of the running request, if any; any thread.
  void cancelRequest();
  void closeNow();
  // Closes the connection when it waits for its next request with nothing read yet.
  void closeIfIdle();

 private:
  // Between requests of a kept-alive connection there is no time limit; the header limit
  // starts once the next request begins to arrive. One wait on the socket serves as the
  // watch for a disconnect while a handler runs (watchPeer) and then as the wait for the
  // next request, so a request costs one wait and no cancellation.
  void waitForRequest();
  void watchPeer();
  void onReadable(const ErrorCode& ec);
  void readHeader();
  void onHeader(const ErrorCode& ec);
  void readBody();
  void onReadError(const ErrorCode& ec);
  void dispatch();

  // While the handler runs, a readable socket means the client reset the connection (an
  // error), ended its input, or pipelined its next request. Watching stops in the last two
  // cases: the bytes or the end stay in the socket for the next read. The end of input is
  // not a disconnect: a client may half-close its side after its request and still read the
  // whole answer, so the request goes on.
  void onPeerReadable(const ErrorCode& ec);
  // The connection failed (reset): the request's context is cancelled and its answer is not
  // sent, since the handler may have built it from work that the cancellation cut short (a
  // lookup that ended early is not a missing record); the connection closes once the handler
  // returns. A client that closed without a reset is found by the first write that fails.
  void peerGone();
  void finish(Response w);

  // Whether the request being read is a HEAD request, as far as it has been read.
  bool readingHead();
  void writeFailure(int status, std::string text);

  // After answering a request it could not read, the server stops sending and drops what
  // the client still sends for a short while before closing. Closing with unread bytes
  // would reset the connection, and the client could lose the answer.
  void lingerClose();
  void drain();

  // Sets the status and the header fields of res from w; returns the status sent. close
  // becomes true when the handler asked for it or the server is stopping.
  template <class Message>
  int fillHeader(Message& res, Response& w, bool& close);
  void write(Response w, bool close);

  // The answer is out (or failed): close, or wait for the next request.
  void afterAnswer(const ErrorCode& ec, bool close);

  // A streamed answer. The handler's task drives it: it runs each step below on the
  // connection's thread through onIo() and waits for it, so at most one piece is in
  // flight and memory stays bounded by the piece the producer holds.
  using Done = std::function<void(const ErrorCode&)>;

  // Runs start(done) on the connection's thread and waits until done is called. Task side.
  template <class F>
  ErrorCode onIo(F start);

  // Writes the header of a streamed answer; sets *send_body when pieces are to follow
  // (not for HEAD or a status without a body).
  void beginStream(Response& w, bool* send_body, const Done& done);

  // Writes one piece; the caller keeps piece alive until done is called.
  void writePiece(std::string_view piece, const Done& done);

  // The producer returned: the last chunk ends a complete body; a failed one ends the
  // connection without it, so the client cannot take a cut body for a whole one.
  void endStream(bool complete, bool body_sent);

  // Task side: sends w as a streamed answer, then hands the connection back.
  void serveStream(const Request& req, Response& w);

  ServerCore* impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string peer_;
  std::mutex ctx_mu_;
  // Written on the connection's thread under ctx_mu_, read there without it.
  core::Context req_ctx_ = impl_->rt.background();  // guarded by ctx_mu_
  bool handler_running_ = false;
  bool watching_ = false;          // a wait for readability is pending
  bool awaiting_request_ = false;  // that wait is the one for the next request
  bool peer_readable_ = false;     // the wait ended while the handler ran
  bool peer_gone_ = false;         // the connection failed while the handler ran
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

}  // namespace http
