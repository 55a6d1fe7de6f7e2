// The measurement database going away during a run: the run's own writes are kept, in
// order and with their own times, until the database is back, or given up when their time
// is up. Against a PostgreSQL cluster of the test's own that it stops and starts.
#include "campaign/run_fixture.h"
#include "core/clock.h"
#include "core/task_pool.h"
#include "fakes/wait.h"
#include "store/durable_store.h"
#include "store/run_locks.h"
#include "support/scratch_cluster.h"
#include "support/test_database.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace campaign {
namespace {

using namespace campaign::testing;

class RunOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto cluster = testdb::ScratchCluster::create();
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    auto st = store::newStore(testrt::shared().rt(), testrt::background(), cluster_->dsn());
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }

  void TearDown() override {
    store_.reset();
    cluster_.reset();
  }

  // Reads through the pool once the server answers again (its idle connections died with
  // the server).
  template <class F>
  auto readAgain(F read) {
    auto list = read();
    if (!list.ok()) {
      fakes::waitUntil([&] {
        list = read();
        return list.ok();
      });
    }
    EXPECT_TRUE(list.ok()) << list.err->message();
    return list;
  }

  // Moves the clock to the end of each sleep of the write queue's writer (a wait between
  // retries) until done() holds; false when it did not within a minute of real time.
  template <class F>
  bool retryUntil(F done) {
    const auto give_up = steady_clock::now() + seconds(60);
    while (!done()) {
      if (steady_clock::now() > give_up) {
        return false;
      }
      if (auto end = clock_.nextSleep(milliseconds(5))) {
        clock_.advanceTo(*end);
      }
    }
    return true;
  }

  std::unique_ptr<testdb::ScratchCluster> cluster_;
  std::unique_ptr<store::PgStore> store_;
  // The write queues of the first tests run on this clock: their waits between retries and
  // their give-up pass when the test moves it.
  core::FakeClock clock_;
  testrt::TestRuntime rt_{clock_};
};

TEST_F(RunOutageTest, HeldWritesLandInOrderWithTheirOwnTimes) {
  const core::Context bg = testrt::background();
  ASSERT_TRUE(store_->createRun(bg, "run-d", "c", std::nullopt, "", "", "", std::nullopt));
  store::DurableStore durable(*store_, rt_,
                              {.give_up_after = seconds(60),
                               .first_backoff = milliseconds(50),
                               .max_backoff = milliseconds(500)});
  ASSERT_TRUE(cluster_->stop());

  const core::Time before = clock_.wallNow();
  durable.event(bg, "run-d", "s", "note", "runner", core::jsonMap({{"n", 1}}));
  clock_.advance(milliseconds(20));
  durable.event(bg, "run-d", "s", "note", "runner", core::jsonMap({{"n", 2}}));
  auto handle = durable.insertInjection(bg, "run-d", "s", "chaos", core::jsonMap({{"name", "x"}}));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(durable.clearInjection(bg, *handle));
  store::Verdict v;
  v.run_id = "run-d";
  v.scenario_id = "s";
  v.notes = "held";
  ASSERT_TRUE(durable.insertVerdict(bg, v));
  durable.event(bg, "run-d", "s", "recovered", "judge", core::jsonMap({{"n", 3}}));
  const core::Time made = clock_.wallNow();

  // The first write failed and waits to be tried again; the rest are held behind it.
  ASSERT_TRUE(clock_.nextSleep(milliseconds(30000)).has_value());
  EXPECT_EQ(durable.pending(), 6u);
  ASSERT_TRUE(cluster_->start());
  ASSERT_TRUE(retryUntil([&] { return durable.pending() == 0; }));
  ASSERT_TRUE(durable.flush(testrt::shared().timeout(seconds(60))));

  auto events = readAgain([&] { return store_->events(bg, "run-d", ""); });
  ASSERT_EQ(events.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events.rows[i].payloadJSON()["n"], static_cast<int>(i + 1));
    // The time each was made, not the time it landed (to the microsecond the database
    // keeps).
    EXPECT_GE(events.rows[i].ts, before - std::chrono::microseconds(1));
    EXPECT_LE(events.rows[i].ts, made + std::chrono::microseconds(1));
  }
  // The clock moved 20 ms between the first two.
  const auto apart = events.rows[1].ts - events.rows[0].ts;
  EXPECT_GE(apart, milliseconds(20) - std::chrono::microseconds(1));
  EXPECT_LE(apart, milliseconds(20) + std::chrono::microseconds(1));
  auto injections = readAgain([&] { return store_->injections(bg, "run-d"); });
  ASSERT_EQ(injections.rows.size(), 1u);
  EXPECT_TRUE(injections.rows[0].t_clear.has_value());
  auto verdicts = readAgain([&] { return store_->verdicts(bg, "run-d"); });
  ASSERT_EQ(verdicts.rows.size(), 1u);
  EXPECT_EQ(verdicts.rows[0].notes, "held");
}

TEST_F(RunOutageTest, WritesAreGivenUpWhenTheirTimeIsUp) {
  const core::Context bg = testrt::background();
  ASSERT_TRUE(store_->createRun(bg, "run-g", "c", std::nullopt, "", "", "", std::nullopt));
  store::DurableStore durable(*store_, rt_,
                              {.give_up_after = milliseconds(500),
                               .first_backoff = milliseconds(50),
                               .max_backoff = milliseconds(200)});
  ASSERT_TRUE(cluster_->stop());

  ::testing::internal::CaptureStdout();
  const core::SteadyTime t0 = clock_.now();
  durable.event(bg, "run-g", "s", "note", "runner", core::jsonMap({{"lost", true}}));
  auto finishing = std::async(
      std::launch::async, [&] { return durable.finishRun(bg, "run-g", "finished", std::nullopt); });
  // Both writes were made at t0: the event is tried until its time is up, the finish that
  // waits behind it is then tried once more and given up too.
  const bool ended = retryUntil(
      [&] { return finishing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (!ended) {
    durable.close();  // the finish returns, given up
  }
  ASSERT_TRUE(ended);
  core::Status finished = finishing.get();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(store::retryable(finished.error())) << finished.error().message();
  // Given up when its time was up; the test may have moved the clock by one more retry wait
  // before it saw the finish return.
  EXPECT_GE(clock_.now() - t0, milliseconds(500));
  EXPECT_LE(clock_.now() - t0, milliseconds(500) + milliseconds(200));
  EXPECT_TRUE(out.starts_with("event insert failed: ")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // The queue is not stuck behind what was given up.
  ASSERT_TRUE(cluster_->start());
  durable.event(bg, "run-g", "s", "note", "runner", core::jsonMap({{"lost", false}}));
  ASSERT_TRUE(durable.flush(testrt::shared().timeout(seconds(60))));
  auto events = readAgain([&] { return store_->events(bg, "run-g", ""); });
  ASSERT_EQ(events.rows.size(), 1u);
  EXPECT_EQ(events.rows[0].payloadJSON()["lost"], false);
  auto runs = readAgain([&] { return store_->runs(bg, "run-g"); });
  ASSERT_EQ(runs.rows.size(), 1u);
  EXPECT_EQ(runs.rows[0].status, "running");
}

// Not knowing a run while the database is away is not the run being unknown.
TEST_F(RunOutageTest, RunLookupAnswers503WhileTheDatabaseIsAway) {
  ASSERT_TRUE(store_->createRun(testrt::background(), "run-o", "c", std::nullopt, "", "", "",
                                std::nullopt));
  RunRig r(*store_, {});
  r.start();
  EXPECT_EQ(r.call("GET", "/runs/run-o").status, 200);
  ASSERT_TRUE(cluster_->stop());
  Reply got = r.call("GET", "/runs/run-o");
  EXPECT_EQ(got.status, 503) << got.body.dump();
  EXPECT_TRUE(
      got.body["error"].get<std::string>().starts_with("measurement database unavailable: "))
      << got.body.dump();
  // The list answers any failure of the database with 500 and the database's text.
  Reply list = r.call("GET", "/runs");
  EXPECT_EQ(list.status, 500) << list.body.dump();
  ASSERT_EQ(list.body.size(), 1u) << list.body.dump();
  EXPECT_FALSE(list.body["error"].get<std::string>().empty());
  ASSERT_TRUE(cluster_->start());
  // An unknown run is still one.
  ASSERT_TRUE(fakes::waitUntil([&] { return r.call("GET", "/runs/run-none").status == 404; },
                               milliseconds(20000)));
}

// A whole run through an outage: its timing goes on while its writes wait, the verdict waits
// for them, and everything lands once the database is back.
TEST_F(RunOutageTest, ARunKeepsItsTimingAndItsRecordThroughAnOutage) {
  scenario::ScenarioMap scenarios;
  scenarios["Net-Delay"] = chaosScenario("Net-Delay");
  ASSERT_TRUE(store_->upsertScenarios(testrt::background(), scenarios));
  RunRig r(*store_, scenarios);
  r.settings.write_retry_for = seconds(120);
  r.start();

  // The database goes away while the run is held at its inject step, so the rest of its
  // writes meet the outage however long stopping the server takes.
  std::promise<void> release;
  r.cluster.hold_apply = release.get_future().share();
  const std::string id = r.startRun(
      R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":0,"min_observe_s":2})");
  const bool held = fakes::waitUntil([&] { return r.applied() == 1; }, milliseconds(20000));
  const bool stopped = held && cluster_->stop();
  release.set_value();  // whatever happened, so that the run can end
  ASSERT_TRUE(held);
  ASSERT_TRUE(stopped);

  // Reverted while the database is away; the verdict waits for the held writes.
  ASSERT_TRUE(fakes::waitUntil(
      [&] {
        std::lock_guard lock(r.cluster.mu);
        return r.cluster.deleted.size() == 1;
      },
      milliseconds(20000)));
  EXPECT_TRUE(r.manager->current().has_value());
  // The writes made since the stop (the injection's parameters, the inject note, the
  // recovery, the revert note, the clear) are all held: the revert note was made before the
  // database is back.
  ASSERT_TRUE(fakes::waitUntil([&] { return r.durable->pending() >= 5; }, milliseconds(20000)));
  const core::Time restarted = core::nowUTC();
  ASSERT_TRUE(cluster_->start());
  r.waitIdle(milliseconds(60000));

  const core::Context bg = testrt::background();
  auto runs = readAgain([&] { return store_->runs(bg, id); });
  ASSERT_EQ(runs.rows.size(), 1u);
  EXPECT_EQ(runs.rows[0].status, "finished");
  EXPECT_TRUE(runs.rows[0].finished_at.has_value());

  auto events = readAgain([&] { return store_->events(bg, id, ""); });
  std::vector<std::string> kinds;
  for (const auto& e : events.rows) {
    core::Json payload = e.payloadJSON();
    kinds.push_back(e.kind + (payload.contains("phase") ? ":" + payload["phase"].get<std::string>()
                                                        : std::string()));
    EXPECT_LT(e.ts, restarted) << e.kind;
  }
  ASSERT_EQ(kinds,
            (std::vector<std::string>{"note:baseline", "note:inject", "recovered", "note:revert"}));
  auto t_inject = core::parseTime(events.rows[1].payloadJSON()["t_inject"].get<std::string>());
  ASSERT_TRUE(t_inject);
  EXPECT_GE(events.rows[2].ts - *t_inject, seconds(2));  // the minimum observation

  auto injections = readAgain([&] { return store_->injections(bg, id); });
  ASSERT_EQ(injections.rows.size(), 1u);
  EXPECT_TRUE(injections.rows[0].t_clear.has_value());
  auto verdicts = readAgain([&] { return store_->verdicts(bg, id); });
  ASSERT_EQ(verdicts.rows.size(), 1u);
  EXPECT_TRUE(verdicts.rows[0].recovered);
  ASSERT_TRUE(verdicts.rows[0].mttr_s.has_value());
  EXPECT_GE(*verdicts.rows[0].mttr_s, 2.0);
}

// A manager that goes away while its run waits for held writes gives them up instead of
// waiting out their time.
TEST_F(RunOutageTest, ManagerGoingAwayGivesUpHeldWrites) {
  scenario::ScenarioMap scenarios;
  scenarios["Net-Delay"] = chaosScenario("Net-Delay");
  ASSERT_TRUE(store_->upsertScenarios(testrt::background(), scenarios));
  RunRig r(*store_, scenarios);
  r.settings.write_retry_for = std::chrono::minutes(10);
  r.start();
  std::promise<void> release;
  r.cluster.hold_apply = release.get_future().share();
  r.startRun(R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":0,"min_observe_s":2})");
  const bool held = fakes::waitUntil([&] { return r.applied() == 1; }, milliseconds(20000));
  const bool stopped = held && cluster_->stop();
  release.set_value();  // whatever happened, so that the run can end
  ASSERT_TRUE(held);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(fakes::waitUntil(
      [&] {
        std::lock_guard lock(r.cluster.mu);
        return r.cluster.deleted.size() == 1;
      },
      milliseconds(20000)));

  ::testing::internal::CaptureStdout();
  const auto t0 = steady_clock::now();
  r.manager.reset();
  EXPECT_LT(steady_clock::now() - t0, seconds(30));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("event insert failed: "), std::string::npos) << out;
}

// The outage also ends the session that holds the run's lock. Nobody can take the lock while
// the database is away, so the run goes on; its lock is taken again once the database is
// back, and the run finishes.
TEST_F(RunOutageTest, ARunWithLocksGoesOnThroughAnOutage) {
  scenario::ScenarioMap scenarios;
  scenarios["Net-Delay"] = chaosScenario("Net-Delay");
  ASSERT_TRUE(store_->upsertScenarios(testrt::background(), scenarios));
  store::RunLocks locks(testrt::shared().rt(), cluster_->dsn());
  RunRig r(*store_, scenarios);
  r.settings.write_retry_for = seconds(120);
  r.settings.lock_check_every = milliseconds(50);
  r.locks = &locks;
  r.start();

  // Held at the inject step while the server stops, and at the revert step until it is back.
  std::promise<void> release_apply;
  std::promise<void> release_delete;
  r.cluster.hold_apply = release_apply.get_future().share();
  r.cluster.hold_delete = release_delete.get_future().share();
  const std::string id = r.startRun(
      R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":0,"min_observe_s":1})");
  const bool held = fakes::waitUntil([&] { return r.applied() == 1; }, milliseconds(20000));
  const int session = locks.sessionPid();
  const bool stopped = held && cluster_->stop();
  release_apply.set_value();
  const bool lost = stopped && fakes::waitUntil([&] { return locks.sessionPid() == 0; });
  const bool reverting = lost && fakes::waitUntil(
                                     [&] {
                                       std::lock_guard lock(r.cluster.mu);
                                       return r.cluster.deleted.size() == 1;
                                     },
                                     milliseconds(20000));
  const bool started = stopped && cluster_->start();
  // The lock is held by a new session once the database answers again.
  const bool retaken =
      started && fakes::waitUntil([&] { return locks.sessionPid() != 0; }, milliseconds(30000));
  release_delete.set_value();  // whatever happened, so that the run can end
  ASSERT_NE(session, 0);
  ASSERT_TRUE(held);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(lost) << "the lost session was not noticed";
  EXPECT_TRUE(reverting);
  ASSERT_TRUE(started);
  EXPECT_TRUE(retaken);
  r.waitIdle(milliseconds(60000));

  const core::Context bg = testrt::background();
  auto runs = readAgain([&] { return store_->runs(bg, id); });
  ASSERT_EQ(runs.rows.size(), 1u);
  EXPECT_EQ(runs.rows[0].status, "finished");
  auto events = readAgain([&] { return store_->events(bg, id, ""); });
  std::vector<std::string> kinds;
  for (const auto& e : events.rows) {
    kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"note", "note", "recovered", "note"}));
  auto verdicts = readAgain([&] { return store_->verdicts(bg, id); });
  ASSERT_EQ(verdicts.rows.size(), 1u);
  EXPECT_TRUE(verdicts.rows[0].recovered);
  EXPECT_EQ(verdicts.rows[0].notes.find("aborted"), std::string::npos) << verdicts.rows[0].notes;
}

// An outage longer than the run's writes are held: the lock was not taken again in that
// time, so the run is aborted and its fault reverted.
TEST_F(RunOutageTest, ALockNotTakenAgainWithinTheWriteRetryTimeAbortsTheRun) {
  scenario::ScenarioMap scenarios;
  scenarios["Net-Delay"] = chaosScenario("Net-Delay");
  ASSERT_TRUE(store_->upsertScenarios(testrt::background(), scenarios));
  store::RunLocks locks(testrt::shared().rt(), cluster_->dsn());
  RunRig r(*store_, scenarios);
  r.settings.write_retry_for = seconds(1);
  r.settings.lock_check_every = milliseconds(50);
  r.locks = &locks;
  r.prom.set("probe", {200, emptyBody()});  // never recovers
  r.start();
  r.startRun(
      R"({"campaign":"c","scenario_ids":["Net-Delay"],"baseline_s":0,"observe_timeout_s":600})");
  ASSERT_TRUE(r.waitActive([](const ActiveRun& a) { return a.t_inject.has_value(); }));
  ASSERT_TRUE(cluster_->stop());
  r.waitIdle(milliseconds(30000));
  std::lock_guard lock(r.cluster.mu);
  EXPECT_EQ(r.cluster.deleted.size(), 1u);
}

}  // namespace
}  // namespace campaign
