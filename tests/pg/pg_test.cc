/*
 * Tests connection strings, single connections and the pool, from settings parsing to failure
 * recovery. The PoolConfig and PgConnect tests need no database server; the PgTest ones get a
 * fresh database from the fixture and reach it through connect() or pool(). Tests of blocking
 * behaviour hold an advisory lock or the pool's single connection, then wait until the server or
 * the pool reports the expected state before a second thread acts. Where time matters, either
 * short real deadlines are measured or a fake clock is advanced by hand.
 */
#include "core/context.h"
#include "core/env.h"
#include "core/text.h"
#include "fakes/wait.h"
#include "pg/connection.h"
#include "pg/pool.h"
#include "pg/pool_config.h"
#include "pg_fixture.h"
#include "support/scratch_cluster.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pgtest::PgTest;
using pgtest::timeout;

// ---- pool settings in the URL (no server needed) ---------------------------------------

TEST(PoolConfig, SplitsPoolSettingsOffTheURL) {
  struct Case {
    const char* name;
    const char* url;
    const char* conninfo;  // nullptr: an error is expected
    int max_conns;         // 0: the default
    int min_conns;
    core::Duration lifetime;
    core::Duration idle;
  };
  // What the parser must fill in when the URL sets neither duration.
  const core::Duration kLife = 1h, kIdle = 30min;
  const Case kCases[] = {
      {"no query", "postgres://u@h:5432/db", "postgres://u@h:5432/db", 0, 0, kLife, kIdle},
      {"only pool settings", "postgres://u@h/db?pool_max_conns=7&pool_min_conns=2",
       "postgres://u@h/db", 7, 2, kLife, kIdle},
      {"mixed, order kept",
       "postgresql://u:p%40ss@h/db?sslmode=require&pool_max_conn_lifetime=1h30m&"
       "connect_timeout=10&pool_max_conn_idle_time=5s",
       "postgresql://u:p%40ss@h/db?sslmode=require&connect_timeout=10", 0, 0, 90min, 5s},
      {"minutes and fractions",
       "postgres://h/db?pool_max_conn_lifetime=30m&pool_max_conn_idle_time=1.5s", "postgres://h/db",
       0, 0, 30min, 1500ms},
      {"key=value text untouched", "host=h dbname=db", "host=h dbname=db", 0, 0, kLife, kIdle},
      {"zero max", "postgres://h/db?pool_max_conns=0", nullptr, 0, 0, kLife, kIdle},
      {"bad count", "postgres://h/db?pool_max_conns=x", nullptr, 0, 0, kLife, kIdle},
      {"bad duration", "postgres://h/db?pool_max_conn_lifetime=10", nullptr, 0, 0, kLife, kIdle},
      {"min above max", "postgres://h/db?pool_max_conns=2&pool_min_conns=3", nullptr, 0, 0, kLife,
       kIdle},
  };
  // hardware_concurrency() may return 0 when the count is unknown, so the floor of 4 also covers
  // that: 2 threads give 4, 16 threads give 16.
  const int default_max = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = pg::splitPoolSettings(c.url);
    if (c.conninfo == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), core::ErrorKind::kInvalidArgument);
      // Each rejected URL fails on a pool setting, so the message starts with that setting's
      // prefix. This includes a duration without a unit (10) and a minimum of 3 over a maximum of
      // 2.
      EXPECT_TRUE(got.error().message().starts_with("cannot parse pool_")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->conninfo, c.conninfo);
    EXPECT_EQ(got->config.max_conns, c.max_conns == 0 ? default_max : c.max_conns);
    EXPECT_EQ(got->config.min_conns, c.min_conns);
    EXPECT_EQ(got->config.max_conn_lifetime, c.lifetime);
    EXPECT_EQ(got->config.max_conn_idle_time, c.idle);
  }
}

TEST(PoolConfig, MalformedURLFailsAtCreationWithLibpqTextWithoutThePassword) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The password is masked as it is spelled in the URL, percent escape included: s3cr%2Ft becomes
  // xxxxx, while the rest of libpq's text stays as it is.
  const Case kCases[] = {
      {"postgres://h/db?no_such_option=1", "invalid URI query parameter: \"no_such_option\""},
      // libpq quotes the whole URL in this one.
      {"postgres://u:s3cr%2Ft@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgres://u:xxxxx@[::1/db\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto pool = pg::Pool::create(testrt::shared().rt(), c.url);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), c.want);
  }
}

// ---- a live server ----------------------------------------------------------------------

TEST_F(PgTest, ParametersAndTypedValuesRoundTrip) {
  auto conn = connect();
  // Six fractional digits match the microsecond resolution of timestamptz, so the value can come
  // back exactly equal.
  auto t = core::parseTime("2026-12-17T09:32:08.123456Z");
  ASSERT_TRUE(t);
  core::Json doc = core::parseJSON(R"({"b":1,"a":[true,null,"x<y"]})").value();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a path through floating point would
  // return a neighbouring value. The two empty optionals are sent as NULL, one as text and one as
  // int.
  auto res = conn.execPrepared(
      timeout(),
      "SELECT $1::text, $2::int, $3::bigint, $4::float8, $5::bool, $6::timestamptz, "
      "$7::jsonb, $8::text, $9::int, now() AT TIME ZONE 'UTC' IS NOT NULL",
      pg::params(std::string("it's \"quoted\""), int32_t{-7}, int64_t{9007199254740993}, 0.1, true,
                 *t, doc, std::optional<std::string>(), std::optional<int64_t>()));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->rows(), 1);
  auto row = res->row(0);
  EXPECT_EQ(row.get<std::string>(0).value(), "it's \"quoted\"");
  EXPECT_EQ(row.get<int32_t>(1).value(), -7);
  EXPECT_EQ(row.get<int64_t>(2).value(), 9007199254740993);
  EXPECT_EQ(row.get<double>(3).value(), 0.1);
  EXPECT_EQ(row.get<bool>(4).value(), true);
  EXPECT_EQ(row.get<core::Time>(5).value(), *t);
  // jsonb does not keep the order of object keys, so both sides are sorted before they are
  // compared.
  EXPECT_EQ(core::sortKeys(row.get<core::Json>(6).value()), core::sortKeys(doc));
  EXPECT_EQ(row.get<std::optional<std::string>>(7).value(), std::nullopt);
  EXPECT_EQ(row.get<std::optional<int64_t>>(8).value(), std::nullopt);
  // Reading NULL into a type that cannot express it is an error, not an empty string. The message
  // names the column, which PostgreSQL calls "text" after the cast because the query gives no
  // alias.
  auto null_into_plain = row.get<std::string>(7);
  ASSERT_FALSE(null_into_plain);
  EXPECT_EQ(null_into_plain.error().message(), "column text is NULL");
  EXPECT_EQ(row.columnType(0), pg::kTextOid);
  EXPECT_EQ(row.columnType(6), pg::kJsonbOid);
  EXPECT_EQ(row.columnType(9), pg::kBoolOid);
}

TEST_F(PgTest, SpecialDoublesRoundTrip) {
  auto conn = connect();
  // The comparison below is exact, so the text or binary form used on the wire must keep every
  // bit, even at the extremes of the exponent range.
  const double kValues[] = {INFINITY, -INFINITY, 1e300, -2.5e-308, 123456.789};
  for (double v : kValues) {
    SCOPED_TRACE(v);
    auto res = conn.execPrepared(timeout(), "SELECT $1::float8", pg::params(v));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->row(0).get<double>(0).value(), v);
  }
  auto nan = conn.execPrepared(timeout(), "SELECT $1::float8", pg::params(NAN));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->row(0).get<double>(0).value()));
}

TEST_F(PgTest, TimestampsReadInUTCWhateverTheServerZone) {
  // The pool sets the session zone; a plain connection in another zone still parses.
  auto conn = connect();
  // Kolkata is five and a half hours ahead of UTC, so 03:04:05.5 UTC is sent as 08:34:05.5+05:30.
  // The typed read has to apply that offset, while text() shows the server's spelling unchanged.
  ASSERT_TRUE(conn.execSimple(timeout(), "SET TimeZone='Asia/Kolkata'"));
  auto res = conn.exec(timeout(),
                       "SELECT '2026-01-02 03:04:05.5+00'::timestamptz, "
                       "'2026-01-02 03:04:05.5+00'::timestamptz::text");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(core::formatTime(res->row(0).get<core::Time>(0).value()), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(res->row(0).text(1), "2026-01-02 08:34:05.5+05:30");

  auto p = pool();
  ASSERT_NE(p, nullptr);
  auto zone = p->exec(timeout(), "SELECT current_setting('TimeZone')");
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(zone->row(0).text(0), "UTC");
}

TEST_F(PgTest, ServerErrorsKeepSeverityMessageAndCode) {
  auto conn = connect();
  ASSERT_TRUE(conn.execSimple(timeout(), "CREATE TABLE t (id text PRIMARY KEY)"));
  // This row is what the unique violation case collides with, and the only one left for the count
  // at the end.
  ASSERT_TRUE(conn.execPrepared(timeout(), "INSERT INTO t VALUES ($1)", pg::params("a")));
  struct Case {
    const char* name;
    const char* sql;
    const char* want;
    core::ErrorKind kind;
  };
  // The kind follows the SQLSTATE: 23505 becomes kConflict so that callers can tell a duplicate
  // key apart, while the 42601 syntax errors become kInternal.
  const Case kCases[] = {
      {"unique violation", "INSERT INTO t VALUES ('a')",
       "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)",
       core::ErrorKind::kConflict},
      {"syntax", "SELEC 1", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)",
       core::ErrorKind::kInternal},
      // The extended protocol takes exactly one statement.
      {"two statements", "SELECT 1; SELECT 2",
       "ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)",
       core::ErrorKind::kInternal},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = conn.exec(timeout(), c.sql);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(res.error().kind(), c.kind);
    // An error in a statement is not a failure of the session; broken() must stay false, or a pool
    // would discard a healthy connection.
    EXPECT_FALSE(conn.broken());
  }
  // The connection stays usable after statement errors.
  auto ok = conn.exec(timeout(), "SELECT count(*) FROM t");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->row(0).get<int64_t>(0).value(), 1);
}

TEST_F(PgTest, OneOffStatementValuesAsTextWithTypeAndNullFlag) {
  // What a caller printing rows needs: text, type OID and NULL flag per value.
  auto conn = connect();
  auto res = conn.exec(timeout(),
                       "SELECT 1, 'a'::text, NULL::int, true UNION ALL SELECT 3, 'b', 4, false");
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->rows(), 2);
  ASSERT_EQ(res->columns(), 4);
  auto r0 = res->row(0);
  EXPECT_EQ(r0.text(0), "1");
  EXPECT_EQ(r0.columnType(0), pg::kInt4Oid);
  EXPECT_EQ(r0.text(1), "a");
  EXPECT_EQ(r0.columnType(1), pg::kTextOid);
  EXPECT_TRUE(r0.isNull(2));
  EXPECT_EQ(r0.text(3), "t");
  EXPECT_EQ(res->row(1).text(2), "4");
  // The new table holds one row, but the statement returns none to the client, so rows() is 0.
  auto upd = conn.exec(timeout(), "CREATE TEMP TABLE x AS SELECT 1 AS a");
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->rows(), 0);
}

TEST_F(PgTest, SimpleExecIsOneImplicitTransaction) {
  auto conn = connect();
  // PostgreSQL runs a multi-statement simple query as a single transaction unless it contains its
  // own transaction commands. The division by zero at the end therefore undoes both CREATE TABLEs
  // and the INSERT.
  auto bad = conn.execSimple(timeout(),
                             "CREATE TABLE a (x int); CREATE TABLE b (x int); "
                             "INSERT INTO a VALUES (1); SELECT 1/0;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  auto res = conn.exec(timeout(), "SELECT count(*) FROM pg_tables WHERE tablename IN ('a','b')");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->row(0).get<int64_t>(0).value(), 0);
  // The same table name can be created again, and this time the batch commits as a whole.
  ASSERT_TRUE(conn.execSimple(timeout(), "CREATE TABLE a (x int); INSERT INTO a VALUES (1);"));
  EXPECT_EQ(conn.exec(timeout(), "SELECT count(*) FROM a")->row(0).get<int64_t>(0).value(), 1);
}

TEST_F(PgTest, StreamKeepsRowsReadBeforeAServerError) {
  auto conn = connect();
  std::vector<int64_t> got;
  // g = 1 gives 10/2 = 5 and g = 2 gives 10/1 = 10; g = 3 divides by zero. The sink must already
  // have received the first two rows when the error arrives.
  auto st = conn.stream(timeout(), "SELECT 10/(3-g) FROM generate_series(1,5) g", {},
                        [&](const pg::Row& r) -> core::Status {
                          got.push_back(r.get<int64_t>(0).value());
                          return {};
                        });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10}));

  // A sink error stops the reading; the connection is left ready for the next statement.
  int calls = 0;
  auto stopped = conn.stream(timeout(), "SELECT g FROM generate_series(1,100) g", {},
                             [&](const pg::Row&) -> core::Status {
                               // Only the first of the 100 rows may reach the sink; its error
                               // becomes the result of stream().
                               ++calls;
                               return core::fail("enough");
                             });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(conn.exec(timeout(), "SELECT 1"));
}

TEST_F(PgTest, PreparedStatementsAreCachedPerConnection) {
  auto conn = connect();
  const std::string sql = "SELECT $1::int + 1";
  for (int i = 0; i < 3; ++i) {
    auto res = conn.execPrepared(timeout(), sql, pg::params(int32_t{i}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->row(0).get<int32_t>(0).value(), i + 1);
  }
  // Asks the session itself: three runs of the same text must leave one named statement there,
  // listed under the exact SQL. This query goes through exec(), which must not add an entry of its
  // own or the count would be 2.
  auto n = conn.exec(timeout(), "SELECT count(*), min(statement) FROM pg_prepared_statements");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->row(0).get<int64_t>(0).value(), 1);
  EXPECT_EQ(n->row(0).text(1), sql);
}

TEST_F(PgTest, EndedContextAbortsALongStatementPromptly) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const char* want;
    core::ErrorKind kind;
  };
  const Case kCases[] = {
      {"cancel", true, "context canceled", core::ErrorKind::kCancelled},
      {"deadline", false, "context deadline exceeded", core::ErrorKind::kDeadlineExceeded},
  };
  // Room for a replacement connection next to the one a case abandons.
  auto p = pool("pool_max_conns=2");
  ASSERT_NE(p, nullptr);
  // The statement waits for an advisory lock that the test holds throughout.
  auto admin = connect();
  // A session-level advisory lock lasts until it is unlocked or its session ends, so it stays held
  // while admin lives and the pooled statement cannot finish by itself.
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(7)"));
  // The text doubles as the prefix that sessionsRunning() searches for. The server lists the
  // statement with $1 unexpanded, so the same string matches in both cases.
  const std::string sql = "SELECT pg_advisory_xact_lock(7), $1::text";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cancel case has no deadline, so only the canceller thread can end it; the other case
    // ends by itself after 300 ms.
    auto ctx = c.cancel ? testrt::background().withCancel() : testrt::shared().timeout(300ms);
    // Declared outside the if so that the thread lives until the end of the iteration, where the
    // jthread destructor joins it before the next case starts.
    std::jthread canceller;
    if (c.cancel) {
      // Once the server runs the statement.
      canceller = std::jthread([&, ctx] {
        EXPECT_TRUE(sessionsRunning(sql, 1));
        ctx.cancel();
      });
    }
    auto start = Clock::now();
    auto res = p->exec(ctx, sql, pg::params("tag-" + std::string(c.name)));
    auto took = Clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(res.error().kind(), c.kind);
    if (!c.cancel) {
      EXPECT_LT(took, 2s);  // from the deadline's start; the cancel case waits for the server
    }
    // The server stops the statement too (a cancel request reached it), lock or not.
    EXPECT_TRUE(sessionsRunning(sql, 0)) << "the waiting statement still runs on the server";
  }
  // The pool recovers: the abandoned connection was dropped, not handed out again.
  EXPECT_TRUE(p->ping(timeout()));
}

TEST_F(PgTest, AcquireWaitsForAFreeConnectionUntilTheContextEnds) {
  // With a single connection, the second acquire has to wait while held keeps the first.
  auto p = pool("pool_max_conns=1");
  ASSERT_NE(p, nullptr);
  auto held = p->acquire(timeout());
  ASSERT_TRUE(held) << held.error().message();

  auto start = Clock::now();
  auto waited = p->acquire(testrt::shared().timeout(200ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  // The lower bound lies below the 200 ms deadline to leave some slack; it shows that acquire
  // waited instead of failing at once on a full pool.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // Read before the releaser starts, because that thread moves the lease out of held.
  int pid = (*held)->backendPid();
  std::jthread releaser([&] {
    // Once the acquire below waits.
    EXPECT_TRUE(fakes::waitUntil([&] { return p->stats().waiting == 1; }));
    // Moving the lease into a local ends it when the lambda returns, which hands the connection
    // back to the pool and wakes the waiting acquire.
    auto gone = std::move(*held);
  });
  auto next = p->acquire(timeout(5s));
  releaser.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)->backendPid(), pid);  // the same connection, reused
  EXPECT_EQ(p->stats().total, 1);
}

TEST_F(PgTest, ConnectionAgesAreTheRuntimesTime) {
  // Lifetimes, idle times and the health checks that enforce them run on the pool's
  // runtime: here a clock that moves only when the test says so.
  pgtest::FakeRuntime fake;
  // Has to come before the first pool() call, since the fixture passes *rt_ to Pool::create.
  rt_ = &fake.rt.rt();
  // Collects the pids in a set, so a connection handed out twice would make the result smaller
  // than the number of leases.
  auto pids = [](std::vector<pg::Pool::Lease>& leases) {
    std::set<int> out;
    for (auto& l : leases) {
      out.insert(l->backendPid());
    }
    return out;
  };

  // Idle connections beyond min_conns go at the health check after their idle time.
  auto p = pool("pool_max_conns=3&pool_min_conns=1&pool_max_conn_idle_time=30s");
  ASSERT_NE(p, nullptr);
  {
    // All three leases are held together, which forces three separate connections. They go back
    // when the block ends, so the idle count below is 3.
    std::vector<pg::Pool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto l = p->acquire(timeout());
      ASSERT_TRUE(l) << l.error().message();
      leases.push_back(std::move(*l));
    }
    EXPECT_EQ(pids(leases).size(), 3u);
  }
  EXPECT_EQ(p->stats().idle, 3);
  fake.clock.advance(std::chrono::minutes(1));  // the check falls due; each has idled 1 min
  // The check runs in the background, so its effect is polled. Idling for 1 minute exceeds the 30
  // s limit for all three connections, yet one must stay because pool_min_conns is 1.
  EXPECT_TRUE(fakes::waitUntil([&] { return p->stats().total == 1; }))
      << "total " << p->stats().total;
  p.reset();

  // A connection past its lifetime is not handed out again.
  auto q = pool("pool_max_conns=1&pool_max_conn_lifetime=1h");
  ASSERT_NE(q, nullptr);
  auto first = q->exec(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().message();
  // Nothing has moved the clock since the first statement, so the pool's only connection is still
  // young and the backend pid must be the same.
  auto same = q->exec(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->row(0).get<int64_t>(0).value(), first->row(0).get<int64_t>(0).value());
  // Takes the connection's age to the configured hour, so the next statement has to run in a new
  // session with another pid.
  fake.clock.advance(std::chrono::hours(1));
  auto next = q->exec(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->row(0).get<int64_t>(0).value(), first->row(0).get<int64_t>(0).value());
}

TEST_F(PgTest, BrokenConnectionsAreReplaced) {
  auto p = pool("pool_max_conns=2");
  ASSERT_NE(p, nullptr);
  auto first = p->exec(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().message();
  int64_t pid = first->row(0).get<int64_t>(0).value();

  // The server ends the idle pooled session; the next statement must not fail on it.
  auto admin = connect();
  // The second argument makes the server wait up to 5000 ms for the session to end, and it returns
  // true only once that has happened. Without the wait, the next statement might still find the
  // old session alive.
  auto killed =
      admin.exec(timeout(), "SELECT pg_terminate_backend($1::int, 5000)", pg::params(pid));
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_TRUE(killed->row(0).get<bool>(0).value());

  auto next = p->exec(timeout(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->row(0).get<int64_t>(0).value(), pid);

  // A session that breaks during a statement is reported and then dropped.
  // The statement waits for an advisory lock that the test holds; its session is ended
  // while the server runs it.
  ASSERT_TRUE(admin.exec(timeout(), "SELECT pg_advisory_lock(8)"));
  // Holds a lease instead of using p->exec(), so that the pid is known beforehand and broken() can
  // be checked afterwards.
  auto lease = p->acquire(timeout());
  ASSERT_TRUE(lease);
  int busy_pid = (*lease)->backendPid();
  // Runs beside the blocked statement and opens its own connection for the kill. Waiting until the
  // server lists the statement as active makes sure that the session ends during it, not before.
  std::jthread killer([&] {
    EXPECT_TRUE(sessionsRunning("SELECT pg_advisory_xact_lock(8)", 1));
    auto other = connect();
    [[maybe_unused]] auto r = other.exec(timeout(), "SELECT pg_terminate_backend($1::int)",
                                         pg::params(int32_t{busy_pid}));
  });
  auto broken = (*lease)->exec(timeout(), "SELECT pg_advisory_xact_lock(8)");
  killer.join();
  ASSERT_FALSE(broken);
  // Losing the session is reported as kUnavailable, unlike the statement errors above, which leave
  // the connection usable.
  EXPECT_EQ(broken.error().kind(), core::ErrorKind::kUnavailable) << broken.error().message();
  EXPECT_TRUE((*lease)->broken());
  {
    // Returns the broken connection to the pool at the end of the block; the ping that follows
    // must then succeed on a different one.
    auto drop = std::move(*lease);
  }
  EXPECT_TRUE(p->ping(timeout()));
  EXPECT_LE(p->stats().total, 2);
}

TEST_F(PgTest, ConnectionErrorsCarryLibpqText) {
  auto base = pg::parseConnString(db_->dsn());
  ASSERT_TRUE(base);
  // Builds a variant of the working parameters: each overridden key is erased first and then
  // appended, so it occurs only once. It edits a copy, which leaves base intact for the other
  // cases.
  auto with = [&](std::vector<std::pair<std::string, std::string>> over) {
    pg::ConnParams ps = *base;
    for (auto& [k, v] : over) {
      std::erase_if(ps, [&](const auto& kv) { return kv.first == k; });
      ps.emplace_back(k, v);
    }
    return ps;
  };
  struct Case {
    const char* name;
    pg::ConnParams params;
    const char* want_part;
  };
  const Case kCases[] = {
      {"wrong password", with({{"password", "not-the-password"}}),
       "password authentication failed for user \"harness\""},
      {"nothing listening", with({{"port", std::to_string(testdb::freePort("127.0.0.2"))}}),
       "Connection refused"},
      {"no such database", with({{"dbname", "hr_no_such_db"}}),
       "database \"hr_no_such_db\" does not exist"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = pg::Connection::open(testrt::shared().rt(), timeout(), c.params);
    ASSERT_FALSE(conn);
    // Only a part is compared, because libpq's full text also carries details such as the host and
    // port, which differ between test servers.
    EXPECT_NE(conn.error().message().find(c.want_part), std::string::npos)
        << conn.error().message();
    EXPECT_EQ(conn.error().kind(), core::ErrorKind::kUnavailable);
    // libpq ends its messages with a newline; comparing the text with its trimmed self checks that
    // no such white space is passed on.
    EXPECT_EQ(conn.error().message(), std::string(core::trimSpace(conn.error().message())));
  }
}

TEST_F(PgTest, TLSVerifiesTheServerCertificate) {
  const char* ca = std::getenv("HARNESS_TEST_PG_CA");
  const char* host = std::getenv("HARNESS_TEST_PG_HOST");
  const char* port = std::getenv("HARNESS_TEST_PG_PORT");
  const char* pwfile = std::getenv("HARNESS_TEST_DB_PASSWORD_FILE");
  // These variables come from the environment of the test run, so a server without them skips the
  // test instead of failing it.
  if (!ca || !host || !port || !pwfile) {
    GTEST_SKIP() << "the test server's CA, host, port or password file is not exported";
  }
  auto password = core::readFileTrim(pwfile);
  ASSERT_TRUE(password) << password.error().message();
  // verify-full checks the certificate chain against sslrootcert and also that the certificate
  // matches the host name, so host must be a name the certificate carries.
  pg::ConnParams params = {{"host", host},          {"port", port},
                           {"dbname", db_->name()}, {"user", "harness"},
                           {"password", *password}, {"sslmode", "verify-full"},
                           {"sslrootcert", ca},     {"connect_timeout", "10"}};
  auto conn = pg::Connection::open(testrt::shared().rt(), timeout(), params);
  ASSERT_TRUE(conn) << conn.error().message();
  // Asks the server whether this very session is encrypted, instead of relying on the client's
  // settings.
  auto ssl = conn->exec(timeout(), "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(ssl) << ssl.error().message();
  EXPECT_TRUE(ssl->row(0).get<bool>(0).value());
}

// A TCP listener that accepts and then never answers, so that a connection attempt hangs
// in the start-up exchange.
class SilentServer {
 public:
  // accept() is not called: the kernel completes the TCP handshake for connections in the listen
  // backlog. The client's connect therefore succeeds, and its first message is never answered.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one;
    // getsockname() reads the choice back after the bind.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  // The object owns the descriptor, and a copy would close it a second time.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PgConnect, HonoursContextAndConnectTimeout) {
  SilentServer silent;
  pg::ConnParams params = {{"host", "127.0.0.1"},
                           {"port", std::to_string(silent.port())},
                           {"dbname", "x"},
                           {"user", "x"},
                           {"sslmode", "disable"}};
  // No connect_timeout is set yet, so only the 300 ms context can end this attempt, and the error
  // is the context's.
  auto start = Clock::now();
  auto conn = pg::Connection::open(testrt::shared().rt(), testrt::shared().timeout(300ms), params);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);

  params.emplace_back("connect_timeout", "1");  // read as 2 s, as libpq does
  start = Clock::now();
  // Now the context has no deadline, so the connect timeout alone ends the attempt, with libpq's
  // wording instead of the context's.
  conn = pg::Connection::open(testrt::shared().rt(), testrt::background(), params);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "timeout expired");
  // The bound of 1900 ms leaves slack below the 2 s timeout but would still catch a timeout of 1 s
  // taken literally.
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(PgConnect, ConnectTimeoutRunsOnTheRuntimesClock) {
  // Only the runtime's clock ends the attempt: the test keeps moving it past the connect
  // timeout (the attempt reads the time when it starts) until the attempt gives up, which it
  // sees within a second of real time.
  SilentServer silent;
  pgtest::FakeRuntime fake;
  const pg::ConnParams params = {{"host", "127.0.0.1"},  {"port", std::to_string(silent.port())},
                                 {"dbname", "x"},        {"user", "x"},
                                 {"sslmode", "disable"}, {"connect_timeout", "10"}};
  std::atomic<bool> done{false};
  // Needs a value before the thread assigns the real one; "not run" would show up in the message
  // check if that never happened.
  core::Result<pg::Connection> conn = core::fail(core::ErrorKind::kUnknown, "not run");
  std::jthread opener([&] {
    conn = pg::Connection::open(fake.rt, testrt::background(), params);
    done = true;
  });
  EXPECT_TRUE(fakes::waitUntil([&] {
    // Each step of an hour far exceeds the 10 s timeout. One step alone might come before the
    // attempt has read its start time and so would not count, hence the repetition.
    fake.clock.advance(std::chrono::hours(1));
    return done.load();
  }));
  // The join makes the thread's write to conn visible here; conn must not be read before it.
  opener.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "timeout expired");
}

}  // namespace
