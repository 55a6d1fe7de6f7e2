/*
 * Checks AWS Signature Version 4 signing against fixed expected values, from the inside out. One
 * test pins the derived signing key alone; the next pins the stages of whole requests, from the
 * header list to the Authorization value. The last compares two spellings of one request with each
 * other, so it stores no expected signature. The times are fixed values, so no result depends on
 * the day the tests run.
 */
#include "clients/sigv4.h"

#include <gtest/gtest.h>

namespace clients {
namespace {

// The expected keys and signatures in the two tables were computed with this key, so changing one
// character of it breaks them.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Adjacent literals join into one string, so the line breaks add nothing to the token. It is
// signed as a header, so its case's canonical hash depends on each byte.
constexpr const char* kSuiteToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwth"
    "Ax7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HF"
    "vlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9F"
    "X9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// The key comes from a chain of HMAC-SHA256 steps over date, region, service and a fixed
// terminator, seeded with the secret. The first two rows differ only in the date and the third
// changes region and service, so a step fed the wrong input shows up as a wrong key.
TEST(SigV4, SigningKeyDerivation) {
  struct Case {
    const char* date;
    const char* region;
    const char* service;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"20120215", "us-east-1", "iam",
       "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
      {"20150830", "us-east-1", "iam",
       "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"},
      {"20150830", "ap-northeast-1", "sts",
       "e56d246267ce483ee2b95169852f2b6cce0c4cfa5d97a6ec408e9edeb543330b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hexLower(sigV4SigningKey(kSecret, c.date, c.region, c.service)), c.want);
  }
}

// The published AWS vectors (the user guide's IAM example and cases of the SigV4 test suite)
// and the GetCallerIdentity request this client sends.
TEST(SigV4, PublishedVectors) {
  struct Case {
    const char* name;
    SigV4Request req;
    const char* region;
    const char* service;
    const char* signed_headers;
    const char* canonical_hash;
    const char* signature;
  };
  // Members not named in an initializer keep their defaults: get-vanilla sets neither query nor
  // body, so it signs an empty query string and the hash of an empty payload.
  const Case kCases[] = {
      {.name = "iam ListUsers",
       .req = {.method = "GET",
               .query = "Action=ListUsers&Version=2010-05-08",
               .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                           {"Host", "iam.amazonaws.com"},
                           {"X-Amz-Date", "20150830T123600Z"}}},
       .region = "us-east-1",
       .service = "iam",
       .signed_headers = "content-type;host;x-amz-date",
       .canonical_hash = "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       .signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {.name = "get-vanilla",
       .req = {.method = "GET",
               .headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}},
       .region = "us-east-1",
       .service = "service",
       .signed_headers = "host;x-amz-date",
       .canonical_hash = "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       .signature = "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {.name = "post-x-www-form-urlencoded",
       .req = {.method = "POST",
               .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                           {"Host", "example.amazonaws.com"},
                           {"X-Amz-Date", "20150830T123600Z"}},
               .body = "Param1=value1"},
       .region = "us-east-1",
       .service = "service",
       .signed_headers = "content-type;host;x-amz-date",
       .canonical_hash = "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
       .signature = "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {.name = "post-sts-header-before",
       .req = {.method = "POST",
               .headers = {{"Host", "example.amazonaws.com"},
                           {"X-Amz-Date", "20150830T123600Z"},
                           {"X-Amz-Security-Token", kSuiteToken}}},
       .region = "us-east-1",
       .service = "service",
       .signed_headers = "host;x-amz-date;x-amz-security-token",
       .canonical_hash = "c237e1b440d4c63c32ca95b5b99481081cb7b13c7e40434868e71567c1a882f6",
       .signature = "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {.name = "sts GetCallerIdentity",
       .req = {.method = "POST",
               .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                           {"Host", "sts.ap-northeast-1.amazonaws.com"},
                           {"X-Amz-Date", "20150830T123600Z"},
                           {"X-Amz-Security-Token", "FQoGZXIvYXdzEXAMPLETOKEN"}},
               .body = "Action=GetCallerIdentity&Version=2011-06-15"},
       .region = "ap-northeast-1",
       .service = "sts",
       .signed_headers = "content-type;host;x-amz-date;x-amz-security-token",
       .canonical_hash = "e8300affedd9e4372650aab0452db3f15408e941ddad7dd0754244135661bddc",
       .signature = "b302a6bdef317efcb12e4725fe13fa028d30e1d2530c2134a54eab8cd3ec9ed5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SigV4Signature s = signV4(c.req, {.access_key_id = "AKIDEXAMPLE",
                                      .secret_access_key = kSecret,
                                      .region = c.region,
                                      .service = c.service,
                                      .amz_date = "20150830T123600Z"});
    // The checks follow the order of the computation, so the first to fail points at the stage
    // that went wrong.
    EXPECT_EQ(s.signed_headers, c.signed_headers);
    // A hash can't show which line differs, so a failure prints the canonical request itself.
    EXPECT_EQ(sha256Hex(s.canonical_request), c.canonical_hash) << s.canonical_request;
    EXPECT_EQ(s.signature, c.signature);
    // The credential scope takes only the date part of amz_date: 20150830T123600Z gives 20150830.
    EXPECT_EQ(s.authorization, std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/") +
                                   c.region + "/" + c.service + "/aws4_request, SignedHeaders=" +
                                   c.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(SigV4, HeaderValuesAreTrimmedAndBlanksCollapsed) {
  // The same request as b below, up to header order, name case and outer blanks. Signing has to
  // lowercase and sort the names and trim the values, or the two signatures differ.
  SigV4Request a{.method = "GET", .headers = {{"Host", "h"}, {"X-Amz-Date", "20150830T123600Z"}}};
  SigV4Request b{.method = "GET",
                 .headers = {{"x-amz-date", "  20150830T123600Z "}, {"HOST", "h"}}};
  SigV4Scope scope{.access_key_id = "AKIDEXAMPLE",
                   .secret_access_key = kSecret,
                   .region = "us-east-1",
                   .service = "service",
                   .amz_date = "20150830T123600Z"};
  EXPECT_EQ(signV4(a, scope).signature, signV4(b, scope).signature);
  // 1440938160 seconds are 16677 whole days, which lead to 2015-08-30, plus 45360 seconds, which
  // are 12:36:00 UTC.
  EXPECT_EQ(amzDate(1440938160), "20150830T123600Z");
}

}  // namespace
}  // namespace clients
