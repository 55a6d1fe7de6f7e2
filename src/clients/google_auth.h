// GoogleAuth: the machine's Google identity. Access tokens for the Compute Engine API from
// the default application credentials (a service-account key file named by
// GOOGLE_APPLICATION_CREDENTIALS, else the metadata server), and identity tokens from the
// metadata server.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace clients {

struct GoogleAuthSettings {
  // host[:port] of the metadata server, reached over plain HTTP.
  std::string metadata_host = "metadata.google.internal";
  // Path of a service-account key file; empty means the metadata server's token.
  std::string credentials_file{};
  // Scope asked for with a service-account key.
  std::string scope = "https://www.googleapis.com/auth/cloud-platform";
  // A cached access token is fetched anew once less than this is left of its life.
  std::chrono::seconds refresh_margin{std::chrono::minutes(4)};
  // Time limit of every metadata server request.
  std::chrono::milliseconds metadata_timeout{std::chrono::seconds(10)};
  // Time limit of a token request to a service account's token endpoint.
  std::chrono::milliseconds token_timeout{std::chrono::seconds(30)};
  // Largest token answer accepted; a longer one fails the request.
  size_t max_answer = 64 << 10;
};

// Thread-safe. Access tokens are cached per credential source (the key file's path, or the
// metadata server) until refresh_margin before they expire; two callers that find the cache
// stale may both fetch, and the later answer is kept.
class GoogleAuth {
 public:
  // Token expiry and the grants' issue times are read from the wall time of clock, which
  // must outlive this.
  GoogleAuth(http::HttpClient& client, GoogleAuthSettings settings, const core::Clock& clock);

  // A bearer token for the Compute Engine API. Errors: "google credentials: <cause>" for an
  // unreadable or unusable key file; "token endpoint: <status text>: <body>" when the key's
  // token endpoint refuses; "metadata token: <status text>: <body>" when the metadata server
  // does; transport and context errors unchanged.
  [[nodiscard]] core::Result<std::string> accessToken(const core::Context& ctx);

  // A signed identity token of the machine's default service account for audience, in the
  // metadata server's full format: the answer's body byte for byte. "metadata identity:
  // <status text>: <body>" for a status other than 200.
  [[nodiscard]] core::Result<std::string> gceIDToken(const core::Context& ctx,
                                                     const std::string& audience);

 private:
  struct Token {
    std::string value;
    int64_t expires_at = 0;  // seconds since the epoch
  };
  [[nodiscard]] core::Result<Token> metadataToken(const core::Context& ctx);
  [[nodiscard]] core::Result<Token> serviceAccountToken(const core::Context& ctx);
  // The clock's wall time in seconds since the epoch.
  int64_t nowSeconds() const { return core::unixSeconds(clock_.wallNow()); }

  http::HttpClient& client_;
  const GoogleAuthSettings settings_;
  const core::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Token> cache_;  // guarded by mu_; key: the credential source
};

// base64url without padding (RFC 4648, section 5).
std::string base64Url(std::string_view bytes);

// The signed JWT assertion of the service-account grant: RS256 over header and claims with
// the PEM private key. Errors name what failed ("private key: ...", "sign: ...").
core::Result<std::string> signJwtRS256(const std::string& header_json,
                                       const std::string& claims_json,
                                       const std::string& private_key_pem);

}  // namespace clients
