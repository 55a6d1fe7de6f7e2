// Statements of many callers on shared connections (Pool::execPipelined), against a live
// server.
#include "core/context.h"
#include "fakes/wait.h"
#include "pg/pool.h"
#include "pg_fixture.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pgtest::timeout;

class PipelineTest : public pgtest::PgTest {
 protected:
  // Waits until p has `want` statements sent on its shared connections whose results are
  // not in.
  static bool pipelined(pg::Pool& p, int want) {
    return fakes::waitUntil([&] { return p.stats().pipelined == want; });
  }
};

TEST_F(PipelineTest, ConcurrentCallersEachGetTheirOwnResult) {
  // Two lanes for sixteen callers: statements share connections. Every tenth statement of
  // a caller repeats the one before it and fails on the unique key, alone.
  auto p = pool("pool_max_conns=4&pool_pipeline_conns=2&pool_pipeline_threshold=0");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->execSimple(timeout(), "CREATE TABLE t (caller int, n int, UNIQUE (caller, n))"));
  constexpr int kCallers = 16, kEach = 200;
  const std::string insert =
      "INSERT INTO t (caller, n) VALUES ($1, $2) RETURNING caller, n, pg_backend_pid()";
  std::atomic<int> wrong{0}, conflicts{0}, other_errors{0};
  std::mutex mu;
  std::set<int64_t> backends;
  std::vector<std::jthread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        int n = i % 10 == 9 ? i - 1 : i;
        auto res = p->execPipelined(timeout(), insert, pg::params(int32_t{c}, int32_t{n}));
        if (i % 10 == 9) {
          if (!res && res.error().kind() == core::ErrorKind::kConflict &&
              res.error().message().ends_with("(SQLSTATE 23505)")) {
            ++conflicts;
          } else {
            ++other_errors;
          }
          continue;
        }
        if (!res) {
          ++other_errors;
          continue;
        }
        if (res->row(0).get<int64_t>(0).value() != c || res->row(0).get<int64_t>(1).value() != n) {
          ++wrong;
        }
        std::lock_guard lock(mu);
        backends.insert(res->row(0).get<int64_t>(2).value());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(other_errors, 0);
  EXPECT_EQ(conflicts, kCallers * kEach / 10);
  auto rows = p->exec(timeout(), "SELECT count(*), count(DISTINCT (caller, n)) FROM t");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->row(0).get<int64_t>(0).value(), kCallers * kEach * 9 / 10);
  EXPECT_EQ(rows->row(0).get<int64_t>(1).value(), kCallers * kEach * 9 / 10);
  EXPECT_LE(backends.size(), 4u);
  EXPECT_LE(p->stats().total, 4);
}

TEST_F(PipelineTest, ABatchRunsInOrderEachStatementItsOwnTransaction) {
  // Sent together; the repeated value fails alone and the results keep the batch's order.
  auto p = pool("pool_pipeline_conns=1");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->execSimple(timeout(), "CREATE TABLE b (n int UNIQUE, id bigserial)"));
  const std::string values[] = {"1", "2", "2", "3"};
  std::vector<std::vector<pg::ParamRef>> refs;
  for (const std::string& v : values) {
    refs.push_back({v});
  }
  std::vector<std::span<const pg::ParamRef>> params(refs.begin(), refs.end());
  auto results =
      p->execPipelinedBatch(timeout(), "INSERT INTO b (n) VALUES ($1::int) RETURNING n", params);
  ASSERT_EQ(results.size(), 4u);
  for (size_t i : {0u, 1u, 3u}) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message();
    EXPECT_EQ(results[i]->row(0).text(0), values[i]);
  }
  ASSERT_FALSE(results[2]);
  EXPECT_TRUE(results[2].error().message().ends_with("(SQLSTATE 23505)"));
  auto rows = p->exec(timeout(), "SELECT string_agg(n::text, ',' ORDER BY id) FROM b");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->row(0).text(0), "1,2,3");
}

TEST_F(PipelineTest, AStatementThatCannotBePreparedFailsWithTheServersText) {
  auto p = pool("pool_pipeline_conns=1");
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 2; ++i) {  // the second time too, not "prepared statement ... does not exist"
    auto bad = p->execPipelined(timeout(), "SELEC $1::int", pg::params(int32_t{1}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), R"(ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))");
  }
  auto good = p->execPipelined(timeout(), "SELECT $1::int + 1", pg::params(int32_t{41}));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->row(0).get<int64_t>(0).value(), 42);
}

TEST_F(PipelineTest, RefusedBeforeAnythingIsSent) {
  auto p = pool();
  ASSERT_NE(p, nullptr);
  auto nul = p->execPipelined(timeout(), "SELECT $1::text", pg::params(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "parameter $1 contains a NUL byte");
  EXPECT_EQ(nul.error().kind(), core::ErrorKind::kInvalidArgument);

  auto ended = testrt::background().withCancel();
  ended.cancel();
  auto late = p->execPipelined(ended, "SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context canceled");

  p->close();
  auto closed = p->execPipelined(timeout(), "SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "closed pool");
}

TEST_F(PipelineTest, CallersWhoseContextEndsLeaveAtOnce) {
  auto p = pool("pool_pipeline_conns=1&pool_pipeline_threshold=0");
  ASSERT_NE(p, nullptr);

  // Statements below wait for an advisory lock that the test holds, so that they run exactly
  // as long as the test wants.
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(1)"));
  struct Unlock {  // on every path, so that a statement still waiting ends
    pg::Connection& admin;
    ~Unlock() {
      [[maybe_unused]] auto r = admin.exec(timeout(), "SELECT pg_advisory_unlock_all()");
    }
  } unlock{admin};

  // The only caller of the lane reads its results itself: it leaves once its context is
  // cancelled (when the server runs its statement), and the statement is cancelled on the
  // server, as an ordinary statement would be, although the lock is still held.
  auto alone_ctx = testrt::shared().timeout(30s);  // cancelled below
  core::Result<pg::QueryResult> alone = core::fail(core::ErrorKind::kUnknown, "not run");
  std::jthread alone_caller(
      [&] { alone = p->execPipelined(alone_ctx, "SELECT pg_advisory_xact_lock(1), 'alone'"); });
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(1), 'alone'", 1));
  auto start = Clock::now();
  alone_ctx.cancel();
  alone_caller.join();
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "context canceled");
  EXPECT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(1), 'alone'", 0));

  // A caller queued behind a blocked statement of another leaves at its deadline; the other
  // caller still gets its result.
  std::atomic<bool> slow_ok{false};
  std::jthread slow([&] {
    auto res = p->execPipelined(timeout(), "SELECT pg_advisory_xact_lock(1), 'slow'");
    slow_ok = res && res->row(0).text(1) == "slow";
  });
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(1), 'slow'", 1));
  start = Clock::now();
  auto queued = p->execPipelined(testrt::shared().timeout(200ms), "SELECT 'queued'");
  auto waited = Clock::now() - start;
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(1)"));
  slow.join();
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "context deadline exceeded");
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(slow_ok);

  // The reader leaves (its context is cancelled) while another caller waits behind it: that
  // caller takes over the reading and gets its result once the blocked statement is done.
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(1)"));
  auto reader_ctx = testrt::shared().timeout(30s);  // cancelled below
  std::atomic<bool> reader_left{false};
  std::jthread reader([&] {
    auto res = p->execPipelined(reader_ctx, "SELECT pg_advisory_xact_lock(1), 'reader'");
    reader_left = !res && res.error().message() == "context canceled";
  });
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(1), 'reader'", 1));
  core::Result<pg::QueryResult> behind = core::fail(core::ErrorKind::kUnknown, "not run");
  std::jthread behind_caller([&] { behind = p->execPipelined(timeout(), "SELECT 'behind'"); });
  ASSERT_TRUE(pipelined(*p, 2)) << "'behind' was not sent behind the reader";
  reader_ctx.cancel();
  reader.join();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(1)"));
  behind_caller.join();
  EXPECT_TRUE(reader_left);
  ASSERT_TRUE(behind) << behind.error().message();
  EXPECT_EQ(behind->row(0).text(0), "behind");

  auto after = p->execPipelined(timeout(), "SELECT 7");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->row(0).get<int64_t>(0).value(), 7);
}

TEST_F(PipelineTest, ALaneLeftWithOnlyAbandonedStatementsGivesUpItsConnection) {
  // The pool's one connection is the lane's. The reader's statement waits for lock 5, the
  // one queued behind it for lock 6; the caller of the second leaves, then the reader gets
  // its result. Nobody is left to read the second result: the lane must not keep the
  // connection for it, or an ordinary statement would wait for a connection that sits idle.
  auto p = pool("pool_max_conns=1&pool_pipeline_threshold=0");
  ASSERT_NE(p, nullptr);
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(5), pg_advisory_lock(6)"));
  struct Unlock {  // on every path, so that a statement still waiting ends
    pg::Connection& admin;
    ~Unlock() {
      [[maybe_unused]] auto r = admin.exec(timeout(), "SELECT pg_advisory_unlock_all()");
    }
  } unlock{admin};

  core::Result<pg::QueryResult> reader = core::fail(core::ErrorKind::kUnknown, "not run");
  std::jthread reader_caller(
      [&] { reader = p->execPipelined(timeout(), "SELECT pg_advisory_xact_lock(5), 'reader'"); });
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(5), 'reader'", 1));
  auto leaving_ctx = testrt::shared().timeout(30s);  // cancelled below
  core::Result<pg::QueryResult> leaving = core::fail(core::ErrorKind::kUnknown, "not run");
  std::jthread leaving_caller(
      [&] { leaving = p->execPipelined(leaving_ctx, "SELECT pg_advisory_xact_lock(6), 'left'"); });
  ASSERT_TRUE(pipelined(*p, 2)) << "the second statement was not sent behind the reader's";
  leaving_ctx.cancel();
  leaving_caller.join();
  ASSERT_FALSE(leaving);
  EXPECT_EQ(leaving.error().message(), "context canceled");

  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(5)"));
  reader_caller.join();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->row(0).text(1), "reader");
  // The statement nobody waits for was cancelled with its connection, which the pool now
  // lends to an ordinary statement (lock 6 is still held: it cannot have finished).
  EXPECT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(6), 'left'", 0));
  EXPECT_EQ(p->stats().pipelined, 0);
  auto plain = p->exec(timeout(5s), "SELECT 8");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->row(0).get<int64_t>(0).value(), 8);
  auto piped = p->execPipelined(timeout(5s), "SELECT 9");
  ASSERT_TRUE(piped) << piped.error().message();
  EXPECT_EQ(piped->row(0).get<int64_t>(0).value(), 9);
}

TEST_F(PipelineTest, LanesGiveTheirConnectionBackWhenThePoolRunsShort) {
  // One connection in all: the lane keeps it while idle, but an ordinary statement gets it,
  // and the lane takes it again afterwards.
  auto p = pool("pool_max_conns=1");
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto piped = p->execPipelined(timeout(5s), "SELECT 1");
    ASSERT_TRUE(piped) << piped.error().message();
    auto plain = p->exec(timeout(5s), "SELECT 2");
    ASSERT_TRUE(plain) << plain.error().message();
  }
  // A lane busy while an ordinary statement waits gives the connection back once idle. The
  // lane's statement waits for an advisory lock that the test holds.
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(2)"));
  std::atomic<bool> busy_ok{false};
  std::jthread busy([&] {
    busy_ok = p->execPipelined(timeout(), "SELECT pg_advisory_xact_lock(2)").has_value();
  });
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(2)", 1));
  core::Result<pg::QueryResult> plain = core::fail(core::ErrorKind::kUnknown, "not run");
  std::jthread plain_caller([&] { plain = p->exec(timeout(10s), "SELECT 3"); });
  ASSERT_TRUE(fakes::waitUntil([&] { return p->stats().waiting == 1; }))
      << "the ordinary statement does not wait";
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(2)"));
  busy.join();
  plain_caller.join();
  EXPECT_TRUE(busy_ok);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(p->stats().total, 1);
}

TEST_F(PipelineTest, BusyLanesLeaveAConnectionToOrdinaryStatements) {
  // Two connections, as many lanes asked for: one lane only, so while pipelined statements
  // keep it busy an ordinary statement still runs.
  auto p = pool("pool_max_conns=2&pool_pipeline_conns=2&pool_pipeline_threshold=0");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->execPipelined(timeout(), "SELECT 1"));  // the lane is open before the callers come
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(3)"));
  std::vector<std::jthread> busy;
  std::atomic<int> busy_ok{0};
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&] {
      busy_ok += p->execPipelined(timeout(), "SELECT pg_advisory_xact_lock(3)").has_value();
    });
  }
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(3)", 1));
  auto plain = p->exec(timeout(10s), "SELECT 4");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->row(0).get<int64_t>(0).value(), 4);
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(3)"));
  busy.clear();
  EXPECT_EQ(busy_ok, 2);
}

TEST_F(PipelineTest, FewCallersDoNotWaitBehindABusyLane) {
  // One lane, shared only beyond two callers: the second caller runs on a connection of
  // its own while the first one's statement holds the lane.
  auto p = pool("pool_pipeline_conns=1&pool_pipeline_threshold=2");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->execPipelined(timeout(), "SELECT 1"));  // the lane is open
  auto admin = connect();
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(4)"));
  std::atomic<bool> first_ok{false};
  std::jthread first([&] {
    first_ok = p->execPipelined(timeout(), "SELECT pg_advisory_xact_lock(4)").has_value();
  });
  ASSERT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(4)", 1));
  auto second = p->execPipelined(timeout(10s), "SELECT 5");
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_unlock(4)"));
  first.join();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->row(0).get<int64_t>(0).value(), 5);
  EXPECT_TRUE(first_ok);
}

TEST_F(PipelineTest, AnIdleLaneWhoseSessionEndedGetsANewConnection) {
  // Idle time is the runtime's: the test moves it on instead of sleeping.
  pgtest::FakeRuntime fake;
  rt_ = &fake.rt.rt();
  auto p = pool("pool_pipeline_conns=1");
  ASSERT_NE(p, nullptr);
  auto first = p->execPipelined(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().message();
  int64_t pid = first->row(0).get<int64_t>(0).value();
  // A lane is checked once it has been idle for 50 ms; a healthy one keeps its session.
  fake.clock.advance(100ms);
  auto again = p->execPipelined(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->row(0).get<int64_t>(0).value(), pid);

  auto admin = connect();
  auto killed =
      admin.exec(timeout(), "SELECT pg_terminate_backend($1::int, 5000)", pg::params(pid));
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_TRUE(killed->row(0).get<bool>(0).value());  // the session has ended
  fake.clock.advance(100ms);
  auto next = p->execPipelined(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->row(0).get<int64_t>(0).value(), pid);
}

}  // namespace
