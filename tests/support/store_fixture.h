// A fresh test database with the measurement store opened on it, on the shared test runtime,
// for fixtures that work through the store from the start.
//
//   void SetUp() override {
//     HARNESS_SKIP_WITHOUT_PG();
//     auto fresh = testdb::freshStore(testrt::shared().timeout(30s));
//     ASSERT_TRUE(fresh) << fresh.error().message();
//     db_ = std::move(fresh->db);
//     store_ = std::move(fresh->store);
//   }
//
// A test using it links store and test_database.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "scenario/scenario.h"
#include "store/pg_store.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <memory>
#include <utility>

namespace testdb {

// The store is declared after the database so that it closes first.
struct FreshStore {
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<store::PgStore> store;
};

// Creates a database, opens the store (schema included) on it and stores scenarios, all
// within ctx.
inline core::Result<FreshStore> freshStore(const core::Context& ctx,
                                           const scenario::ScenarioMap& scenarios = {}) {
  ASSIGN_OR_RETURN(std::unique_ptr<TestDatabase> db, TestDatabase::create());
  ASSIGN_OR_RETURN(std::unique_ptr<store::PgStore> st,
                   store::newStore(testrt::shared().rt(), ctx, db->dsn()));
  if (!scenarios.empty()) {
    RETURN_IF_ERROR(st->upsertScenarios(ctx, scenarios));
  }
  return FreshStore{.db = std::move(db), .store = std::move(st)};
}

}  // namespace testdb
