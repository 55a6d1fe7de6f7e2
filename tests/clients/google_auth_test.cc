/*
 * Drives GoogleAuth through the test HTTP client against in-process fakes and checks the tokens it
 * returns, the ones it caches and the requests it sends. The fixture owns a fake metadata server
 * and a fake clock; a test builds its GoogleAuth on them, with the metadata host alone or with a
 * key file as well. Expiry is reached by advancing the clock, so no test sleeps for it. The signed
 * grant is checked by taking the captured JWT apart and verifying it with the key that was written
 * to the file.
 */
#include "clients/google_auth.h"

#include "core/json.h"
#include "fakes/fake_gce_metadata.h"
#include "fakes/fake_proxy.h"
#include "fakes/fake_sts.h"
#include "http/client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace clients {
namespace {

// Turns the URL alphabet back into the standard one, restores the padding and hands the result to
// OpenSSL's block decoder. Expects well-formed base64url, as found in the parts of a JWT.
std::string base64UrlDecode(std::string s) {
  for (char& c : s) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // JWT parts carry no padding, while EVP_DecodeBlock takes whole groups of four characters.
  while (s.size() % 4 != 0) {
    s.push_back('=');
  }
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QQ" becomes "QQ==",
  // which decodes to 3 bytes, and dropping 2 leaves "A".
  out.resize(static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

// A fresh RSA key: the private half as PKCS#8 PEM, and the key itself for verifying.
struct TestKey {
  // Generated with the object, so pem() and verify() match only when called on the same TestKey.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  // Written without a cipher or passphrase, so the PEM can be loaded as it stands.
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer; the string below copies the bytes before the
    // BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  // The signature covers the encoded header and payload with the dot between them, so the text is
  // split at the last dot and the input is left undecoded.
  bool verify(const std::string& jwt) const {
    size_t dot = jwt.rfind('.');
    std::string input = jwt.substr(0, dot);
    std::string sig = base64UrlDecode(jwt.substr(dot + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Both calls report success as 1 and may return 0 or a negative value on failure, hence the
    // comparison with 1.
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                            input.size()) == 1;
  }
};

class GoogleAuthTest : public ::testing::Test {
 protected:
  // Sets no credentials file, which leaves the metadata server as the token source. Advancing
  // clock_ later still affects the returned object.
  GoogleAuth metadataAuth() {
    return GoogleAuth(testrt::httpClient(), {.metadata_host = meta_.host()}, clock_);
  }
  // The process id keeps test processes running side by side apart. A second call in one test
  // overwrites the first file. The temporary stream closes at the end of its statement, so the
  // contents are on disk before the path is returned.
  std::string writeKeyFile(const std::string& contents) {
    path_ = ::testing::TempDir() + "/sa-key-" + std::to_string(::getpid()) + ".json";
    std::ofstream(path_) << contents;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) {
      std::remove(path_.c_str());
    }
  }

  fakes::FakeGceMetadata meta_;
  core::FakeClock clock_;
  std::string path_;
};

TEST_F(GoogleAuthTest, MetadataTokenIsCachedUntilShortlyBeforeExpiry) {
  GoogleAuth auth = metadataAuth();
  auto t1 = auth.accessToken(testrt::background());
  ASSERT_TRUE(t1) << t1.error().message();
  EXPECT_EQ(*t1, "meta-token-1");
  auto reqs = meta_.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Metadata-Flavor"), "Google");

  // 3358 seconds pass, which leaves 241 of the 3599; the next step leaves 239. The two calls thus
  // fall on either side of the 240 second limit.
  clock_.advance(std::chrono::seconds(3599 - 241));  // more than four minutes left: cached
  EXPECT_EQ(*auth.accessToken(testrt::background()), "meta-token-1");
  clock_.advance(std::chrono::seconds(2));  // less than four minutes left: a new one
  EXPECT_EQ(*auth.accessToken(testrt::background()), "meta-token-2");
  EXPECT_EQ(meta_.token_requests.load(), 2);

  // The cached token has run out by now, so a request must go out, and its refusal has to surface
  // instead of the old token.
  meta_.token_status = 404;
  clock_.advance(std::chrono::seconds(3600));
  auto refused = auth.accessToken(testrt::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "metadata token: 404 Not Found: no service account");
}

TEST_F(GoogleAuthTest, ServiceAccountKeySignsAGrantAtItsTokenEndpoint) {
  TestKey key;
  fakes::FakeHttpServer token_server;
  // Filled in by the handler before it answers, so it can be read once accessToken has returned.
  std::string assertion;
  token_server.on("POST", "/token", [&](const httplib::Request& req, httplib::Response& res) {
    auto p = fakes::FakeSts::formParams(req.body);
    assertion = p["assertion"];
    // A wrong grant type is answered with 400, which makes the token assertion below fail.
    if (p["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      res.status = 400;
      res.set_content(R"({"error":"unsupported_grant_type"})", "application/json");
      return;
    }
    res.set_content(R"({"access_token":"sa-token","expires_in":3599,"token_type":"Bearer"})",
                    "application/json");
  });
  core::Json file = {{"type", "service_account"},
                     {"client_email", "runner@demo-proj.iam.gserviceaccount.com"},
                     {"private_key_id", "kid-1"},
                     {"private_key", key.pem()},
                     {"token_uri", token_server.baseURL() + "/token"}};
  // Must happen before the token is requested: an iat taken from the system clock would then miss
  // the check at the end by about 86400 seconds.
  clock_.advance(std::chrono::hours(24));
  GoogleAuth auth(testrt::httpClient(),
                  {.metadata_host = meta_.host(), .credentials_file = writeKeyFile(file.dump())},
                  clock_);
  auto token = auth.accessToken(testrt::background());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "sa-token");
  EXPECT_EQ(*auth.accessToken(testrt::background()), "sa-token");
  EXPECT_EQ(token_server.requestCount(), 1u) << "the second call uses the cached token";
  // The metadata host is configured too, so zero requests there show that the key file takes
  // precedence.
  EXPECT_EQ(meta_.token_requests.load(), 0);
  EXPECT_EQ(token_server.requests()[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // Fatal on failure, because the slicing below relies on exactly three parts.
  ASSERT_EQ(std::count(assertion.begin(), assertion.end(), '.'), 2);
  EXPECT_TRUE(key.verify(assertion));
  auto header = core::Json::parse(base64UrlDecode(assertion.substr(0, assertion.find('.'))));
  EXPECT_EQ(header, core::Json::parse(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})"));
  // For "hh.ppp.s" the first dot is at 2, so a is 3; the last dot is at 6, and the length 6 - 3
  // yields "ppp".
  size_t a = assertion.find('.') + 1;
  auto claims = core::Json::parse(base64UrlDecode(assertion.substr(a, assertion.rfind('.') - a)));
  EXPECT_EQ(claims["iss"], "runner@demo-proj.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], token_server.baseURL() + "/token");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  // Issued ten seconds back on the given clock, which stands a day ahead of the system's.
  EXPECT_EQ(claims["iat"].get<int64_t>(), core::unixSeconds(clock_.wallNow()) - 10);
}

// A bad key file must surface as an error from accessToken, with no metadata token in its place.
// Only prefixes are compared, since the rest can come from the system, the JSON parser or OpenSSL.
TEST_F(GoogleAuthTest, UnusableKeyFiles) {
  struct Case {
    const char* name;
    std::string contents;  // empty: no file
    const char* want_prefix;
  };
  const Case kCases[] = {
      {.name = "missing file", .contents = "", .want_prefix = "google credentials: open "},
      {.name = "user credentials",
       .contents = R"({"type":"authorized_user","refresh_token":"x"})",
       .want_prefix = "google credentials: unsupported credential type \"authorized_user\""},
      {.name = "not JSON", .contents = "{", .want_prefix = "google credentials: "},
      {.name = "bad key",
       .contents = R"({"type":"service_account","client_email":"a@b","private_key":"nope"})",
       .want_prefix = "google credentials: private key: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so GoogleAuth is built anew after the contents have been replaced.
    std::string file =
        c.contents.empty() ? ::testing::TempDir() + "/no-such-key.json" : writeKeyFile(c.contents);
    GoogleAuth auth(testrt::httpClient(), {.metadata_host = meta_.host(), .credentials_file = file},
                    clock_);
    auto token = auth.accessToken(testrt::background());
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().message().starts_with(c.want_prefix)) << token.error().message();
  }
  EXPECT_EQ(meta_.server().requestCount(), 0u) << "a set key file never falls back";
}

TEST_F(GoogleAuthTest, IdentityTokenForAnAudienceWithColonsAndSlashes) {
  GoogleAuth auth = metadataAuth();
  const std::string audience = "arn:aws:iam::123456789012:role/lab runner";
  auto token = auth.gceIDToken(testrt::background(), audience);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, fakes::FakeGceMetadata::idTokenFor(audience)) << "passed on byte for byte";
  auto reqs = meta_.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/computeMetadata/v1/instance/service-accounts/default/identity");
  EXPECT_EQ(reqs[0].query,
            "format=full&audience=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Flab+runner");
  EXPECT_EQ(reqs[0].header("Metadata-Flavor"), "Google");

  // The same audience was answered a moment ago; getting the refusal now shows that identity
  // tokens are fetched afresh on a repeated call.
  meta_.identity_status = 404;
  auto refused = auth.gceIDToken(testrt::background(), audience);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "metadata identity: 404 Not Found: identity refused");
}

TEST_F(GoogleAuthTest, MetadataRequestsNeverGoThroughTheEnvironmentsProxy) {
  fakes::FakeProxy proxy;
  // Declared after the proxy and so destroyed first: the environment stops naming the proxy before
  // the proxy goes away.
  fakes::ScopedHttpProxy env(proxy.url());
  GoogleAuth auth = metadataAuth();
  auto token = auth.accessToken(testrt::background());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "meta-token-1");
  auto id = auth.gceIDToken(testrt::background(), "arn:aws:iam::1:role/r");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(meta_.server().requestCount(), 2u);
  EXPECT_EQ(proxy.server().requestCount(), 0u) << "tokens must not pass through a proxy";
}

TEST_F(GoogleAuthTest, OversizedTokenAnswersFail) {
  // Read from the default settings, so the test follows a changed limit; one byte more is the
  // smallest body that must fail.
  const size_t cap = GoogleAuthSettings{}.max_answer;
  const std::string huge = std::string(cap + 1, 'x');
  for (const char* endpoint : {"/computeMetadata/v1/instance/service-accounts/default/token",
                               "/computeMetadata/v1/instance/service-accounts/default/identity"}) {
    meta_.server().reply("GET", endpoint, 200, huge, "text/plain");
  }
  GoogleAuth auth = metadataAuth();
  const std::string tail = "answer body larger than " + std::to_string(cap) + " bytes";
  auto token = auth.accessToken(testrt::background());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().ends_with(tail)) << token.error().message();
  auto id = auth.gceIDToken(testrt::background(), "aud");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().ends_with(tail)) << id.error().message();
}

TEST_F(GoogleAuthTest, EndedContextEndsTheRequest) {
  GoogleAuth auth = metadataAuth();
  core::Context ctx = testrt::background().withCancel();
  // Cancelled before either call. The auth object is new, so accessToken has no cached token to
  // answer with.
  ctx.cancel();
  auto id = auth.gceIDToken(ctx, "aud");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(core::ErrorKind::kCancelled));
  EXPECT_TRUE(id.error().message().ends_with("context canceled")) << id.error().message();
  auto token = auth.accessToken(ctx);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is(core::ErrorKind::kCancelled));
}

}  // namespace
}  // namespace clients
