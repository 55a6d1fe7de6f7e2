// The service's own view of an HTTP exchange: what handlers read and write. Handlers never
// see the server library's types.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Largest request body a handler is given. A longer body is cut to this size and marked
// body_too_large; the router answers such requests 413 unless the route reads cut bodies
// itself.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct Request {
  // ctx is the request's context: the server makes it from its runtime's root, a test from
  // a runtime of its own.
  explicit Request(core::Context c) : ctx(std::move(c)) {}

  std::string method{};
  std::string target{};  // the request target as sent, path and query
  std::string path{};    // the path, percent-decoded, without the query
  std::string query{};   // the raw query, without '?'
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool body_too_large = false;
  std::string remote_addr{};                    // peer "host:port"
  std::map<std::string, std::string> params{};  // path parameters by name ({id}, {token})
  // Ends when the client disconnects or the server stops.
  core::Context ctx;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  std::string param(const std::string& name) const;
};

// Writes one piece of a streamed body; blocks until the piece has been handed to the socket,
// so a slow client slows the producer and memory stays bounded. Fails once the client is gone.
using BodyWriter = std::function<core::Status(std::string_view chunk)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When set, the server sends the status and headers, then calls stream(write) on the
  // handler's task and sends what it writes with chunked transfer encoding; body is ignored.
  // A HEAD request gets the headers only (stream is not called). An error returned by
  // stream, or an exception, ends the connection without the final chunk, so the client
  // sees a cut body rather than a complete one.
  std::function<core::Status(const BodyWriter& write)> stream{};

  // Replaces every value of the header.
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

// Takes the request as the server owns it, so that a router can fill in its path parameters
// without a copy; a route's handler may still take it as const Request&.
using Handler = std::function<void(Request&, Response&)>;

// The first value of the header called name (matched without regard to case); empty when
// absent.
std::string firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name);

// Content-Type "application/json", status code, then v in the indented form with a final
// line break.
void writeJSON(Response& w, int code, const core::Json& v);

// Runs a streamed answer's producer into w.body, for callers in the same process that want
// the whole answer at once; an answer that is not streamed stays as it is.
[[nodiscard]] core::Status collectStream(Response& w);
// writeJSON of {"error": message}.
void writeErr(Response& w, int code, std::string_view message);

// The realm of the challenges that 401 answers carry.
inline constexpr std::string_view kAuthRealm = "harness";

// Sets the WWW-Authenticate challenge of a 401 answer: Bearer, and Basic after it where the
// route also accepts Basic credentials.
void setAuthChallenge(Response& w, bool basic_too = false);

// The status an error's kind answers with: kInvalidArgument 400, kNotFound 404, kConflict
// 409, kGone 410, kUnauthorized 401, kUnavailable 503, kDeadlineExceeded 504, anything else
// 500.
int statusFor(const core::Error& e);

// writeErr of e's message with statusFor(e); a 401 also gets the Bearer challenge.
void writeError(Response& w, const core::Error& e);

}  // namespace http
