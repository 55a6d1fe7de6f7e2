/*
 * Drives the STS client against a fake metadata server and a fake STS, checking both the returned
 * values and the requests that reached each fake. A call takes an identity token from the metadata
 * side, trades it for temporary credentials, then signs the caller-identity query with them. The
 * fixture holds the fakes and the clock, and a test sets up refusals or canned replies before it
 * makes the call. A table test covers the choice of endpoint from environment variables.
 */
#include "clients/aws_sts.h"

#include "clients/sigv4.h"
#include "core/clock.h"
#include "fakes/fake_gce_metadata.h"
#include "fakes/fake_sts.h"
#include "http/client.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace clients {
namespace {

constexpr const char* kRole = "arn:aws:iam::123456789012:role/lab";

class AwsStsTest : public ::testing::Test {
 protected:
  // An empty role gives the unconfigured client that Failures starts with.
  AwsSts sts(std::string role = kRole) {
    return AwsSts(
        testrt::httpClient(), google_,
        {.role_arn = std::move(role), .region = "ap-northeast-1", .endpoint = fake_.url()}, clock_);
  }

  fakes::FakeGceMetadata meta_;
  fakes::FakeSts fake_;
  core::FakeClock clock_;
  // Must stay below meta_ and clock_: members are built in declaration order, and this initialiser
  // uses both.
  GoogleAuth google_{testrt::httpClient(), {.metadata_host = meta_.host()}, clock_};
};

TEST_F(AwsStsTest, CallerIdentityThroughTheWebIdentityExchange) {
  AwsSts client = sts();
  auto arn = client.awsCallerIdentity(testrt::background());
  ASSERT_TRUE(arn) << arn.error().message();
  EXPECT_EQ(*arn, "arn:aws:sts::123456789012:assumed-role/lab/harness-runner");

  // The identity token is issued for the role's ARN and reaches STS unchanged, final line
  // break included; the exchange itself is unsigned.
  ASSERT_EQ(meta_.server().requestCount(), 1u);
  auto reqs = fake_.server().requests();
  // An ASSERT, because the lines below index both entries: the exchange first, then the identity
  // query.
  ASSERT_EQ(reqs.size(), 2u);
  auto assume = fakes::FakeSts::formParams(reqs[0].body);
  EXPECT_EQ(assume["Action"], "AssumeRoleWithWebIdentity");
  EXPECT_EQ(assume["RoleArn"], kRole);
  EXPECT_EQ(assume["WebIdentityToken"], fakes::FakeGceMetadata::idTokenFor(kRole));
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[0].header("X-Amz-Security-Token"), "");
  // The caller-identity query is signed with the issued credentials (the fake checks the
  // signature) and carries the session token.
  EXPECT_EQ(reqs[1].body, "Action=GetCallerIdentity&Version=2011-06-15");
  // Only the front is compared, since the rest of the header depends on the signing time.
  EXPECT_TRUE(
      reqs[1]
          .header("Authorization")
          .starts_with(std::string("AWS4-HMAC-SHA256 Credential=") + fakes::FakeSts::kKeyId + "/"));
  EXPECT_EQ(reqs[1].header("X-Amz-Security-Token"), fakes::FakeSts::kToken);
  // Signed at the given clock's time, here a day ahead of the system's.
  clock_.advance(std::chrono::hours(24));
  // The identity query goes out last, so back() finds it whether or not the credentials were
  // fetched again.
  ASSERT_TRUE(client.awsCallerIdentity(testrt::background()));
  EXPECT_EQ(fake_.server().requests().back().header("X-Amz-Date"),
            amzDate(core::unixSeconds(clock_.wallNow())));

  // An empty ARN in the answer is a success with an empty string, not an error.
  fake_.setArn("");
  auto none = client.awsCallerIdentity(testrt::background());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
}

TEST_F(AwsStsTest, Failures) {
  auto unset = sts("").awsCallerIdentity(testrt::background());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "AWS_ROLE_ARN not set");
  // Counts cannot be negative, so a zero sum shows that neither server was contacted.
  EXPECT_EQ(meta_.server().requestCount() + fake_.server().requestCount(), 0u);

  meta_.identity_status = 500;
  auto no_token = sts().awsCallerIdentity(testrt::background());
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(),
            "metadata identity: 500 Internal Server Error: identity refused");
  EXPECT_EQ(fake_.server().requestCount(), 0u);
  // Restored so that the cases below get their token and fail at STS instead.
  meta_.identity_status = 200;

  fake_.refuseAssume(400, "InvalidIdentityToken", "Incorrect token audience");
  auto refused = sts().awsCreds(testrt::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "assume-role-with-web-identity: StatusCode: 400, RequestID: req-1, api error "
            "InvalidIdentityToken: Incorrect token audience");

  // With no AWS error to read in the body, the message falls back to the status and the raw text.
  fake_.server().reply("POST", "/", 502, "<html>bad gateway</html>", "text/html");
  auto gateway = sts().awsCreds(testrt::background());
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message(),
            "assume-role-with-web-identity: StatusCode: 502, body: <html>bad gateway</html>");

  // An answer far beyond what credentials take is cut off, not read whole.
  fake_.server().reply("POST", "/", 200, std::string(1 << 20, 'x'), "text/xml");
  // The body is 1048576 bytes, four times the limit, and the status is 200, so the size alone
  // makes the call fail.
  auto huge = sts().awsCreds(testrt::background());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("assume-role-with-web-identity: Post "))
      << huge.error().message();
  EXPECT_TRUE(huge.error().message().ends_with("answer body larger than 262144 bytes"))
      << huge.error().message();
}

TEST_F(AwsStsTest, CancelledContextEndsTheCall) {
  core::Context ctx = testrt::background().withCancel();
  ctx.cancel();
  auto arn = sts().awsCallerIdentity(ctx);
  ASSERT_FALSE(arn);
  EXPECT_TRUE(arn.error().is(core::ErrorKind::kCancelled)) << arn.error().message();
}

TEST(StsEndpoint, FollowsTheUsualAwsSettings) {
  struct Case {
    const char* name;
    const char* service_url;  // AWS_ENDPOINT_URL_STS; null: unset
    const char* global_url;   // AWS_ENDPOINT_URL
    const char* ignore;       // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
    const char* want;
  };
  constexpr Case kCases[] = {
      {.name = "none",
       .service_url = nullptr,
       .global_url = nullptr,
       .ignore = nullptr,
       .want = ""},
      {.name = "service",
       .service_url = "http://a",
       .global_url = "http://b",
       .ignore = nullptr,
       .want = "http://a"},
      {.name = "global",
       .service_url = nullptr,
       .global_url = "http://b",
       .ignore = nullptr,
       .want = "http://b"},
      {.name = "ignored",
       .service_url = "http://a",
       .global_url = "http://b",
       .ignore = "true",
       .want = ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Null removes the variable, so a row does not inherit a value from the row before it.
    auto set = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
    set("AWS_ENDPOINT_URL_STS", c.service_url);
    set("AWS_ENDPOINT_URL", c.global_url);
    set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", c.ignore);
    EXPECT_EQ(stsEndpointFromEnv(), c.want);
  }
  // The last row leaves all three variables set, and the environment is shared by the whole
  // process, so later tests would see them.
  unsetenv("AWS_ENDPOINT_URL_STS");
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
}

}  // namespace
}  // namespace clients
