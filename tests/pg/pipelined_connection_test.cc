// A single connection in pipeline mode, against a live server.
#include "pg/pipelined_connection.h"

#include "core/context.h"
#include "pg/connection.h"
#include "pg_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using pgtest::timeout;

// A connection in pipeline mode takes none of the ordinary calls, and only an ordinary
// connection handed over (not a borrowed one) enters pipeline mode.
template <class C>
concept RunsOrdinaryStatements = requires(C& c, const core::Context& ctx) {
  c.exec(ctx, std::string_view());
  c.execSimple(ctx, std::string_view());
};
static_assert(RunsOrdinaryStatements<pg::Connection>);
static_assert(!RunsOrdinaryStatements<pg::PipelinedConnection>);
static_assert(std::is_constructible_v<pg::PipelinedConnection, pg::Connection&&>);
static_assert(!std::is_constructible_v<pg::PipelinedConnection, pg::Connection&>);

using Results = std::vector<core::Result<pg::QueryResult>>;

class PipelinedConnectionTest : public pgtest::PgTest {
 protected:
  // Reads results until n have arrived, the connection failed them all, or 30 s passed.
  static Results collect(pg::PipelinedConnection& pc, size_t n) {
    Results out;
    auto ctx = timeout();
    while (out.size() < n && !ctx.done()) {
      // A failure of either shows in the next take(), which fails every statement owed.
      if (auto w = pc.prepareWait(); w) {
        [[maybe_unused]] auto woke = pc.wait(ctx, *w);
      }
      [[maybe_unused]] auto taken =
          pc.take([&](core::Result<pg::QueryResult> r) { out.push_back(std::move(r)); });
    }
    return out;
  }
};

TEST_F(PipelinedConnectionTest, ResultsInOrderAndTheConnectionComesBackOnLeaving) {
  auto conn = connect();
  const int pid = conn.backendPid();
  pg::PipelinedConnection pc(std::move(conn));

  const std::string add = "SELECT $1::int + 1";
  const std::string divide = "SELECT 10 / $1::int";
  const std::string one = "1", zero = "0", two = "2";
  const pg::ParamRef p_one[] = {one}, p_zero[] = {zero}, p_two[] = {two};
  const pg::PipelinedStatement stmts[] = {{&add, p_one}, {&divide, p_zero}, {&divide, p_two}};
  ASSERT_TRUE(pc.send(stmts));
  EXPECT_TRUE(pc.outstanding());
  Results got = collect(pc, 3);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0]) << got[0].error().message();
  EXPECT_EQ(got[0]->row(0).get<int64_t>(0).value(), 2);
  ASSERT_FALSE(got[1]);  // fails alone: each statement is a transaction of its own
  EXPECT_EQ(got[1].error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  ASSERT_TRUE(got[2]) << got[2].error().message();
  EXPECT_EQ(got[2]->row(0).get<int64_t>(0).value(), 5);
  EXPECT_FALSE(pc.outstanding());

  // The same session, as an ordinary connection again, with the statements prepared in the
  // pipeline still in its cache.
  pg::Connection back = std::move(pc).leave();
  ASSERT_FALSE(back.broken());
  EXPECT_EQ(back.backendPid(), pid);
  auto again = back.execPrepared(timeout(), add, pg::params(int32_t{41}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->row(0).get<int64_t>(0).value(), 42);
  auto prepared = back.exec(timeout(), "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->row(0).get<int64_t>(0).value(), 2);
}

TEST_F(PipelinedConnectionTest, LeavingWithResultsOwedClosesTheSession) {
  // The statement waits for an advisory lock that the test holds; its result would meet the
  // next ordinary statement, so the connection comes back closed.
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(10)"));
  pg::PipelinedConnection pc(connect());
  const std::string held = "SELECT pg_advisory_xact_lock(10)";
  const pg::PipelinedStatement stmts[] = {{&held, {}}};
  ASSERT_TRUE(pc.send(stmts));
  auto w = pc.prepareWait();  // sends what libpq holds
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE(w->want_write);
  ASSERT_TRUE(sessionsRunning(held, 1));
  pg::Connection back = std::move(pc).leave();
  EXPECT_TRUE(back.broken());
  auto refused = back.exec(timeout(), "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::kUnavailable);
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(10)"));
  EXPECT_TRUE(sessionsRunning(held, 0));
}

TEST_F(PipelinedConnectionTest, ALostSessionFailsEveryStatementOwed) {
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(11)"));
  auto conn = connect();
  const int pid = conn.backendPid();
  pg::PipelinedConnection pc(std::move(conn));
  const std::string held = "SELECT pg_advisory_xact_lock(11)";
  const std::string after = "SELECT 1";
  const pg::PipelinedStatement stmts[] = {{&held, {}}, {&after, {}}};
  ASSERT_TRUE(pc.send(stmts));
  ASSERT_TRUE(pc.prepareWait());
  ASSERT_TRUE(sessionsRunning(held, 1));
  auto killed =
      admin.exec(timeout(), "SELECT pg_terminate_backend($1::int, 5000)", pg::params(pid));
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_TRUE(killed->row(0).get<bool>(0).value());

  Results got = collect(pc, 2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::ErrorKind::kUnavailable) << r.error().message();
  }
  EXPECT_TRUE(pc.lost());
  EXPECT_FALSE(pc.outstanding());
  const pg::PipelinedStatement later[] = {{&after, {}}};
  EXPECT_FALSE(pc.send(later));
  EXPECT_TRUE(std::move(pc).leave().broken());
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(11)"));
}

}  // namespace
