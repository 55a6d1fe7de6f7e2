// AWS credentials through the machine's Google identity: the metadata server's identity
// token is exchanged at STS for temporary credentials of a role, and the caller-identity
// query proves that the federation works.
#pragma once

#include "clients/google_auth.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

#include <string>

namespace clients {

// Temporary credentials. They live only in memory for the call that needs them; never log,
// store or answer them.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// What an AWS client is built from.
struct AwsConfig {
  std::string region;
  AwsCredentials credentials;
};

struct StsSettings {
  std::string role_arn{};  // AWS_ROLE_ARN; empty: "AWS_ROLE_ARN not set"
  std::string region{};    // AWS_REGION
  // Base URL of STS; empty means "https://sts.<region>.amazonaws.com". Set from
  // AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL (stsEndpointFromEnv).
  std::string endpoint{};
};

// The STS endpoint override of the usual AWS settings: AWS_ENDPOINT_URL_STS, then
// AWS_ENDPOINT_URL, both off when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true"; empty when
// none applies.
std::string stsEndpointFromEnv();

class StsClient {
 public:
  virtual ~StsClient() = default;
  // The ARN of the identity the assumed-role credentials stand for; empty when the answer
  // carries none.
  [[nodiscard]] virtual core::Result<std::string> awsCallerIdentity(const core::Context& ctx) = 0;
};

// Stateless apart from its settings: every call fetches a new identity token and assumes the
// role anew. Thread-safe.
class AwsSts : public StsClient {
 public:
  // id_tokens gives the identity token (GoogleAuth::gceIDToken); requests are signed with the
  // wall time of clock, which must outlive this.
  AwsSts(http::HttpClient& client, GoogleAuth& id_tokens, StsSettings settings,
         const core::Clock& clock);

  // AssumeRoleWithWebIdentity, unsigned, with the identity token issued for the role's ARN.
  // Errors: "AWS_ROLE_ARN not set" before any request; the identity token's error unchanged;
  // "assume-role-with-web-identity: <STS error>".
  [[nodiscard]] core::Result<AwsConfig> awsCreds(const core::Context& ctx);

  // GetCallerIdentity signed with the credentials of awsCreds. awsCreds' errors unchanged;
  // STS's error unchanged.
  core::Result<std::string> awsCallerIdentity(const core::Context& ctx) override;

 private:
  std::string endpoint() const;

  http::HttpClient& client_;
  GoogleAuth& id_tokens_;
  const StsSettings settings_;
  const core::Clock& clock_;
};

// The text of an STS error answer: "api error <Code>: <Message>" with "StatusCode: <n>" when
// the body is the XML error document, else "StatusCode: <n>, body: <body cut at 300 bytes>".
std::string stsErrorText(int status, const std::string& body);

}  // namespace clients
