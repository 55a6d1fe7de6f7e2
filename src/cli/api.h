// The harness runner's HTTP API as the command-line client speaks it: one call at a time
// through the project's HTTP client, with the token a route needs read from its file.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"

#include <chrono>
#include <string>

namespace cli {

// Which token a call carries as "Authorization: Bearer <token>".
enum class Auth : uint8_t {
  kNone,
  kRuns,   // the experimenters' token: starting and aborting runs
  kHuman,  // the human operators' token: proposals
};

// Where the tokens come from: the same settings the service reads, unless one file is given
// for every call. Files are read at each call and never echoed.
struct TokenFiles {
  std::string override_file;  // --token-file; empty: the two below
  std::string runs_file;      // RUNS_TOKEN_FILE; empty: runs calls carry no token
  std::string human_file;     // HUMAN_TOKEN_FILE, default /run/secrets/harness-token
};

// An answer of the service: its status and body, and the body as JSON when it is JSON.
struct Reply {
  int status = 0;
  std::string body;
  core::Json json;  // null when the body is not JSON

  bool ok() const { return status >= 200 && status < 300; }
  // The service's "error" text, or the status line's code when there is none.
  std::string errorText() const;
};

class Api {
 public:
  // base_url without a trailing slash, e.g. "http://127.0.0.1:8080"; client must outlive
  // the Api.
  Api(http::HttpClient& client, std::string base_url, TokenFiles tokens);

  // Sends one request (body as JSON when not null). Errors: a token file that cannot be read
  // (kInvalidArgument), and the transport's errors (the service cannot be reached); any HTTP
  // status is a reply.
  [[nodiscard]] core::Result<Reply> call(const core::Context& ctx, const std::string& method,
                                         const std::string& path, Auth auth = Auth::kNone,
                                         const core::Json& body = nullptr) const;

  const std::string& baseURL() const { return base_url_; }

 private:
  http::HttpClient& client_;
  std::string base_url_;
  TokenFiles tokens_;
};

// One path segment escaped for a URL.
std::string segment(std::string_view s);

}  // namespace cli
