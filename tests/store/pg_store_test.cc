/*
 * Runs the store against a real PostgreSQL server and checks both what its calls return and what
 * ends up in the tables. The fixture gives each test a database and a separate connection, which
 * reads and changes rows without going through the store; openStore applies the schema and has to
 * run before a test uses store_. The start-up and restart tests do without the fixture, because
 * they need servers that are absent, stopped or restarted. Races are settled by guarded updates in
 * the database, so those tests start several threads and count the winners.
 */
#include "store/pg_store.h"

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "fakes/wait.h"
#include "pg/connection.h"
#include "store/run_leases.h"
#include "store/run_locks.h"
#include "support/scratch_cluster.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each call makes a new context with its own 30 seconds. A statement that hangs then fails by
// itself, and a slow step does not use up the time of the next one.
core::Context ctx30() { return testrt::shared().timeout(30s); }

// One attempt and no wait: the fixture's database is known to be up, so a failure comes from the
// schema or the settings and should be seen at once.
core::Result<std::unique_ptr<store::PgStore>> openOnce(const std::string& dsn) {
  return store::openStoreWithRetryForTest(testrt::shared().rt(), ctx30(), dsn, 1, 0s);
}

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp, and GoogleTest then leaves out the test body, so db_ and
  // conn_ are set whenever a test runs.
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto db = testdb::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto conn = db_->connect();
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::make_unique<pg::Connection>(std::move(*conn));
  }

  // Opens a store on the fixture's database, which applies the schema, and puts it in store_.
  // Extra settings are appended to the DSN with "?" or, if it already has a query part, with "&".
  // On a second call the new store is opened while the old one still exists, since the assignment
  // comes last. A failed ASSERT leaves only this function, not the test that called it.
  void openStore(const std::string& settings = "") {
    std::string dsn = db_->dsn();
    if (!settings.empty()) {
      dsn += (dsn.find('?') == std::string::npos ? "?" : "&") + settings;
    }
    auto s = openOnce(dsn);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // A statement on the test's own connection; fails the test on error.
  pg::QueryResult sql(const std::string& text, const std::vector<pg::Param>& params = {}) {
    auto r = conn_->exec(ctx30(), text, params);
    // The message is built only if the expectation fails, which is the one case where r.error()
    // may be read. The caller then gets an empty result and the test goes on.
    EXPECT_TRUE(r) << text << ": " << r.error().message();
    return r ? std::move(*r) : pg::QueryResult();
  }
  // The rows of a query, each as its values' text joined by "|" (NULL as "<null>").
  std::vector<std::string> rows(const std::string& text,
                                const std::vector<pg::Param>& params = {}) {
    std::vector<std::string> out;
    auto r = sql(text, params);
    for (int i = 0; i < r.rows(); ++i) {
      std::string line;
      for (int c = 0; c < r.columns(); ++c) {
        line += (c ? "|" : "");
        line += r.row(i).isNull(c) ? std::string("<null>") : std::string(r.row(i).text(c));
      }
      out.push_back(line);
    }
    return out;
  }
  // The text of the single row, or a marker such as "<0 rows>" if there is not exactly one, so
  // that a failed comparison shows how many came back.
  std::string one(const std::string& text, const std::vector<pg::Param>& params = {}) {
    auto r = rows(text, params);
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
  }

  // Every column of the public tables, in table and column order, and the keys.
  std::vector<std::string> schemaDump() {
    // The ordinal position is part of the order, and PostgreSQL puts a column added by ALTER TABLE
    // behind the existing ones. An upgraded database gives the same dump as a new one only if its
    // columns were added in the order in which a new table has them.
    auto cols = rows(
        "SELECT table_name, column_name, data_type, is_nullable, coalesce(column_default,'') "
        "FROM information_schema.columns WHERE table_schema='public' "
        "ORDER BY table_name, ordinal_position");
    // The definitions are PostgreSQL's own rendering of keys and indexes, so the way the schema
    // text spells them makes no difference to the dump.
    auto keys = rows(
        "SELECT conrelid::regclass::text, pg_get_constraintdef(oid) FROM pg_constraint "
        "WHERE connamespace='public'::regnamespace ORDER BY 1, 2");
    auto idx =
        rows("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname='public' ORDER BY 1");
    cols.insert(cols.end(), keys.begin(), keys.end());
    cols.insert(cols.end(), idx.begin(), idx.end());
    return cols;
  }

  // Members are destroyed in reverse order, so the store and the connection are closed before the
  // database they use is released.
  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<pg::Connection> conn_;
  std::unique_ptr<store::PgStore> store_;
};

// ---- schema -----------------------------------------------------------------------------

const std::vector<std::string> kSchemaDump = {
    "events|id|bigint|NO|nextval('events_id_seq'::regclass)",
    "events|run_id|text|YES|",
    "events|scenario_id|text|YES|",
    "events|ts|timestamp with time zone|NO|now()",
    "events|kind|text|NO|",
    "events|actor|text|NO|",
    "events|payload|jsonb|NO|'{}'::jsonb",
    "injections|id|bigint|NO|nextval('injections_id_seq'::regclass)",
    "injections|run_id|text|NO|",
    "injections|scenario_id|text|NO|",
    "injections|t_inject|timestamp with time zone|YES|",
    "injections|t_clear|timestamp with time zone|YES|",
    "injections|method|text|NO|",
    "injections|params|jsonb|NO|'{}'::jsonb",
    "injections|epoch|bigint|YES|",
    "injections|revert_error|text|YES|",
    "injections|revert_failed_at|timestamp with time zone|YES|",
    "injections|revert_attempts|integer|NO|0",
    "injections|revert_next_at|timestamp with time zone|YES|",
    "injections|cleared_by|text|YES|",
    "proposals|token|text|NO|",
    "proposals|run_id|text|YES|",
    "proposals|scenario_id|text|YES|",
    "proposals|action_id|text|NO|",
    "proposals|target|jsonb|NO|'{}'::jsonb",
    "proposals|created_at|timestamp with time zone|NO|now()",
    "proposals|approved_at|timestamp with time zone|YES|",
    "proposals|approved_by|text|YES|",
    "proposals|executed_at|timestamp with time zone|YES|",
    "proposals|expires_at|timestamp with time zone|NO|",
    "proposals|rejected_at|timestamp with time zone|YES|",
    "runs|run_id|text|NO|",
    "runs|campaign|text|NO|",
    "runs|started_at|timestamp with time zone|NO|now()",
    "runs|finished_at|timestamp with time zone|YES|",
    "runs|drift_before|integer|YES|",
    "runs|drift_after|integer|YES|",
    "runs|git_sha|text|YES|",
    "runs|status|text|NO|'running'::text",
    "runs|notes|text|YES|",
    "runs|model|text|YES|",
    "runs|auto_approve_after_s|integer|YES|",
    "runs|scenario_hashes|jsonb|YES|",
    "runs|skip_revert|boolean|YES|",
    "runs|owner|text|YES|",
    "runs|epoch|bigint|NO|0",
    "runs|lease_until|timestamp with time zone|YES|",
    "runs|renewed_at|timestamp with time zone|YES|",
    "runs|baseline_s|double precision|YES|",
    "runs|min_observe_s|double precision|YES|",
    "runs|observe_timeout_s|double precision|YES|",
    "runs|judge_every_s|double precision|YES|",
    "runs|shadow|boolean|YES|",
    "runs|objectives|text|YES|",
    "scenarios|scenario_id|text|NO|",
    "scenarios|path|text|NO|",
    "scenarios|asset|text|NO|",
    "scenarios|expected_layer|integer|NO|",
    "scenarios|ground_truth_label|text|NO|",
    "scenarios|ground_truth_action|text|NO|",
    "scenarios|injection_spec|jsonb|NO|",
    "verdicts|id|bigint|NO|nextval('verdicts_id_seq'::regclass)",
    "verdicts|run_id|text|NO|",
    "verdicts|scenario_id|text|NO|",
    "verdicts|layer_actual|integer|YES|",
    "verdicts|recovered|boolean|NO|",
    "verdicts|mttd_s|double precision|YES|",
    "verdicts|mtta_s|double precision|YES|",
    "verdicts|mttr_s|double precision|YES|",
    "verdicts|diagnosis_score|double precision|YES|",
    "verdicts|action_match|boolean|YES|",
    "verdicts|misjudge_count|integer|NO|0",
    "verdicts|notes|text|YES|",
    "verdicts|created_at|timestamp with time zone|NO|now()",
    "verdicts|ttr_s|double precision|YES|",
    "verdicts|impaired_from|timestamp with time zone|YES|",
    "verdicts|restored_at|timestamp with time zone|YES|",
    "verdicts|proposal_s|double precision|YES|",
    "verdicts|proposal_action|text|YES|",
    "verdicts|proposal_match|boolean|YES|",
    "verdicts|proposal_approved_s|double precision|YES|",
    "verdicts|recovered_before_approval|boolean|YES|",
    "events|PRIMARY KEY (id)",
    "injections|FOREIGN KEY (run_id) REFERENCES runs(run_id)",
    "injections|PRIMARY KEY (id)",
    "proposals|PRIMARY KEY (token)",
    "runs|PRIMARY KEY (run_id)",
    "scenarios|PRIMARY KEY (scenario_id)",
    "verdicts|FOREIGN KEY (run_id) REFERENCES runs(run_id)",
    "verdicts|PRIMARY KEY (id)",
    "events_pkey|CREATE UNIQUE INDEX events_pkey ON public.events USING btree (id)",
    "events_proposal_idx|CREATE INDEX events_proposal_idx ON public.events USING btree "
    "(((payload ->> 'token_suffix'::text))) WHERE (kind = 'proposal'::text)",
    "events_run_idx|CREATE INDEX events_run_idx ON public.events USING btree (run_id, "
    "scenario_id, ts)",
    "injections_open_idx|CREATE INDEX injections_open_idx ON public.injections USING btree "
    "(run_id) WHERE (t_clear IS NULL)",
    "injections_pkey|CREATE UNIQUE INDEX injections_pkey ON public.injections USING btree (id)",
    "proposals_pkey|CREATE UNIQUE INDEX proposals_pkey ON public.proposals USING btree (token)",
    "runs_pkey|CREATE UNIQUE INDEX runs_pkey ON public.runs USING btree (run_id)",
    "scenarios_pkey|CREATE UNIQUE INDEX scenarios_pkey ON public.scenarios USING btree "
    "(scenario_id)",
    "verdicts_pkey|CREATE UNIQUE INDEX verdicts_pkey ON public.verdicts USING btree (id)",
};

// The expected list has the columns first, then the keys, then the indexes, just as schemaDump
// joins them. A change to the schema has to be repeated there, in PostgreSQL's wording: a serial
// id, for example, shows up as bigint with a nextval default.
TEST_F(StoreTest, SchemaOnAnEmptyDatabaseMakesEveryTableColumnKeyAndIndex) {
  openStore();
  EXPECT_EQ(schemaDump(), kSchemaDump);
}

TEST_F(StoreTest, SchemaAppliedTwiceChangesNothing) {
  openStore();
  ASSERT_TRUE(store_->createRun(ctx30(), "run-a", "c", 1, "sha", "", "", std::nullopt));
  auto before = schemaDump();
  // The second opening runs the schema again over tables that already hold a row; neither the
  // structure nor the row may change.
  openStore();
  EXPECT_EQ(schemaDump(), before);
  EXPECT_EQ(one("SELECT run_id, drift_before, git_sha FROM runs"), "run-a|1|sha");
}

TEST_F(StoreTest, SchemaUpgradesAnOlderDatabaseKeepingItsRows) {
  // Two tables in an earlier shape, each with one row; the remaining tables are missing
  // altogether. The text holds several statements, which PostgreSQL accepts in one call of its
  // simple protocol but not as a statement with parameters.
  ASSERT_TRUE(conn_->execSimple(ctx30(), R"(
    CREATE TABLE runs (run_id text PRIMARY KEY, campaign text NOT NULL,
      started_at timestamptz NOT NULL DEFAULT now(), finished_at timestamptz,
      drift_before int, drift_after int, git_sha text, status text NOT NULL DEFAULT 'running',
      notes text);
    CREATE TABLE proposals (token text PRIMARY KEY, run_id text, scenario_id text,
      action_id text NOT NULL, target jsonb NOT NULL DEFAULT '{}'::jsonb,
      created_at timestamptz NOT NULL DEFAULT now(), approved_at timestamptz,
      approved_by text, executed_at timestamptz, expires_at timestamptz NOT NULL);
    INSERT INTO runs (run_id, campaign, started_at, drift_before, git_sha, status, notes)
      VALUES ('run-old', 'camp', '2025-01-02 03:04:05+00', 4, 'abc', 'finished', 'n');
    INSERT INTO proposals (token, action_id, target, created_at, approved_by, expires_at)
      VALUES ('apr-old', 'k8s.rollout_restart', '{"x": 1}', '2025-01-02 03:04:05+00', 'ann',
              '2025-01-02 04:04:05+00');
  )"));
  openStore();
  // The same list as for an empty database: adding the missing columns and creating the missing
  // tables must lead to an identical schema, column order included.
  EXPECT_EQ(schemaDump(), kSchemaDump);
  EXPECT_EQ(one("SELECT run_id, campaign, started_at, drift_before, git_sha, status, notes, "
                "model, auto_approve_after_s, scenario_hashes, skip_revert FROM runs"),
            "run-old|camp|2025-01-02 03:04:05+00|4|abc|finished|n|<null>|<null>|<null>|<null>");
  // The run's settings read as absent for the old row, and can be recorded on it.
  auto old_run = store_->runs(ctx30(), "run-old");
  ASSERT_TRUE(old_run.ok()) << old_run.err->message();
  ASSERT_EQ(old_run.rows.size(), 1u);
  EXPECT_FALSE(old_run.rows[0].baseline_s || old_run.rows[0].min_observe_s ||
               old_run.rows[0].observe_timeout_s || old_run.rows[0].judge_every_s ||
               old_run.rows[0].objectives);
  ASSERT_TRUE(store_->setRunSettings(ctx30(), "run-old",
                                     {.baseline_s = 300,
                                      .min_observe_s = 180,
                                      .observe_timeout_s = 900,
                                      .judge_every_s = 0.25,
                                      .objectives = R"({"names":["a"]})"}));
  old_run = store_->runs(ctx30(), "run-old");
  ASSERT_EQ(old_run.rows.size(), 1u);
  EXPECT_EQ(old_run.rows[0].baseline_s, 300.0);
  EXPECT_EQ(old_run.rows[0].min_observe_s, 180.0);
  EXPECT_EQ(old_run.rows[0].observe_timeout_s, 900.0);
  EXPECT_EQ(old_run.rows[0].judge_every_s, 0.25);
  EXPECT_EQ(old_run.rows[0].objectives, R"({"names":["a"]})");
  // Recording the settings must leave the other columns alone, so the finished run stays finished.
  EXPECT_EQ(old_run.rows[0].status, "finished");
  // A run recorded before shadow runs existed was a live one; the mark reads back.
  EXPECT_FALSE(old_run.rows[0].shadow);
  ASSERT_TRUE(store_->markRunShadow(ctx30(), "run-old"));
  old_run = store_->runs(ctx30(), "run-old");
  ASSERT_EQ(old_run.rows.size(), 1u);
  EXPECT_TRUE(old_run.rows[0].shadow);
  EXPECT_EQ(one("SELECT token, action_id, target::text, approved_by, expires_at, rejected_at "
                "FROM proposals"),
            "apr-old|k8s.rollout_restart|{\"x\": 1}|ann|2025-01-02 04:04:05+00|<null>");
}

TEST_F(StoreTest, SchemaUpgradesVerdictsWithoutTheRestoreColumns) {
  // The verdicts table as it was before it had the restore columns, with one row.
  ASSERT_TRUE(conn_->execSimple(ctx30(), R"(
    CREATE TABLE runs (run_id text PRIMARY KEY, campaign text NOT NULL,
      started_at timestamptz NOT NULL DEFAULT now(), finished_at timestamptz,
      drift_before int, drift_after int, git_sha text, status text NOT NULL DEFAULT 'running',
      notes text);
    CREATE TABLE verdicts (id bigserial PRIMARY KEY,
      run_id text NOT NULL REFERENCES runs(run_id), scenario_id text NOT NULL,
      layer_actual int, recovered boolean NOT NULL, mttd_s double precision,
      mtta_s double precision, mttr_s double precision, diagnosis_score double precision,
      action_match boolean, misjudge_count int NOT NULL DEFAULT 0, notes text,
      created_at timestamptz NOT NULL DEFAULT now());
    INSERT INTO runs (run_id, campaign) VALUES ('run-old', 'camp');
    INSERT INTO verdicts (run_id, scenario_id, layer_actual, recovered, mttr_s, notes)
      VALUES ('run-old', 's1', 1, true, 330, 'slo ok');
  )"));
  openStore();
  EXPECT_EQ(schemaDump(), kSchemaDump);
  auto got = store_->verdicts(ctx30(), "run-old");
  ASSERT_TRUE(got.ok()) << got.err->message();
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].mttr_s, 330.0);
  EXPECT_EQ(got.rows[0].notes, "slo ok");
  // The new figures are absent and not worked out from the old ones: the mttr_s of 330 is not
  // carried over into ttr_s.
  EXPECT_FALSE(got.rows[0].ttr_s || got.rows[0].impaired_from || got.rows[0].restored_at);
  EXPECT_FALSE(got.rows[0].proposal_s || got.rows[0].proposal_action ||
               got.rows[0].proposal_match || got.rows[0].proposal_approved_s ||
               got.rows[0].recovered_before_approval);

  // A new verdict of the upgraded table keeps its restore and proposal figures.
  store::Verdict v;
  v.run_id = "run-old";
  v.scenario_id = "s2";
  v.ttr_s = 36;
  v.impaired_from = core::parseTime("2026-12-17T02:35:00Z").value();
  v.restored_at = core::parseTime("2026-12-17T02:35:36Z").value();
  v.proposal_s = 12.5;
  v.proposal_action = "k8s.rollout_restart";
  v.proposal_match = false;
  v.proposal_approved_s = 42;
  v.recovered_before_approval = true;
  ASSERT_TRUE(store_->insertVerdict(ctx30(), v));
  EXPECT_EQ(one("SELECT ttr_s, impaired_from, restored_at FROM verdicts WHERE scenario_id='s2'"),
            "36|2026-12-17 02:35:00+00|2026-12-17 02:35:36+00");
  got = store_->verdicts(ctx30(), "run-old");
  ASSERT_TRUE(got.ok()) << got.err->message();
  ASSERT_EQ(got.rows.size(), 2u);
  // Comparing the JSON of both covers each field that toJSON writes, without naming them here. The
  // verdicts come back in the order of insertion, so the new one is second.
  EXPECT_EQ(store::toJSON(got.rows[1]), store::toJSON(v));
}

TEST_F(StoreTest, FailingSchemaStatementAppliesNothing) {
  // A composite type named like the last table: its CREATE TABLE IF NOT EXISTS skips it and
  // the final ALTER TABLE fails, after every other statement of the text has run.
  sql("CREATE TYPE proposals AS (x int)");
  auto s = openOnce(db_->dsn());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "schema: ERROR: \"proposals\" is a composite type (SQLSTATE 42809)");
  // The store puts "schema: " in front of the message and keeps the database's own error, without
  // that prefix, as the cause.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(),
            "ERROR: \"proposals\" is a composite type (SQLSTATE 42809)");
  // The earlier statements had succeeded, so a count of 0 shows that the schema is applied in one
  // transaction and rolled back as a whole.
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
}

// ---- start-up ---------------------------------------------------------------------------

TEST(StoreStartup, FailsAfterTheLastAttemptWithTheLastError) {
  HARNESS_SKIP_WITHOUT_PG();
  // Connecting to a free loopback port is refused at once instead of running into a timeout, so
  // the time measured below consists almost entirely of the waits between attempts.
  const int port = testdb::freePort("127.0.0.2");
  struct Case {
    const char* name;
    std::string dsn;
    std::string want_prefix;
  };
  const Case kCases[] = {
      {"nothing listens",
       "postgres://harness:x@127.0.0.2:" + std::to_string(port) + "/harness?sslmode=require",
       "connection to server at \"127.0.0.2\", port " + std::to_string(port) +
           " failed: Connection refused"},
      {"malformed URL", "postgres://h:notaport/db", "invalid integer value \"notaport\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    // Three attempts with 100 ms after each, the last one included, take at least 300 ms. The
    // malformed URL goes through the same attempts, although repeating it cannot help: the opener
    // does not tell lasting errors from passing ones.
    auto s = store::openStoreWithRetryForTest(testrt::shared().rt(), testrt::background(), c.dsn, 3,
                                              100ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.want_prefix)) << s.error().message();
    EXPECT_EQ(s.error().cause(), nullptr);  // unchanged, not wrapped
    EXPECT_GE(took, 300ms);                 // a wait follows every failed attempt
    EXPECT_LT(took, 5s);
  }
}

TEST(StoreStartup, EndedContextStopsTheWaiting) {
  HARNESS_SKIP_WITHOUT_PG();
  std::string dsn =
      "postgres://harness:x@127.0.0.2:" + std::to_string(testdb::freePort("127.0.0.2")) +
      "/harness";
  auto start = Clock::now();
  // Thirty attempts with waits of 2 s would take about a minute, but the context ends after 300
  // ms, during the first wait. Returning in under 2 s shows that the wait itself is cut short, and
  // the context's error takes the place of the refused connection's.
  auto s = store::openStoreWithRetryForTest(testrt::shared().rt(), testrt::shared().timeout(300ms),
                                            dsn, 30, 2s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(StoreStartup, WaitsForADatabaseThatComesUpLate) {
  HARNESS_SKIP_WITHOUT_PG();
  auto cluster = testdb::ScratchCluster::create();
  ASSERT_TRUE(cluster) << cluster.error().message();
  // Stopped before the opener starts, so its first attempt is bound to fail.
  ASSERT_TRUE((*cluster)->stop());

  // The waits between attempts run on a clock of the test's own: the database comes up once
  // an attempt has failed and the opener waits for the next.
  core::FakeClock clock;
  testrt::TestRuntime rt(clock);
  // Opening blocks until it succeeds or gives up, so it runs on its own thread while the test
  // starts the server and moves the clock.
  auto opening = std::async(std::launch::async, [&] {
    return store::openStoreWithRetryForTest(rt, rt.background(), (*cluster)->dsn(), 60, 250ms);
  });
  // The results are kept in variables and asserted only after opening.get(). A failed ASSERT here
  // would leave the test at once, and the future from std::async would then block in its
  // destructor, waiting for an opener that sleeps on a clock nobody moves.
  const bool waiting = clock.nextSleep(60s).has_value();
  const bool started = (*cluster)->start();
  // Ends the opener's waits (and, should the server not come up, its remaining attempts).
  const bool opened = fakes::waitUntil([&] {
    // Each poll asks for a pending sleep without waiting for one and moves the fake clock to its
    // end. The waits of 250 ms thus take no real time, and the loop ends when the opener has
    // returned.
    if (auto end = clock.nextSleep(0ms)) {
      clock.advanceTo(*end);
    }
    return opening.wait_for(0s) == std::future_status::ready;
  });
  auto s = opening.get();
  EXPECT_TRUE(waiting) << "the first attempt did not fail";
  ASSERT_TRUE(started);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->ping(ctx30()));
  auto runs = (*s)->runs(ctx30(), "");
  EXPECT_TRUE(runs.ok());
}

TEST(StoreRestart, OperationsSucceedAfterTheServerRestartsWithoutANewStore) {
  HARNESS_SKIP_WITHOUT_PG();
  auto cluster = testdb::ScratchCluster::create();
  ASSERT_TRUE(cluster) << cluster.error().message();
  // Joined with "&", which relies on the cluster's DSN already having a query part. The limit of
  // four leaves room for the three readers below and one more caller.
  auto s = store::openStoreWithRetryForTest(testrt::shared().rt(), ctx30(),
                                            (*cluster)->dsn() + "&pool_max_conns=4", 1, 0s);
  ASSERT_TRUE(s) << s.error().message();
  auto& st = **s;
  ASSERT_TRUE(st.createRun(ctx30(), "run-r", "c", std::nullopt, "", "", "", std::nullopt));

  // Keep the pool busy while the server goes down and comes back.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        // Reads may fail while the server is down. The workers count the answered ones and pass
        // over the errors, since what matters is the state after the restart.
        if (st.events(testrt::shared().timeout(2s), "run-r", "").ok()) {
          ++answered;
        }
        std::this_thread::sleep_for(5ms);  // a pause between one worker's reads
      }
    });
  }
  // The pool holds connections in use when the server goes down.
  const bool busy = fakes::waitUntil([&] { return answered.load() >= 10; });
  const bool restarted = busy && (*cluster)->restart();
  // The workers are stopped and joined before the first ASSERT, because destroying a std::thread
  // that is still joinable ends the whole process.
  stop = true;
  for (auto& w : workers) {
    w.join();
  }
  ASSERT_TRUE(busy);
  ASSERT_TRUE(restarted);

  // Every connection the pool held before the restart is gone; none of them may surface.
  for (int i = 0; i < 8; ++i) {
    // Eight reads are twice the pool's limit, which gives a dead connection that stayed behind
    // several chances to be handed out.
    SCOPED_TRACE(i);
    auto runs = st.runs(ctx30(), "run-r");
    ASSERT_TRUE(runs.ok()) << runs.err->message();
    ASSERT_EQ(runs.rows.size(), 1u);
  }
  EXPECT_TRUE(st.finishRun(ctx30(), "run-r", "finished", 2));
  EXPECT_TRUE(st.ping(ctx30()));
}

// ---- runs -------------------------------------------------------------------------------

TEST_F(StoreTest, CreateRunStoresEmptyTextsAsNullAndFinishRunKeepsDrift) {
  openStore();
  ASSERT_TRUE(store_->createRun(ctx30(), "run-1", "camp", std::nullopt, "", "", "", std::nullopt));
  ASSERT_TRUE(store_->createRun(ctx30(), "run-2", "camp", 5, "sha", "n", "m", 30));
  EXPECT_EQ(one("SELECT git_sha IS NULL, notes IS NULL, model IS NULL, status FROM runs "
                "WHERE run_id='run-1'"),
            "t|t|t|running");

  // A run id can be used once. The second call fails with the server's message unchanged, and
  // since the insert is refused, the first row keeps its values.
  auto dup = store_->createRun(ctx30(), "run-1", "x", std::nullopt, "", "", "", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "ERROR: duplicate key value violates unique constraint \"runs_pkey\" (SQLSTATE 23505)");

  // The steps run in order on the same row, each starting from the drift the one before left. 7 is
  // stored, an absent value keeps the 7, and a given 0 overwrites it, so 0 must not be treated as
  // absent. The status changes every time.
  struct Step {
    const char* name;
    std::optional<int64_t> drift_after;
    const char* status;
    const char* want_drift;
  };
  const Step kSteps[] = {
      {"first value", 7, "finished", "7"},
      {"absent keeps it", std::nullopt, "aborted", "7"},
      {"present overwrites", 0, "finished", "0"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(store_->finishRun(ctx30(), "run-1", step.status, step.drift_after));
    EXPECT_EQ(one("SELECT drift_after, status, finished_at IS NOT NULL FROM runs WHERE "
                  "run_id='run-1'"),
              std::string(step.want_drift) + "|" + step.status + "|t");
  }
  // Finishing an unknown run succeeds: the update matches no row, and that does not count as an
  // error.
  EXPECT_TRUE(store_->finishRun(ctx30(), "no-such-run", "finished", 1));

  auto runs = store_->runs(ctx30(), "run-1");
  ASSERT_TRUE(runs.ok()) << runs.err->message();
  ASSERT_EQ(runs.rows.size(), 1u);
  auto j = store::toJSON(runs.rows[0]);
  EXPECT_EQ(j["git_sha"], nullptr);
  EXPECT_EQ(j["notes"], nullptr);
  EXPECT_EQ(j["model"], nullptr);
  EXPECT_EQ(j["drift_before"], nullptr);
  EXPECT_EQ(j["auto_approve_after_s"], nullptr);
  EXPECT_EQ(j["drift_after"], 0);

  auto r2 = store_->runs(ctx30(), "run-2");
  ASSERT_EQ(r2.rows.size(), 1u);
  const auto& row = r2.rows[0];
  EXPECT_EQ(row.drift_before, 5);
  EXPECT_EQ(row.git_sha, "sha");
  EXPECT_EQ(row.notes, "n");
  EXPECT_EQ(row.model, "m");
  EXPECT_EQ(row.auto_approve, 30);
  EXPECT_EQ(row.status, "running");
  EXPECT_FALSE(row.finished_at);
}

TEST_F(StoreTest, RunsListsTheHundredNewestFirst) {
  openStore();
  std::vector<int> order(150);
  for (int i = 0; i < 150; ++i) {
    order[i] = i;
  }
  // Shuffled, so that the order of insertion cannot pass for the order of the start times. The
  // fixed seed makes a failure repeatable.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (int i : order) {
    std::string id = "run-" + std::to_string(1000 + i);
    ASSERT_TRUE(store_->createRun(ctx30(), id, "c", std::nullopt, "", "", "", std::nullopt));
    // Replaces the start time with one minute per index: run-1000 starts at 00:00 and run-1149 at
    // 02:29. Without this, the order would follow the moments of insertion.
    sql("UPDATE runs SET started_at = '2026-01-01 00:00:00+00'::timestamptz + $2::int * "
        "interval '1 minute' WHERE run_id = $1",
        pg::params(id, int32_t{i}));
  }
  auto all = store_->runs(ctx30(), "");
  ASSERT_TRUE(all.ok()) << all.err->message();
  ASSERT_EQ(all.rows.size(), 100u);
  for (int k = 0; k < 100; ++k) {
    // For k = 0 this expects run-1149 and for k = 99 run-1050, so the 50 oldest runs are the ones
    // cut off.
    ASSERT_EQ(all.rows[k].run_id, "run-" + std::to_string(1000 + 149 - k)) << k;
  }
  // A filter that matches nothing gives an empty list and no error.
  auto none = store_->runs(ctx30(), "run-unknown");
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.rows.empty());
}

// ---- events -----------------------------------------------------------------------------

TEST_F(StoreTest, EventsComeInTimeThenInsertionOrder) {
  openStore();
  // Written first but stamped with the current time, so it must come last, behind the fixed times
  // below.
  store_->event(ctx30(), "r1", "s1", "alert", "grafana",
                core::parseJSON(R"({"z":1,"a":[1,2]})").value());
  // Explicit time stamps, several equal, inserted out of time order.
  sql(R"(INSERT INTO events (run_id, scenario_id, ts, kind, actor) VALUES
      ('r1', 's1', '2026-01-01 00:00:02+00', 'note', 'a'),
      ('r1', NULL, '2026-01-01 00:00:01+00', 'note', 'b'),
      ('r1', 's2', '2026-01-01 00:00:01+00', 'note', 'c'),
      ('r1', 's1', '2026-01-01 00:00:01+00', 'note', 'd'),
      ('r2', 's1', '2026-01-01 00:00:00+00', 'note', 'e'),
      (NULL, 's1', '2026-01-01 00:00:00+00', 'note', 'f'))");
  struct Case {
    const char* scenario;
    std::vector<std::string> actors;
  };
  // Equal times are decided by insertion: b, c and d share 00:00:01 and keep their order, and a,
  // at 00:00:02, follows them although it was inserted earlier. An empty scenario means no filter,
  // so b appears there with its NULL scenario. With "s1", b and c drop out. The rows of r2 and of
  // no run are not part of either list.
  const Case kCases[] = {
      {"", {"b", "c", "d", "a", "grafana"}},
      {"s1", {"d", "a", "grafana"}},
      {"s3", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scenario);
    auto got = store_->events(ctx30(), "r1", c.scenario);
    ASSERT_TRUE(got.ok()) << got.err->message();
    std::vector<std::string> actors;
    for (const auto& e : got.rows) {
      actors.push_back(e.actor);
    }
    EXPECT_EQ(actors, c.actors);
  }
  auto latest = store_->events(ctx30(), "r1", "s1").rows.back();
  EXPECT_EQ(latest.kind, "alert");
  EXPECT_EQ(latest.run_id, "r1");
  EXPECT_EQ(latest.payload, R"({"a": [1, 2], "z": 1})");  // jsonb's text
  EXPECT_GT(latest.id, 0);
  EXPECT_LT(std::chrono::abs(latest.ts - core::nowUTC()), std::chrono::minutes(5));
  EXPECT_EQ(one("SELECT count(*) FROM events WHERE run_id IS NULL"), "1");
}

TEST_F(StoreTest, PayloadsComeBackAsStoredWhateverTheirNumbers) {
  openStore();
  // Payloads of other services may hold numbers a double cannot: one such event made the
  // whole list fail, and 1.50 came back as 1.5.
  sql(R"(INSERT INTO events (run_id, scenario_id, kind, actor, payload) VALUES
      ('r1', 's1', 'alert', 'grafana', '{"e": 1e400, "n": 1.50, "big": 123456789012345678901234567890}'),
      ('r1', 's1', 'note', 'runner', '[-0.0, 1E-3]'))");
  auto got = store_->events(ctx30(), "r1", "");
  ASSERT_TRUE(got.ok()) << got.err->message();
  ASSERT_EQ(got.rows.size(), 2u);
  // PostgreSQL keeps jsonb numbers as decimals of any length: 1e400 comes out as a 1 with 400
  // zeros, 1.50 keeps its last zero and -0.0 loses its sign. The payload is handed on as text,
  // because a parser that uses doubles ends at about 1.8e308.
  EXPECT_EQ(got.rows[0].payload, R"({"e": 1)" + std::string(400, '0') +
                                     R"(, "n": 1.50, "big": 123456789012345678901234567890})");
  EXPECT_EQ(got.rows[1].payload, "[0.0, 0.001]");
}

TEST_F(StoreTest, StreamEventsHandsOverTheRowsOfEvents) {
  openStore();
  for (int i = 0; i < 50; ++i) {
    // Odd numbers go to s1 and even ones to s2, so the filtered pass below covers 25 of the 50
    // rows.
    store_->event(ctx30(), "r1", i % 2 ? "s1" : "s2", "note", "runner",
                  core::parseJSON(R"({"i":)" + std::to_string(i) + "}").value());
  }
  for (const char* scenario : {"", "s1"}) {
    SCOPED_TRACE(scenario);
    auto list = store_->events(ctx30(), "r1", scenario);
    ASSERT_TRUE(list.ok()) << list.err->message();
    std::vector<int64_t> want, got;
    for (const auto& e : list.rows) {
      want.push_back(e.id);
    }
    // Collects the ids as they arrive; comparing them with those of events() checks both the
    // selection and the order.
    ASSERT_TRUE(store_->streamEvents(ctx30(), "r1", scenario, [&](const store::EventRow& e) {
      got.push_back(e.id);
      return core::Status();
    }));
    EXPECT_EQ(got, want);
  }
  // An error of the sink stops the reading and comes back; the pool stays usable.
  int seen = 0;
  // The sink refuses the third row, so exactly three of the 50 are handed over and its error is
  // returned unchanged. The full read at the end shows that a result abandoned halfway does not
  // leave the pool with an unusable connection.
  auto st = store_->streamEvents(ctx30(), "r1", "", [&](const store::EventRow&) -> core::Status {
    if (++seen == 3) {
      return core::fail(core::ErrorKind::kUnavailable, "client gone");
    }
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client gone");
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(store_->events(ctx30(), "r1", "").rows.size(), 50u);
}

TEST_F(StoreTest, FailedEventInsertPrintsOneLineOnStandardOutput) {
  openStore();
  auto cancelled = testrt::background().withCancel();
  cancelled.cancel();
  struct Case {
    const char* name;
    core::Context ctx;
    std::string kind;
    const char* want;
  };
  // The three failures arise at different stages: before the statement is run, in the server, and
  // in the check of the parameters. The last message has no SQLSTATE because the NUL is found
  // before anything is sent. That text needs its explicit length of 6, or the string would end at
  // the NUL.
  const Case kCases[] = {
      {"cancelled context", cancelled, "note", "event insert failed: context canceled\n"},
      {"server error", ctx30(), "bad \xff",
       "event insert failed: ERROR: invalid byte sequence for encoding \"UTF8\": 0xff "
       "(SQLSTATE 22021)\n"},
      {"NUL in a text", ctx30(), std::string("no\0nul", 6),
       "event insert failed: parameter $3 contains a NUL byte\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // event returns nothing, so the printed line is the only sign of a failure a test can look at.
    testing::internal::CaptureStdout();
    store_->event(c.ctx, std::nullopt, std::nullopt, c.kind, "runner", core::Json::object());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
  EXPECT_EQ(one("SELECT count(*) FROM events"), "0");
}

TEST_F(StoreTest, NulCharactersInJsonAreStoredAsReplacementCharacters) {
  openStore();
  ASSERT_TRUE(store_->createRun(ctx30(), "r1", "c", std::nullopt, "", "", "", std::nullopt));
  // The length of 3 is needed: built from the literal alone, the string would end at the NUL and
  // be just "a".
  const std::string nul("a\0b", 3);
  // An escaped backslash before "u0000" is text, not a NUL, and stays as it is.
  const core::Json payload = {{"labels", {{"alertname", nul}, {nul, "k"}}}, {"literal", "\\u0000"}};
  const std::string replaced =
      "a\xef\xbf\xbd"
      "b";  // U+FFFD in UTF-8
  // jsonb's text: keys by length, then bytes; other characters than ASCII unescaped.
  const std::string want = R"({"labels": {")" + replaced + R"(": "k", "alertname": ")" + replaced +
                           R"("}, "literal": "\\u0000"})";
  // The two texts order the keys differently. By bytes, "alertname" comes first, because "l"
  // (0x6C) is below 0xEF, the first byte of U+FFFD. In jsonb the shorter key leads: "a", three
  // bytes and "b" make 5 against the 9 of "alertname".
  ASSERT_EQ(store::storedJSON(payload), R"({"labels":{"alertname":"a\ufffdb","a\ufffdb":"k"},)"
                                        R"("literal":"\\u0000"})");

  // event reports a failure only by printing it, so the output is captured and has to stay empty.
  // Three ways of writing follow, a single event, a batch and one with a given time, and each must
  // replace the NULs in the same way.
  testing::internal::CaptureStdout();
  store_->event(ctx30(), "r1", "s1", "alert", "grafana", payload);
  const store::NewEvent batch[] = {{.run_id = "r1",
                                    .scenario_id = "s1",
                                    .kind = "alert",
                                    .actor = "grafana",
                                    .payload = payload}};
  store_->eventBatch(ctx30(), batch);
  ASSERT_TRUE(store_->eventAt(ctx30(), core::nowUTC(), "r1", "s1", "diagnosis", "ai", payload));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto events = store_->events(ctx30(), "r1", "");
  ASSERT_TRUE(events.ok()) << events.err->message();
  ASSERT_EQ(events.rows.size(), 3u);
  for (const auto& e : events.rows) {
    EXPECT_EQ(e.payload, want) << e.kind;
    EXPECT_EQ(e.payloadJSON()["labels"]["alertname"], replaced);
  }

  // A step's output with a NUL keeps its injection row.
  auto id = store_->insertInjection(ctx30(), "r1", "s1", "ssh", {{"output", "x" + nul}});
  ASSERT_TRUE(id) << id.error().message();
  auto injections = store_->injections(ctx30(), "r1");
  ASSERT_TRUE(injections.ok()) << injections.err->message();
  ASSERT_EQ(injections.rows.size(), 1u);
  // The same replacement applies to an injection's params. They are parsed before the comparison,
  // so jsonb's spacing does not matter.
  EXPECT_EQ(core::parseJSON(injections.rows[0].params).value()["output"], "x" + replaced);
}

// ---- injections and verdicts ------------------------------------------------------------

TEST_F(StoreTest, InjectionsRoundTrip) {
  openStore();
  ASSERT_TRUE(store_->createRun(ctx30(), "r1", "c", std::nullopt, "", "", "", std::nullopt));
  auto params = core::parseJSON(R"({"method":"ssh","output":"a\nb"})").value();
  auto id1 = store_->insertInjection(ctx30(), "r1", "s1", "ssh", params);
  ASSERT_TRUE(id1) << id1.error().message();
  auto id2 = store_->insertInjection(ctx30(), "r1", "s2", "none", core::Json::object());
  ASSERT_TRUE(id2) << id2.error().message();
  EXPECT_GT(*id2, *id1);
  ASSERT_TRUE(store_->clearInjection(ctx30(), *id1));

  // SQLSTATE 23503 is a foreign key violation: an injection refers to a row in runs, so none can
  // be recorded for a run that does not exist.
  auto bad = store_->insertInjection(ctx30(), "no-such-run", "s1", "ssh", params);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("(SQLSTATE 23503)"), std::string::npos)
      << bad.error().message();

  auto got = store_->injections(ctx30(), "r1");
  ASSERT_TRUE(got.ok()) << got.err->message();
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].id, *id1);
  EXPECT_EQ(got.rows[0].scenario_id, "s1");
  EXPECT_TRUE(got.rows[0].t_inject && got.rows[0].t_clear);
  // jsonb does not keep the order of the keys, so both sides are sorted before they are compared.
  EXPECT_EQ(core::sortKeys(core::parseJSON(got.rows[0].params).value()), core::sortKeys(params));
  EXPECT_EQ(got.rows[1].method, "none");
  EXPECT_FALSE(got.rows[1].t_clear);
}

TEST_F(StoreTest, VerdictsRoundTripWithNullsAndEmptyNotes) {
  openStore();
  ASSERT_TRUE(store_->createRun(ctx30(), "r1", "c", std::nullopt, "", "", "", std::nullopt));
  // Only the ids are set. The optional fields have to come back as absent and not as 0 or an empty
  // text.
  store::Verdict empty;
  empty.run_id = "r1";
  empty.scenario_id = "s1";
  store::Verdict full;
  full.run_id = "r1";
  full.scenario_id = "s1";
  full.layer_actual = 2;
  full.recovered = true;
  full.mttd_s = 1.25;
  // A measured 0 has to survive the round trip and must not turn into an absent value.
  full.mtta_s = 0;
  full.mttr_s = 300.5;
  full.diagnosis_score = 0.5;
  full.action_match = true;
  full.misjudge_count = 3;
  full.notes = "slo ok";
  full.ttr_s = 36.5;
  // The fractions .25 and .75 show that times are not cut to whole seconds on the way.
  full.impaired_from = core::parseTime("2026-12-17T02:35:00.25Z").value();
  full.restored_at = core::parseTime("2026-12-17T02:35:36.75Z").value();
  ASSERT_TRUE(store_->insertVerdict(ctx30(), empty));
  ASSERT_TRUE(store_->insertVerdict(ctx30(), full));
  // Empty notes are stored as NULL, as the "t" shows, yet the verdict read back below equals the
  // one that was written.
  EXPECT_EQ(rows("SELECT notes IS NULL FROM verdicts ORDER BY id"),
            (std::vector<std::string>{"t", "f"}));

  auto got = store_->verdicts(ctx30(), "r1");
  ASSERT_TRUE(got.ok()) << got.err->message();
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(core::toJSON(store::toJSON(got.rows[0])), core::toJSON(store::toJSON(empty)));
  EXPECT_EQ(core::toJSON(store::toJSON(got.rows[1])), core::toJSON(store::toJSON(full)));
  EXPECT_TRUE(store_->verdicts(ctx30(), "r2").rows.empty());
}

// ---- proposals --------------------------------------------------------------------------

TEST_F(StoreTest, ProposalTTLAndLifecycleGuards) {
  openStore();
  auto target = core::parseJSON(R"({"namespace":"demo"})").value();
  // The lifetime is cut to whole seconds: 90900 ms becomes 90 s, shown as 00:01:30, and is not
  // rounded up to 91.
  ASSERT_TRUE(store_->insertProposal(ctx30(), "apr-ttl", "r1", std::nullopt, "a", target, 90900ms));
  EXPECT_EQ(one("SELECT expires_at - created_at, target->>'namespace' FROM proposals"),
            "00:01:30|demo");

  // A token can be used once. The repeat is reported as kConflict, so a caller can tell it from
  // other database errors without reading the message.
  auto dup =
      store_->insertProposal(ctx30(), "apr-ttl", std::nullopt, std::nullopt, "a", target, 1s);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), core::ErrorKind::kConflict);

  // With a lifetime of 0 s the proposal expires at the moment of its creation. The claim demands
  // expires_at > now(), so it cannot succeed, and no waiting is needed to reach this state.
  ASSERT_TRUE(
      store_->insertProposal(ctx30(), "apr-zero", std::nullopt, std::nullopt, "a", target, 0s));
  auto claimed = store_->claimProposal(ctx30(), "apr-zero", "auto");
  ASSERT_TRUE(claimed) << claimed.error().message();
  // A refused claim is a successful call with the value false; an error is kept for the case where
  // the database could not decide.
  EXPECT_FALSE(*claimed);
  // Expiry by the database's clock, as the guarded updates see it; the target as stored.
  auto zero = store_->getProposal(ctx30(), "apr-zero");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_TRUE(zero->expired);
  EXPECT_EQ(zero->target, target);
  auto approved_late = store_->tryApproveProposal(ctx30(), "apr-zero", "ann");
  ASSERT_TRUE(approved_late) << approved_late.error().message();
  EXPECT_FALSE(*approved_late);
  EXPECT_FALSE(store_->getProposal(ctx30(), "apr-zero")->approved_at);

  auto unknown = store_->getProposal(ctx30(), "apr-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), core::ErrorKind::kNotFound);
  // Claiming an unknown token also gives false, so the result alone does not tell it from an
  // expired or decided one. getProposal does, with kNotFound.
  auto claim_unknown = store_->claimProposal(ctx30(), "apr-unknown", "auto");
  ASSERT_TRUE(claim_unknown);
  EXPECT_FALSE(*claim_unknown);

  // Reject then approve: the approval changes nothing.
  ASSERT_TRUE(store_->insertProposal(ctx30(), "apr-rej", "r1", "s1", "a", target, 1h));
  ASSERT_TRUE(store_->rejectProposal(ctx30(), "apr-rej"));
  // approveProposal succeeds even when its guard stops the update, so the row has to be read to
  // see the outcome. tryApproveProposal, used above, returns whether the approval took hold.
  ASSERT_TRUE(store_->approveProposal(ctx30(), "apr-rej", "ann"));
  auto rej = store_->getProposal(ctx30(), "apr-rej");
  ASSERT_TRUE(rej) << rej.error().message();
  EXPECT_TRUE(rej->rejected_at);
  EXPECT_FALSE(rej->approved_at);
  EXPECT_FALSE(rej->approved_by);
  EXPECT_EQ(rej->scenario_id, "s1");

  // Approve then reject, approve again, claim: only the first approval counts.
  ASSERT_TRUE(
      store_->insertProposal(ctx30(), "apr-ok", std::nullopt, std::nullopt, "a", target, 1h));
  ASSERT_TRUE(store_->approveProposal(ctx30(), "apr-ok", "ann"));
  ASSERT_TRUE(store_->rejectProposal(ctx30(), "apr-ok"));
  ASSERT_TRUE(store_->approveProposal(ctx30(), "apr-ok", "bob"));
  // The claim requires that nobody has approved yet, so an approval by a person keeps the
  // automatic claim out. executed_at stays empty here, since an approval alone does not execute
  // anything.
  auto claim_approved = store_->claimProposal(ctx30(), "apr-ok", "auto");
  ASSERT_TRUE(claim_approved);
  EXPECT_FALSE(*claim_approved);
  auto ok = store_->getProposal(ctx30(), "apr-ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->approved_by, "ann");
  EXPECT_FALSE(ok->rejected_at);
  EXPECT_FALSE(ok->executed_at);
  EXPECT_FALSE(ok->run_id);
  EXPECT_FALSE(ok->expired);

  // Executed marks overwrite.
  ASSERT_TRUE(store_->markProposalExecuted(ctx30(), "apr-ok"));
  auto first = store_->getProposal(ctx30(), "apr-ok")->executed_at;
  ASSERT_TRUE(first);
  // A later transaction: the server's times have microseconds, and a round trip lies between.
  ASSERT_TRUE(store_->markProposalExecuted(ctx30(), "apr-ok"));
  EXPECT_GT(*store_->getProposal(ctx30(), "apr-ok")->executed_at, *first);
}

TEST_F(StoreTest, ConcurrentClaimsOfOneTokenHaveOneWinner) {
  // One connection for each thread, so that the claims can meet in the database. With fewer, some
  // would wait in the pool and come after the race.
  openStore("pool_max_conns=16");
  constexpr int kThreads = 16;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string token = "apr-race-" + std::to_string(round);
    ASSERT_TRUE(store_->insertProposal(ctx30(), token, std::nullopt, std::nullopt, "a",
                                       core::Json::object(), 1h));
    // Holds the threads until all 16 have arrived; otherwise the first could be done before the
    // last has started.
    std::barrier sync(kThreads);
    std::atomic<int> wins{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        sync.arrive_and_wait();
        // The losers get false and no error. PostgreSQL lets a second update of the same row wait
        // for the first and then checks its condition again on the changed row, where approved_at
        // is no longer NULL.
        auto r = store_->claimProposal(ctx30(), token, "auto-" + std::to_string(i));
        if (!r) {
          ++errors;
        } else if (*r) {
          ++wins;
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(errors, 0);
    auto p = store_->getProposal(ctx30(), token);
    ASSERT_TRUE(p);
    // A claim approves and executes in one statement, so the three fields are set together.
    EXPECT_TRUE(p->approved_at && p->executed_at && p->approved_by);
  }
}

TEST_F(StoreTest, RacingApproveAndRejectLeaveExactlyOneEffect) {
  openStore("pool_max_conns=4");
  int approved = 0, rejected = 0;
  for (int round = 0; round < 20; ++round) {
    std::string token = "apr-ar-" + std::to_string(round);
    ASSERT_TRUE(store_->insertProposal(ctx30(), token, std::nullopt, std::nullopt, "a",
                                       core::Json::object(), 1h));
    std::barrier sync(2);
    std::thread a([&] {
      sync.arrive_and_wait();
      EXPECT_TRUE(store_->approveProposal(ctx30(), token, "ann"));
    });
    std::thread r([&] {
      sync.arrive_and_wait();
      EXPECT_TRUE(store_->rejectProposal(ctx30(), token));
    });
    a.join();
    r.join();
    auto p = store_->getProposal(ctx30(), token);
    ASSERT_TRUE(p);
    // Comparing the two flags for inequality is an exclusive or: it fails if both marks are set
    // and also if neither is. Both calls report success in each round, so only the row tells which
    // one took effect.
    ASSERT_NE(p->approved_at.has_value(), p->rejected_at.has_value()) << token;
    (p->approved_at ? approved : rejected)++;
  }
  // Either side may win a round. How the 20 rounds divide is left to chance and not checked.
  EXPECT_EQ(approved + rejected, 20);
}

// ---- scenarios and statement texts -------------------------------------------------------

TEST_F(StoreTest, UpsertScenariosInsertsAndOverwrites) {
  openStore();
  scenario::ScenarioMap m;
  scenario::Scenario a;
  a.id = "pod-kill";
  a.path = "k8s";
  a.asset = "demo/api";
  a.expected_layer = 1;
  a.ground_truth_label = "pod crash";
  a.ground_truth_action = "none";
  a.inject.method = "kubectl_scale";
  a.inject.k8s_namespace = "demo";
  a.inject.deployment = "api";
  scenario::Scenario b = a;
  b.id = "vm-stop";
  b.expected_layer = 3;
  m[a.id] = a;
  m[b.id] = b;
  ASSERT_TRUE(store_->upsertScenarios(ctx30(), m));
  m[a.id].asset = "demo/web";
  m[a.id].expected_layer = 2;
  // Removed from the map, yet its row is still expected below: the upsert writes the scenarios it
  // is given and deletes none.
  m.erase(b.id);
  ASSERT_TRUE(store_->upsertScenarios(ctx30(), m));
  EXPECT_EQ(rows("SELECT scenario_id, asset, expected_layer FROM scenarios ORDER BY 1"),
            (std::vector<std::string>{"pod-kill|demo/web|2", "vm-stop|demo/api|3"}));
  // The stored injection_spec has to be the summary made by injectionSpec(), not the step itself.
  // Both sides are sorted, as jsonb keeps its own key order.
  auto spec = sql("SELECT injection_spec FROM scenarios WHERE scenario_id='pod-kill'");
  ASSERT_EQ(spec.rows(), 1);
  EXPECT_EQ(core::sortKeys(spec.row(0).get<core::Json>(0).value()),
            core::sortKeys(m[a.id].injectionSpec()));
}

TEST_F(StoreTest, MultiLineStatementsReachTheServerVerbatim) {
  // pg_prepared_statements lists only the statements of the session that asks. With a single
  // connection in the pool, the query below runs in the same session as the calls before it.
  openStore("pool_max_conns=1");
  scenario::ScenarioMap m;
  m["s"].id = "s";
  ASSERT_TRUE(store_->upsertScenarios(ctx30(), m));
  ASSERT_TRUE(store_->createRun(ctx30(), "r", "c", std::nullopt, "", "", "", std::nullopt));
  store::Verdict v;
  v.run_id = "r";
  v.scenario_id = "s";
  ASSERT_TRUE(store_->insertVerdict(ctx30(), v));
  // There is no such token; the call is made so that its statement gets prepared and shows up in
  // the list.
  ASSERT_TRUE(store_->claimProposal(ctx30(), "apr-x", "auto"));
  auto res = store_->poolForTest().exec(ctx30(), "SELECT statement FROM pg_prepared_statements");
  ASSERT_TRUE(res) << res.error().message();
  std::set<std::string> seen;
  for (int i = 0; i < res->rows(); ++i) {
    seen.insert(std::string(res->row(i).text(0)));
  }
  // The texts must match byte for byte, tabs and line breaks included, so re-indenting one of
  // these statements in the store makes this test fail.
  const std::string kWant[] = {
      "INSERT INTO scenarios (scenario_id,path,asset,expected_layer,ground_truth_label,"
      "ground_truth_action,injection_spec)\n\t\t\tVALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT "
      "(scenario_id) DO UPDATE SET path=EXCLUDED.path, asset=EXCLUDED.asset,\n\t\t\t"
      "expected_layer=EXCLUDED.expected_layer, ground_truth_label=EXCLUDED.ground_truth_label,"
      "\n\t\t\tground_truth_action=EXCLUDED.ground_truth_action, "
      "injection_spec=EXCLUDED.injection_spec",
      "INSERT INTO verdicts (run_id,scenario_id,layer_actual,recovered,mttd_s,mtta_s,mttr_s,"
      "diagnosis_score,action_match,misjudge_count,notes,ttr_s,impaired_from,restored_at,"
      "proposal_s,proposal_action,proposal_match,proposal_approved_s,recovered_before_approval)\n"
      "\t\tVALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19)",
      "UPDATE proposals SET approved_at=now(), approved_by=$2, executed_at=now()\n\t\tWHERE "
      "token=$1 AND approved_at IS NULL AND executed_at IS NULL AND rejected_at IS NULL AND "
      "expires_at > now()",
  };
  for (const auto& w : kWant) {
    EXPECT_TRUE(seen.count(w)) << w;
  }
}

}  // namespace

// ---- leases ------------------------------------------------------------------------------

// The lease's rules, decided by the database: a renewal holds while the epoch does, even after
// the lease ran out; of two instances taking over what they both saw lapse, exactly one gets
// the next epoch; the old owner's renewal, fenced insert and end then fail; a fenced end gives
// the lease up.
TEST_F(StoreTest, LeasesAreTakenOverOnceAndFenceTheOldOwner) {
  openStore();
  const core::Context ctx = ctx30();
  // The lease lasts just 50 ms, so the test can wait for it to run out.
  store::RunLeases leases(store_->pool(), 50ms);
  ASSERT_TRUE(store_->createRun(ctx, "run-l", "c", std::nullopt, "", "", "", std::nullopt));
  auto a = leases.claimNew(ctx, "run-l", "a");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->epoch, 1);

  // Not lapsed yet: nothing to take.
  EXPECT_TRUE(leases.lapsed(ctx, store::kRunLockSpace).rows.empty());
  // Polls with a limit of 5 s instead of sleeping for a fixed time, because the database decides
  // when the lease has ended.
  ASSERT_TRUE(fakes::waitUntil(
      [&] { return leases.lapsed(ctx, store::kRunLockSpace).rows.size() == 1; }, 5000ms));
  auto renewed = leases.renew(ctx, "run-l", *a);  // late, but nobody took it: it holds
  ASSERT_TRUE(renewed && *renewed);
  ASSERT_TRUE(fakes::waitUntil(
      [&] { return leases.lapsed(ctx, store::kRunLockSpace).rows.size() == 1; }, 5000ms));
  // What the takers saw. All eight pass this same value, and the first success changes the row, so
  // it no longer matches for the others.
  const store::LapsedRun seen = leases.lapsed(ctx, store::kRunLockSpace).rows.front();
  EXPECT_EQ(seen.owner, "a");
  EXPECT_FALSE(seen.lock_held);

  std::atomic<int> winners{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i) {
    takers.emplace_back([&, i] {
      // The result has two layers: an error if the call failed, otherwise an optional that is
      // empty when another taker was faster. The winner's fence has epoch 2, one above that of the
      // first claim.
      auto got = leases.takeOver(ctx, seen, "b" + std::to_string(i));
      ASSERT_TRUE(got) << got.error().message();
      if (*got) {
        EXPECT_EQ((*got)->epoch, 2);
        ++winners;
      }
    });
  }
  for (auto& t : takers) {
    t.join();
  }
  EXPECT_EQ(winners.load(), 1);

  // From here on the old fence is used, with epoch 1 against the row's 2. Each of the three calls
  // succeeds but reports false or an empty optional, so a lost lease can be told from a database
  // error.
  renewed = leases.renew(ctx, "run-l", *a);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(*renewed);
  auto row = leases.insertInjection(ctx, *a, "run-l", "s", "ssh", core::Json{{"method", "ssh"}});
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  auto ended = leases.endRun(ctx, "run-l", *a, "finished");
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  // The LEFT JOIN keeps the run in the result even without injections. The 0 shows that the fenced
  // insert wrote nothing, and "running" that the old owner could not end the run.
  EXPECT_EQ(one("SELECT r.status, r.epoch, count(i.id) FROM runs r LEFT JOIN injections i "
                "USING (run_id) GROUP BY r.status, r.epoch"),
            "running|2|0");

  // The new owner ends it and gives the lease up.
  const std::string owner = one("SELECT owner FROM runs");
  ended = leases.endRun(ctx, "run-l", store::Fence{.owner = owner, .epoch = 2}, "aborted");
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(one("SELECT status, owner IS NULL FROM runs"), "aborted|t");
}

// An injection is cleared only by a revert that succeeded or by hand; a failed revert is
// marked with its backoff, and the open injections say so.
TEST_F(StoreTest, FailedRevertsAreMarkedAndOnlyClearsEndThem) {
  openStore();
  const core::Context ctx = ctx30();
  // The lease is long compared with the test, so the run still has a live owner when its injection
  // is looked at.
  store::RunLeases leases(store_->pool(), 20s);
  ASSERT_TRUE(store_->createRun(ctx, "run-r", "c", std::nullopt, "", "", "", std::nullopt));
  auto fence = leases.claimNew(ctx, "run-r", "a");
  ASSERT_TRUE(fence);
  auto id = leases.insertInjection(ctx, *fence, "run-r", "s", "ssh", core::Json{{"method", "ssh"}});
  ASSERT_TRUE(id && id->has_value());
  // Two failures in a row: the counter goes to 2, the second text replaces the first and the next
  // attempt lies more than 8 seconds ahead. The injection stays open, with t_clear still NULL.
  ASSERT_TRUE(store_->markRevertFailed(ctx, **id, "connection refused"));
  ASSERT_TRUE(store_->markRevertFailed(ctx, **id, "connection refused again"));
  EXPECT_EQ(one("SELECT revert_attempts, revert_error, t_clear IS NULL, "
                "revert_next_at > now() + interval '8 seconds' FROM injections"),
            "2|connection refused again|t|t");
  auto open = leases.openInjections(ctx);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open.rows.size(), 1u);
  // The next attempt is still in the future, so the injection is listed as open but not yet due
  // for a retry.
  EXPECT_FALSE(open.rows[0].retry_due);
  EXPECT_FALSE(open.rows[0].abandoned);  // its owner holds a live lease
  EXPECT_EQ(*leases.unrevertedCount(ctx), 1);

  auto cleared = leases.clearByHand(ctx, **id, "operator-1");
  ASSERT_TRUE(cleared && *cleared);
  // The second clearing finds the injection already closed. It returns false and leaves the first
  // operator's name in place.
  cleared = leases.clearByHand(ctx, **id, "operator-2");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(one("SELECT cleared_by FROM injections"), "operator-1");
  EXPECT_EQ(*leases.unrevertedCount(ctx), 0);
}

// Every row of one webhook body carries its arrival time, whatever its place in the batch.
TEST_F(StoreTest, AnEventBatchIsStampedWithOneArrivalTime) {
  openStore();
  std::vector<store::NewEvent> batch(500, store::NewEvent{.run_id = std::nullopt,
                                                          .scenario_id = std::nullopt,
                                                          .kind = "alert",
                                                          .actor = "grafana",
                                                          .payload = core::Json::object()});
  // The time has microseconds, the finest step a PostgreSQL timestamp holds, so it can be compared
  // for equality after being stored.
  const core::Time arrived = core::parseTime("2026-12-18T09:00:00.123456Z").value();
  for (const core::Status& st : store_->tryEventBatch(ctx30(), arrived, batch)) {
    ASSERT_TRUE(st) << st.error().message();
  }
  // One distinct time across the 500 rows shows that they share a stamp, and the minimum shows
  // that it is the arrival time passed in and not the moment of insertion.
  EXPECT_EQ(one("SELECT count(*), count(DISTINCT ts), min(ts) = '2026-12-18T09:00:00.123456Z' "
                "FROM events"),
            "500|1|t");
}
