// A fresh, uniquely named PostgreSQL database per test, made on the server that the test
// script starts (HARNESS_TEST_PG_DSN), and dropped when the test ends.
//
//   class MyDbTest : public ::testing::Test {
//    protected:
//     void SetUp() override {
//       HARNESS_SKIP_WITHOUT_PG();
//       auto db = testdb::TestDatabase::create();
//       ASSERT_TRUE(db) << db.error().message();
//       db_ = std::move(*db);
//     }
//     std::unique_ptr<testdb::TestDatabase> db_;   // db_->dsn() for the code under test
//   };
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/timer_service.h"
#include "http/client.h"
#include "metrics/registry.h"
#include "pg/connection.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace testdb {

// The connection URL of the test server's "harness" database, if the test script set it.
inline std::optional<std::string> serverDSN() {
  const char* v = std::getenv("HARNESS_TEST_PG_DSN");
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

// url with its database name (the path) replaced by dbname; the query is kept.
inline std::string withDatabase(const std::string& url, const std::string& dbname) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  size_t query = url.find('?', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos || (query != std::string::npos && start > query)) {
    start = query == std::string::npos ? url.size() : query;
    return url.substr(0, start) + "/" + dbname + url.substr(start);
  }
  size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, start + 1) + dbname + url.substr(end);
}

// Opens a single connection from a URL.
inline core::Result<pg::Connection> connectURL(const std::string& url) {
  ASSIGN_OR_RETURN(pg::ConnParams params, pg::parseConnString(url));
  return pg::Connection::open(testrt::shared().rt(),
                              testrt::shared().timeout(std::chrono::seconds(30)), params);
}

class TestDatabase {
 public:
  // Creates the database through a connection to the server's "harness" database. Call
  // only when serverDSN() is set (HARNESS_SKIP_WITHOUT_PG() checks that).
  static core::Result<std::unique_ptr<TestDatabase>> create() {
    auto base = serverDSN();
    if (!base) {
      return core::fail("HARNESS_TEST_PG_DSN is not set");
    }
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string name = "hr_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
                       "_" + std::to_string(rd() % 1000000);
    ASSIGN_OR_RETURN(pg::Connection admin, connectURL(*base));
    auto ctx = testrt::shared().timeout(std::chrono::seconds(60));
    // The name is made of [a-z0-9_] only, so it needs no quoting.
    auto res = admin.exec(ctx, "CREATE DATABASE " + name);
    if (!res) {
      return std::unexpected(res.error());
    }
    return std::unique_ptr<TestDatabase>(new TestDatabase(*base, name));
  }

  ~TestDatabase() {
    auto admin = connectURL(base_);
    if (!admin) {
      ADD_FAILURE() << "drop " << name_ << ": " << admin.error().message();
      return;
    }
    auto ctx = testrt::shared().timeout(std::chrono::seconds(60));
    // FORCE ends the test's own sessions, but not an autovacuum worker that happens to be
    // on the database (that needs pg_signal_backend): such a worker is done in moments.
    for (int attempt = 0;; ++attempt) {
      auto res = admin->exec(ctx, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      if (res) {
        break;
      }
      if (attempt < 100 && res.error().message().ends_with("(SQLSTATE 42501)")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ADD_FAILURE() << "drop " << name_ << ": " << res.error().message();
      break;
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // URL of the fresh database (same role, password, host and TLS settings as the server's).
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }

  // A direct connection to the fresh database, for setting up and checking rows.
  core::Result<pg::Connection> connect() const { return connectURL(dsn_); }

  // The first value of sql's first row, as text: "<none>" without a row, "<null>" for NULL,
  // "" (and a test failure) when the statement fails.
  std::string value(const std::string& sql) const {
    auto conn = connect();
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) {
      return "";
    }
    auto rows = conn->exec(testrt::background(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->rows() == 0) {
      return "<none>";
    }
    auto v = rows->row(0).get<std::optional<std::string>>(0);
    return v && *v ? **v : "<null>";
  }

 private:
  TestDatabase(std::string base, std::string name)
      : base_(std::move(base)), name_(std::move(name)), dsn_(withDatabase(base_, name_)) {}

  std::string base_;
  std::string name_;
  std::string dsn_;
};

}  // namespace testdb

// Skips the current test, with a message saying why, when no test server is configured.
#define HARNESS_SKIP_WITHOUT_PG()                                                           \
  do {                                                                                      \
    if (!::testdb::serverDSN()) {                                                           \
      GTEST_SKIP() << "HARNESS_TEST_PG_DSN is not set: run the tests through scripts/test " \
                      "(it starts PostgreSQL with scripts/pg-server)";                      \
    }                                                                                       \
  } while (0)
