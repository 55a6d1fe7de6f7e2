// The service's own view of an HTTP exchange: what handlers read and write. Handlers never
// see the server library's types.
#pragma once

#include "core/context.h"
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
  core::Context ctx = core::Context::background();

  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  std::string param(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // Replaces every value of the header.
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The first value of the header called name (matched without regard to case); empty when
// absent.
std::string firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name);

// Content-Type "application/json", status code, then v in the indented form with a final
// line break.
void writeJSON(Response& w, int code, const core::Json& v);
// writeJSON of {"error": message}.
void writeErr(Response& w, int code, std::string_view message);

}  // namespace http
