// The service's own route table, as the application builds it, behind the request logger:
// no path parameter that holds a secret reaches the log in full, whichever route takes it.
#include "fakes/capture_stderr.h"
#include "http/router.h"
#include "platform/runtime.h"
#include "shell/app.h"
#include "shell/config.h"
#include "store/pg_store.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

namespace shell {
namespace {

using testing_support::captureStderr;

// Names of path parameters whose values are secrets.
const std::set<std::string> kSecretParams = {"token"};

TEST(RouteLog, SecretPathParametersShowOnlyTheirLastSixCharacters) {
  HARNESS_SKIP_WITHOUT_PG();
  auto db = testdb::TestDatabase::create();
  ASSERT_TRUE(db) << db.error().message();
  auto store = store::newStore(testrt::shared().rt(), testrt::background(), (*db)->dsn());
  ASSERT_TRUE(store) << store.error().message();
  App app(loadConfig(), std::make_unique<platform::Runtime>(), std::move(*store), {});
  const http::Router router = app.routes();
  const http::Handler logged = http::logging(router);

  const std::string secret = "apr-" + std::string(42, '7') + "c0ffee";
  size_t checked = 0;
  for (const auto& [method, pattern] : router.patterns()) {
    // The pattern with its parameters filled in: secrets with the token, others plainly.
    std::string path;
    std::string want;
    bool has_secret = false;
    for (size_t at = 1; at <= pattern.size();) {
      size_t end = std::min(pattern.find('/', at), pattern.size());
      std::string seg = pattern.substr(at, end - at);
      std::string shown = seg;
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        if (kSecretParams.contains(seg.substr(1, seg.size() - 2))) {
          has_secret = true;
          seg = secret;
          shown = "c0ffee";
        } else {
          seg = shown = "x1";
        }
      }
      path += "/" + seg;
      want += "/" + shown;
      at = end + 1;
    }
    if (!has_secret) {
      continue;
    }
    ++checked;
    SCOPED_TRACE(method + " " + pattern);
    http::Request req(testrt::background());
    req.method = method;
    req.path = path;
    req.target = path;
    req.remote_addr = "127.0.0.1:40000";
    http::Response w;
    const std::string log = captureStderr([&] { logged(req, w); });
    EXPECT_NE(log.find(method + " " + want + " from 127.0.0.1:40000\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret.substr(0, 20)), std::string::npos) << log;
  }
  // The approval token routes are all in the table.
  EXPECT_GE(checked, 3u);
}

}  // namespace
}  // namespace shell
