/*
 * Checks bearerMatches and basicPasswordMatches, which compare a request's Authorization header
 * with a secret kept in a file. The fixture gives each test its own directory for secret files and
 * builds requests carrying a chosen header. Tables cover accepted and refused headers, and a
 * missing or blank secret file must refuse the request.
 */
#include "http/auth.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace http {
namespace {

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("auth_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string writeFile(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. Writing an existing name replaces its content, which the
    // rotation test relies on.
    std::ofstream(p) << content;
    return p.string();
  }

  static Request withAuth(const std::string& value) {
    Request r(testrt::background());
    // An empty value means no Authorization header at all, not a blank one.
    if (!value.empty()) {
      r.headers.emplace_back("Authorization", value);
    }
    return r;
  }

  std::filesystem::path dir_;
};

TEST_F(AuthTest, Bearer) {
  const std::string token_file = writeFile("token", "  s3cret-token\n\n");
  const std::string empty_file = writeFile("empty", " \n\t\n");
  const std::string missing_file = (dir_ / "missing").string();
  struct Case {
    const char* name;
    std::string header;
    std::string file;
    bool want;
  };
  // The near misses differ from the token in the last character, by being shorter or by being
  // longer, so a comparison of only a common prefix would fail here. With the blank file, the
  // trimmed secret equals an empty token, and the answer must still be false.
  const Case kCases[] = {
      {"right token, file trimmed", "Bearer s3cret-token", token_file, true},
      {"scheme in another case", "bearer s3cret-token", token_file, true},
      {"wrong token", "Bearer s3cret-tokeX", token_file, false},
      {"prefix of the token", "Bearer s3cret", token_file, false},
      {"token with more after it", "Bearer s3cret-token2", token_file, false},
      {"empty token", "Bearer ", token_file, false},
      {"no header", "", token_file, false},
      {"other scheme", "Basic czNjcmV0LXRva2Vu", token_file, false},
      {"token without scheme", "s3cret-token", token_file, false},
      {"missing file fails closed", "Bearer s3cret-token", missing_file, false},
      {"blank file fails closed", "Bearer ", empty_file, false},
      {"blank file, blank token", "Bearer  ", empty_file, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearerMatches(withAuth(c.header), c.file), c.want);
  }
}

TEST_F(AuthTest, RotatedTokenTakesEffectAtOnce) {
  const std::string file = writeFile("token", "old");
  EXPECT_TRUE(bearerMatches(withAuth("Bearer old"), file));
  // Same path and same length as before, so a result remembered by file name or size would show up
  // in the next two checks.
  writeFile("token", "new");
  EXPECT_FALSE(bearerMatches(withAuth("Bearer old"), file));
  EXPECT_TRUE(bearerMatches(withAuth("Bearer new"), file));
}

TEST_F(AuthTest, BasicPassword) {
  // The password itself holds a colon, so the decoded text must be split at the first one:
  // "grafana:p@ss:word" gives "p@ss:word", not "word". The user name does not matter, as the row
  // with an empty one shows.
  const std::string file = writeFile("hook", "p@ss:word\n");
  struct Case {
    const char* name;
    std::string header;
    bool want;
  };
  // base64 of "grafana:p@ss:word", ":p@ss:word", "grafana:wrong", "grafana", "grafana:"
  const Case kCases[] = {
      {"right password", "Basic Z3JhZmFuYTpwQHNzOndvcmQ=", true},
      {"scheme in another case", "basic Z3JhZmFuYTpwQHNzOndvcmQ=", true},
      {"empty user name", "Basic OnBAc3M6d29yZA==", true},
      {"wrong password", "Basic Z3JhZmFuYTp3cm9uZw==", false},
      {"no colon", "Basic Z3JhZmFuYQ==", false},
      {"empty password", "Basic Z3JhZmFuYTo=", false},
      {"not base64", "Basic !!!!", false},
      {"bad length", "Basic Z3JhZmFuYTpwQHNzOndvcmQ", false},
      {"bearer scheme", "Bearer p@ss:word", false},
      {"no header", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basicPasswordMatches(withAuth(c.header), file), c.want);
  }
  // This header is accepted in the table above, so only the missing file can cause the refusal.
  EXPECT_FALSE(basicPasswordMatches(withAuth("Basic Z3JhZmFuYTpwQHNzOndvcmQ="),
                                    (dir_ / "missing").string()));
}

}  // namespace
}  // namespace http
