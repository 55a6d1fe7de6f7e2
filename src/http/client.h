// Outgoing HTTP: the client interface the subsystems use, and its libcurl implementation.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Overall limit for connection, headers and body together; zero means none beyond the
  // context's deadline.
  std::chrono::milliseconds timeout{0};
  // PEM bytes of the CA that signs the server's certificate, instead of the system's store.
  std::optional<std::string> ca_pem{};
  // Largest body kept; bytes beyond it are read and dropped. Zero keeps everything.
  size_t max_body = 0;
  // Largest body accepted: a longer answer fails (kInternal) as soon as the excess arrives,
  // so memory stays bounded. Zero means no limit.
  size_t body_limit = 0;
  // Sent straight to the server even when http_proxy and the like name a proxy.
  bool no_proxy = false;
  // The exchange ends once the final answer's headers are in: the body is not read and the
  // connection is closed. The response's body stays empty.
  bool headers_only = false;
};

struct ClientResponse {
  int status = 0;
  std::string status_text{};  // code, blank, reason phrase: "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole answer. Transport failures, a time-out and the
  // end of ctx are errors (kind kDeadlineExceeded or kCancelled for the last two); any HTTP
  // status is a successful exchange.
  [[nodiscard]] virtual core::Result<ClientResponse> send(const core::Context& ctx,
                                                          const ClientRequest& req) = 0;
};

// A libcurl client; its connection cache is shared by every caller of this client. The
// application owns one; it must outlive every request sent through it.
std::unique_ptr<HttpClient> newHttpClient();

}  // namespace http
