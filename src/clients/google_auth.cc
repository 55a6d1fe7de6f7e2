/*
 * Obtains Google access tokens and identity tokens. accessToken answers from a cache guarded by
 * mu_; on a miss it asks the machine's metadata server or, when a credentials file is set, trades
 * a JWT signed with that file's key at the token endpoint. Both sources pass the answer through
 * tokenAnswer and turn its life into the absolute expiry that the cache check compares. gceIDToken
 * stands apart: it asks the metadata server on each call and stores nothing.
 */
#include "clients/google_auth.h"

#include "core/env.h"
#include "core/json.h"
#include "http/url_escape.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <utility>

namespace clients {
namespace {

constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";
constexpr const char* kMetadataKey = "metadata";

std::string opensslError() {
  // OpenSSL queues errors per thread. The oldest is reported and the rest are cleared, so that a
  // later failure does not pick up leftovers.
  unsigned long e = ERR_get_error();
  if (e == 0) {
    return "unknown error";
  }
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  ERR_clear_error();
  return buf.data();
}

std::string str(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A life written as a string or a fraction counts as 0, which tokenAnswer refuses as an incomplete
// token.
int64_t integer(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The access token and its life from a token answer of either source.
core::Result<std::pair<std::string, int64_t>> tokenAnswer(std::string_view body,
                                                          std::string_view what) {
  auto doc = core::decodeFirstValue(body);
  if (!doc || !doc->is_object()) {
    return core::fail(core::ErrorKind::kUnavailable,
                      std::string(what) + ": answer is not a JSON object");
  }
  std::string token = str(*doc, "access_token");
  int64_t expires_in = integer(*doc, "expires_in");
  if (token.empty() || expires_in <= 0) {
    return core::fail(core::ErrorKind::kUnavailable,
                      std::string(what) + ": incomplete token received");
  }
  return std::pair(std::move(token), expires_in);
}

}  // namespace

std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // An upper bound of four characters per started group of three bytes: 4 bytes reserve 8
  // characters and use 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Plain char may be signed; without the cast a byte of 0x80 or more would spill ones into the
  // higher bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into sixes from the top: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and two give three, with zeros for the missing bits:
  // "M" becomes "TQ". JWTs leave out the "=" padding.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) {
      v |= at(i + 1) << 8;
    }
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(kAlphabet[(v >> 6) & 63]);
    }
  }
  return out;
}

core::Result<std::string> signJwtRS256(const std::string& header_json,
                                       const std::string& claims_json,
                                       const std::string& private_key_pem) {
  // The BIO reads the caller's string in place, so the string has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  if (!bio) {
    return core::fail(core::ErrorKind::kInternal, "private key: " + opensslError());
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    return core::fail(core::ErrorKind::kInvalidArgument, "private key: " + opensslError());
  }
  // An EC key could sign here as well, but the result would not be the RS256 signature that the
  // function promises.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return core::fail(core::ErrorKind::kInvalidArgument, "private key: not an RSA key");
  }
  // The signature covers exactly this text, dot included, so the same string has to go into the
  // token unchanged.
  const std::string input = base64Url(header_json) + "." + base64Url(claims_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // With a null buffer EVP_DigestSign just reports the largest signature size, 256 bytes for a
  // 2048-bit key. The second call writes the signature and sets len to the size used.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return core::fail(core::ErrorKind::kInternal, "sign: " + opensslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return core::fail(core::ErrorKind::kInternal, "sign: " + opensslError());
  }
  sig.resize(len);
  return input + "." + base64Url(sig);
}

GoogleAuth::GoogleAuth(http::HttpClient& client, GoogleAuthSettings settings,
                       const core::Clock& clock)
    : client_(client), settings_(std::move(settings)), clock_(clock) {}

core::Result<std::string> GoogleAuth::accessToken(const core::Context& ctx) {
  const std::string key =
      settings_.credentials_file.empty() ? kMetadataKey : settings_.credentials_file;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    // The margin keeps a token from running out during the caller's request: with 60 seconds, one
    // that expires at 10000 is last served at 9939.
    if (it != cache_.end() &&
        nowSeconds() + settings_.refresh_margin.count() < it->second.expires_at) {
      return it->second.value;
    }
  }
  // Fetched without the lock: a token request is an HTTP call.
  core::Result<Token> fresh =
      settings_.credentials_file.empty() ? metadataToken(ctx) : serviceAccountToken(ctx);
  if (!fresh) {
    return std::unexpected(fresh.error());
  }
  std::lock_guard lock(mu_);
  // Callers that missed together may each have fetched a token. The last one stored stays in the
  // cache, and the others still use their own. Failures are not stored, so the next call tries
  // again.
  cache_[key] = *fresh;
  return fresh->value;
}

core::Result<GoogleAuth::Token> GoogleAuth::metadataToken(const core::Context& ctx) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://" + settings_.metadata_host +
            "/computeMetadata/v1/instance/service-accounts/default/token";
  // The metadata server refuses requests without this header.
  req.headers = {{"Metadata-Flavor", "Google"}};
  req.timeout = settings_.metadata_timeout;
  req.body_limit = settings_.max_answer;
  // The metadata server is a link-local service of the machine itself: its tokens must
  // never pass through a proxy that http_proxy names.
  req.no_proxy = true;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status != 200) {
    return core::fail(core::ErrorKind::kUnavailable,
                      "metadata token: " + resp.status_text + ": " + resp.body);
  }
  // The answer gives a remaining life, so it is added to the current time: 3599 seconds received
  // at 1000 end at 4599.
  int64_t at = nowSeconds();
  ASSIGN_OR_RETURN(auto answer, tokenAnswer(resp.body, "metadata token"));
  return Token{std::move(answer.first), at + answer.second};
}

core::Result<GoogleAuth::Token> GoogleAuth::serviceAccountToken(const core::Context& ctx) {
  // Marks failures of the credentials file, its contents and the signing; errors of the HTTP
  // request go back without this prefix.
  auto wrap = [](const core::Error& e) {
    return std::unexpected(core::Error::wrap("google credentials", e));
  };
  // Read at each fetch, so a replaced file takes effect once the cached token is due for renewal.
  auto text = core::readFile(settings_.credentials_file);
  if (!text) {
    return wrap(text.error());
  }
  auto doc = core::decodeFirstValue(*text);
  if (!doc) {
    return wrap(doc.error());
  }
  if (!doc->is_object() || str(*doc, "type") != "service_account") {
    return wrap(core::Error(
        core::ErrorKind::kInvalidArgument,
        "unsupported credential type " + core::toJSON(doc->value("type", core::Json()))));
  }
  const std::string email = str(*doc, "client_email");
  const std::string pem = str(*doc, "private_key");
  if (email.empty() || pem.empty()) {
    return wrap(
        core::Error(core::ErrorKind::kInvalidArgument, "client_email or private_key missing"));
  }
  // One value serves as both request URL and aud claim, because the endpoint refuses an assertion
  // addressed to another audience.
  std::string token_uri = str(*doc, "token_uri");
  if (token_uri.empty()) {
    token_uri = kDefaultTokenURI;
  }
  core::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (std::string kid = str(*doc, "private_key_id"); !kid.empty()) {
    header["kid"] = kid;
  }
  // Backdated a little against clock skew, as the token endpoint checks iat and exp.
  const int64_t iat = nowSeconds() - 10;
  // The endpoint accepts at most an hour between iat and exp: at 10000 they are 9990 and 13590.
  // This bounds the assertion; the access token's life comes from expires_in.
  core::Json claims = {{"iss", email},
                       {"scope", settings_.scope},
                       {"aud", token_uri},
                       {"iat", iat},
                       {"exp", iat + 3600}};
  auto jwt = signJwtRS256(core::toJSON(header), core::toJSON(claims), pem);
  if (!jwt) {
    return wrap(jwt.error());
  }

  http::ClientRequest req;
  req.method = "POST";
  req.url = token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=" + http::formEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + http::formEscape(*jwt);
  req.timeout = settings_.token_timeout;
  req.body_limit = settings_.max_answer;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status != 200) {
    return core::fail(core::ErrorKind::kUnavailable,
                      "token endpoint: " + resp.status_text + ": " + resp.body);
  }
  // Taken anew instead of reusing iat, which is backdated and would shorten the cached life.
  int64_t at = nowSeconds();
  ASSIGN_OR_RETURN(auto answer, tokenAnswer(resp.body, "token endpoint"));
  return Token{std::move(answer.first), at + answer.second};
}

core::Result<std::string> GoogleAuth::gceIDToken(const core::Context& ctx,
                                                 const std::string& audience) {
  http::ClientRequest req;
  req.method = "GET";
  // Escaping keeps an audience that holds "&" a single parameter.
  req.url = "http://" + settings_.metadata_host +
            "/computeMetadata/v1/instance/service-accounts/default/identity?format=full&audience=" +
            http::formEscape(audience);
  req.headers = {{"Metadata-Flavor", "Google"}};
  req.timeout = settings_.metadata_timeout;
  req.body_limit = settings_.max_answer;
  // The metadata server is a link-local service of the machine itself: its tokens must
  // never pass through a proxy that http_proxy names.
  req.no_proxy = true;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status != 200) {
    return core::fail(core::ErrorKind::kUnavailable,
                      "metadata identity: " + resp.status_text + ": " + resp.body);
  }
  // The body is the token itself as plain text, not JSON, so it does not go through tokenAnswer.
  return std::move(resp.body);
}

}  // namespace clients
