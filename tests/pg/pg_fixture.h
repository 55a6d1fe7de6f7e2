// The fixture of the tests against a live server: a fresh database per test, direct
// connections and pools on it.
#pragma once

#include "core/clock.h"
#include "core/context.h"
#include "core/runtime.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "metrics/registry.h"
#include "pg/connection.h"
#include "pg/pool.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace pgtest {

inline core::Context timeout(core::Duration d = std::chrono::seconds(30)) {
  return testrt::shared().timeout(d);
}

// A runtime on a clock of the test's own, which moves only when the test advances it.
// Declare it before the pools that run on it.
struct FakeRuntime {
  core::FakeClock clock;
  testrt::TestRuntime rt{clock};
};

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  pg::Connection connect() {
    auto c = db_->connect();
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Waits until the server lists `want` sessions of the test's database running a statement
  // that starts with prefix; asks on a connection of its own.
  bool sessionsRunning(const std::string& prefix, int64_t want) {
    auto admin = connect();
    return fakes::waitUntil([&] {
      auto busy = admin.exec(timeout(),
                             "SELECT count(*) FROM pg_stat_activity WHERE starts_with(query, $1) "
                             "AND state = 'active' AND datname = current_database()",
                             pg::params(prefix));
      return busy && busy->row(0).get<int64_t>(0).value() == want;
    });
  }

  // A pool on the test database, on rt_; settings are appended to the URL's query.
  std::unique_ptr<pg::Pool> pool(const std::string& settings = "") {
    std::string dsn = db_->dsn();
    if (!settings.empty()) {
      dsn += (dsn.find('?') == std::string::npos ? "?" : "&") + settings;
    }
    auto p = pg::Pool::create(*rt_, dsn);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return nullptr;
    }
    return std::move(*p);
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  // What pools run on; a test on a clock of its own points it at its runtime.
  const core::Runtime* rt_ = &testrt::shared().rt();
};

}  // namespace pgtest
