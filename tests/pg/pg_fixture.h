// The fixture of the tests against a live server: a fresh database per test, direct
// connections and pools on it.
#pragma once

#include "core/context.h"
#include "pg/connection.h"
#include "pg/pool.h"
#include "store/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace pgtest {

inline core::Context timeout(core::Duration d = std::chrono::seconds(30)) {
  return testrt::shared().timeout(d);
}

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

  // A pool on the test database; settings are appended to the URL's query.
  std::unique_ptr<pg::Pool> pool(const std::string& settings = "") {
    std::string dsn = db_->dsn();
    if (!settings.empty()) {
      dsn += (dsn.find('?') == std::string::npos ? "?" : "&") + settings;
    }
    auto p = pg::Pool::create(dsn);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return nullptr;
    }
    return std::move(*p);
  }

  std::unique_ptr<testdb::TestDatabase> db_;
};

}  // namespace pgtest
