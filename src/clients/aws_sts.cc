/*
 * Exchanges a Google identity token at AWS STS for temporary credentials of a role, and asks STS
 * which identity they stand for. awsCreds posts the token as a form and reads the credentials from
 * the XML answer; awsCallerIdentity calls it first and signs a second request with what it
 * returns. Both use the same endpoint, time limit and size limit, and both turn an answer other
 * than 200 into an error through stsErrorText.
 */
#include "clients/aws_sts.h"

#include "clients/sigv4.h"
#include "core/env.h"
#include "core/text.h"
#include "http/url_escape.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstring>
#include <utility>

namespace clients {
namespace {

// Put into the form body without escaping, so it must keep to characters that need none.
constexpr const char* kSessionName = "harness-runner";
constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=utf-8";
// Limit of each STS request, on top of the caller's context.
constexpr std::chrono::seconds kStsTimeout{30};
// Largest STS answer accepted: credentials and an identity are a few KiB.
constexpr size_t kMaxStsAnswer = 256 << 10;

// The first element with this local name (namespace prefix ignored), depth first.
pugi::xml_node findLocal(const pugi::xml_node& root, const char* name) {
  return root.find_node([name](const pugi::xml_node& n) {
    // Only the part after the last colon is compared, so "sts:Code" matches "Code". The type check
    // keeps nodes that are not elements from matching.
    const char* full = n.name();
    const char* colon = std::strrchr(full, ':');
    return n.type() == pugi::node_element && std::strcmp(colon ? colon + 1 : full, name) == 0;
  });
}

// A missing element and an empty one both give an empty string. A null root is fine too, since
// pugixml finds nothing under it.
std::string textOf(const pugi::xml_node& root, const char* name) {
  pugi::xml_node n = findLocal(root, name);
  return n ? std::string(n.child_value()) : std::string();
}

// The host (and port) of an http(s) URL, as the Host header carries it.
std::string hostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // The port stays in: for a host part "h:81" followed by "/a?b" the result is "h:81".
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The path of an http(s) URL, "/" when it has none.
std::string pathOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t p = url.find('/', start);
  if (p == std::string::npos) {
    return "/";
  }
  // The query and fragment are cut off: "/a/b?x=1" gives "/a/b".
  size_t q = url.find_first_of("?#", p);
  return url.substr(p, q == std::string::npos ? std::string::npos : q - p);
}

}  // namespace

std::string stsEndpointFromEnv() {
  if (core::equalFold(core::env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", ""), "true")) {
    return "";
  }
  // The general endpoint is the fallback for the STS one, so the specific setting wins when both
  // are set.
  return core::env("AWS_ENDPOINT_URL_STS", core::env("AWS_ENDPOINT_URL", ""));
}

std::string stsErrorText(int status, const std::string& body) {
  pugi::xml_document doc;
  if (doc.load_string(body.c_str())) {
    std::string code = textOf(doc, "Code");
    // A body that parses but has no Code, such as an HTML page from a proxy, falls through to the
    // plain text below.
    if (!code.empty()) {
      std::string text = "StatusCode: " + std::to_string(status);
      if (std::string id = textOf(doc, "RequestId"); !id.empty()) {
        text += ", RequestID: " + id;
      }
      return text + ", api error " + code + ": " + textOf(doc, "Message");
    }
  }
  return "StatusCode: " + std::to_string(status) + ", body: " + core::truncate(body, 300);
}

AwsSts::AwsSts(http::HttpClient& client, GoogleAuth& id_tokens, StsSettings settings,
               const core::Clock& clock)
    : client_(client), id_tokens_(id_tokens), settings_(std::move(settings)), clock_(clock) {}

std::string AwsSts::endpoint() const {
  std::string e = settings_.endpoint.empty() ? "https://sts." + settings_.region + ".amazonaws.com"
                                             : settings_.endpoint;
  // Callers append one "/" themselves, so slashes at the end of an override are removed first;
  // otherwise the path sent and signed would have too many.
  while (e.ends_with('/')) {
    e.pop_back();
  }
  return e;
}

core::Result<AwsConfig> AwsSts::awsCreds(const core::Context& ctx) {
  if (settings_.role_arn.empty()) {
    return core::fail(core::ErrorKind::kInvalidArgument, "AWS_ROLE_ARN not set");
  }
  // The token is requested for the role's ARN. An error here returns as it is, without the prefix
  // that fail adds to those below.
  ASSIGN_OR_RETURN(std::string token, id_tokens_.gceIDToken(ctx, settings_.role_arn));

  using http::formEscape;
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint() + "/";
  req.headers = {{"Content-Type", kFormType}};
  // The ARN contains ":" and "/", so it is form-escaped like the token. No signature is needed,
  // since the token itself proves the identity; the credentials are asked for 3600 seconds, one
  // hour.
  req.body = "Action=AssumeRoleWithWebIdentity&DurationSeconds=3600&RoleArn=" +
             formEscape(settings_.role_arn) + "&RoleSessionName=" + kSessionName +
             "&Version=2011-06-15&WebIdentityToken=" + formEscape(token);
  req.timeout = kStsTimeout;
  req.body_limit = kMaxStsAnswer;
  auto fail = [](core::Error e) {
    return std::unexpected(core::Error::wrap("assume-role-with-web-identity", std::move(e)));
  };
  auto resp = client_.send(ctx, req);
  if (!resp) {
    return fail(resp.error());
  }
  if (resp->status != 200) {
    return fail(core::Error(core::ErrorKind::kUnavailable, stsErrorText(resp->status, resp->body)));
  }
  pugi::xml_document doc;
  if (!doc.load_string(resp->body.c_str())) {
    return fail(core::Error(core::ErrorKind::kUnavailable, "answer is not XML"));
  }
  pugi::xml_node creds = findLocal(doc, "Credentials");
  AwsConfig cfg{.region = settings_.region,
                .credentials = {.access_key_id = textOf(creds, "AccessKeyId"),
                                .secret_access_key = textOf(creds, "SecretAccessKey"),
                                .session_token = textOf(creds, "SessionToken")}};
  // Reading from a missing Credentials element gave empty strings above, so the check can come
  // last. An empty session token is accepted here.
  if (!creds || cfg.credentials.access_key_id.empty() ||
      cfg.credentials.secret_access_key.empty()) {
    return fail(core::Error(core::ErrorKind::kUnavailable, "answer holds no credentials"));
  }
  return cfg;
}

core::Result<std::string> AwsSts::awsCallerIdentity(const core::Context& ctx) {
  ASSIGN_OR_RETURN(AwsConfig cfg, awsCreds(ctx));
  const std::string url = endpoint() + "/";
  // The same string goes into the X-Amz-Date header and the signing input; taking the time twice
  // could make them differ and the signature fail.
  const std::string date = amzDate(core::unixSeconds(clock_.wallNow()));
  SigV4Request sreq{
      .method = "POST",
      .path = pathOf(url),
      .headers = {{"Content-Type", kFormType}, {"Host", hostOf(url)}, {"X-Amz-Date", date}},
      .body = "Action=GetCallerIdentity&Version=2011-06-15"};
  if (!cfg.credentials.session_token.empty()) {
    // Added before signing so that the signature covers it.
    sreq.headers.emplace_back("X-Amz-Security-Token", cfg.credentials.session_token);
  }
  SigV4Signature sig = signV4(sreq, {.access_key_id = cfg.credentials.access_key_id,
                                     .secret_access_key = cfg.credentials.secret_access_key,
                                     .region = cfg.region,
                                     .service = "sts",
                                     .amz_date = date});
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  // Headers and body must go out exactly as they were signed, or STS rejects the request.
  // Authorization comes last because it holds the signature itself.
  req.headers = sreq.headers;
  req.headers.emplace_back("Authorization", sig.authorization);
  req.body = sreq.body;
  req.timeout = kStsTimeout;
  req.body_limit = kMaxStsAnswer;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status != 200) {
    return core::fail(core::ErrorKind::kUnavailable, stsErrorText(resp.status, resp.body));
  }
  pugi::xml_document doc;
  if (!doc.load_string(resp.body.c_str())) {
    return core::fail(core::ErrorKind::kUnavailable, "caller identity: answer is not XML");
  }
  // The search is limited to the result element. An answer without an Arn is a success with an
  // empty string, not an error.
  return textOf(findLocal(doc, "GetCallerIdentityResult"), "Arn");
}

}  // namespace clients
