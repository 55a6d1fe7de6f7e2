// The alert router against the real measurement database and a fake AI diagnosis service
// behind the real HTTP client. The router runs on a FakeClock: dedupe windows, escalation
// delays and diagnosis deadlines pass when a test moves the clock.
#include "alerts/alert_router.h"

#include "core/clock.h"
#include "core/runtime.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "fakes/fake_diagnosis_service.h"
#include "fakes/wait.h"
#include "http/client.h"
#include "store/durable_store.h"
#include "store/pg_store.h"
#include "support/scratch_cluster.h"
#include "support/store_fixture.h"
#include "support/test_database.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace alerts {
namespace {

using namespace std::chrono_literals;

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(ALERTS_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeRuns final : public ActiveRunSource {
 public:
  std::optional<campaign::ActiveRun> current() const override {
    std::lock_guard lock(mu_);
    return run_;
  }
  void set(std::optional<campaign::ActiveRun> r) {
    std::lock_guard lock(mu_);
    run_ = std::move(r);
  }
  static campaign::ActiveRun run(std::string id, std::string scenario, std::string model = "") {
    campaign::ActiveRun r;
    r.run_id = std::move(id);
    r.scenario_id = std::move(scenario);
    r.model = std::move(model);
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::optional<campaign::ActiveRun> run_;
};

class FakeExecutor final : public RunbookRunner {
 public:
  RunbookOutcome executeAction(const core::Context& ctx, const std::string& action_id,
                               const core::Json& target) override {
    if (during) {
      during();
    }
    std::lock_guard lock(mu_);
    calls_.emplace_back(action_id, target);
    deadline_left_ = ctx.remaining();
    return outcome;
  }
  std::vector<std::pair<std::string, core::Json>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  core::Duration deadlineLeft() const {
    std::lock_guard lock(mu_);
    return deadline_left_;
  }
  // Set before the router exists.
  RunbookOutcome outcome;
  std::function<void()> during;  // called as the action runs

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, core::Json>> calls_;  // guarded by mu_
  core::Duration deadline_left_{0};                        // guarded by mu_
};

// A JSON text with its keys sorted, to compare with payloads read back from jsonb.
core::Json obj(std::string_view text) { return core::sortKeys(core::Json::parse(text)); }

struct Event {
  std::string kind, actor;
  std::optional<std::string> run_id, scenario_id;
  core::Json payload;
};

core::Json alertJSON(const std::string& status, const std::string& name, const std::string& fp,
                     core::Json more_labels = core::Json::object(),
                     const std::string& starts_at = "2026-12-17T10:00:00Z") {
  core::Json labels = std::move(more_labels);
  labels["alertname"] = name;
  return core::Json{{"status", status},
                    {"labels", labels},
                    {"annotations", {{"summary", "s"}}},
                    {"startsAt", starts_at},
                    {"endsAt", "0001-01-01T00:00:00Z"},
                    {"fingerprint", fp}};
}

std::string webhook(const std::vector<core::Json>& alerts) {
  core::Json body = {{"receiver", "r"}, {"status", "firing"}, {"alerts", alerts}};
  return body.dump();
}

class AlertRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HARNESS_SKIP_WITHOUT_PG();
    auto fresh = testdb::freshStore(testrt::shared().timeout(60s));
    ASSERT_TRUE(fresh) << fresh.error().message();
    db_ = std::move(fresh->db);
    store_ = std::move(fresh->store);
    auto conn = db_->connect();
    ASSERT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));

    scenario::Scenario slow;
    slow.id = "slow";
    slow.escalate_after_s = 120;
    scenarios_["slow"] = slow;
    scenario::Scenario plain;
    plain.id = "plain";
    scenarios_["plain"] = plain;
  }

  void TearDown() override { router_.reset(); }

  AlertRouter& router(Runbook runbook = shippedRunbook()) {
    if (!router_) {
      router_ =
          std::make_unique<AlertRouter>(settings_, *store_, scenarios_, runs_, client_, &executor_,
                                        received_, rt_, outbound_, std::move(runbook));
    }
    return *router_;
  }

  http::Response post(const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req(testrt::background());
    req.method = "POST";
    req.path = req.target = "/hooks/alert";
    req.headers = std::move(headers);
    req.body = body;
    http::Response w;
    router().handleWebhook(req, w);
    return w;
  }

  std::vector<Event> events(const std::string& kind = "") {
    std::vector<Event> out;
    auto res = conn_->exec(testrt::shared().timeout(30s),
                           "SELECT kind, actor, run_id, scenario_id, payload::text FROM events "
                           "WHERE $1 = '' OR kind = $1 ORDER BY id",
                           pg::params(kind));
    EXPECT_TRUE(res) << res.error().message();
    if (!res) {
      return out;
    }
    for (int i = 0; i < res->rows(); ++i) {
      auto row = res->row(i);
      Event e;
      e.kind = std::string(row.text(0));
      e.actor = std::string(row.text(1));
      if (!row.isNull(2)) {
        e.run_id = std::string(row.text(2));
      }
      if (!row.isNull(3)) {
        e.scenario_id = std::string(row.text(3));
      }
      e.payload = obj(row.text(4));
      out.push_back(std::move(e));
    }
    return out;
  }
  size_t count(const std::string& kind) { return events(kind).size(); }
  // Notes of one phase ("dedupe", "escalate").
  size_t notes(const std::string& phase) {
    size_t n = 0;
    for (const Event& e : events("note")) {
      n += e.payload.value("phase", "") == phase ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<store::PgStore> store_;
  std::optional<pg::Connection> conn_;
  scenario::ScenarioMap scenarios_;
  FakeRuns runs_;
  fakes::FakeDiagnosisService ai_;
  HttpDiagnosisClient client_{testrt::httpClient(), ai_.url()};
  FakeExecutor executor_;
  metrics::CounterFamily received_{"harness_alerts_received_total", "h", {"alertname", "status"}};
  AlertRouterSettings settings_;
  core::FakeClock clock_;
  testrt::TestRuntime fake_rt_{clock_};
  const core::Runtime& rt_ = fake_rt_.rt();
  core::TimerService& timers_ = fake_rt_.timers();
  core::TaskPool outbound_;              // the router's tasks
  std::unique_ptr<AlertRouter> router_;  // last: stopped before what it uses
};

TEST_F(AlertRouterTest, GrafanaBodyUnderAnActiveRun) {
  runs_.set(FakeRuns::run("run-1", "plain", "model-a"));
  http::Response w = post(readFixture("grafana_webhook.json"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(core::Json::parse(w.body),
            obj(R"({"received":2,"run_id":"run-1","scenario_id":"plain"})"));

  std::vector<Event> alerts = events("alert");
  ASSERT_EQ(alerts.size(), 2u);
  for (const Event& e : alerts) {
    EXPECT_EQ(e.actor, "grafana");
    EXPECT_EQ(e.run_id, "run-1");
    EXPECT_EQ(e.scenario_id, "plain");
  }
  EXPECT_EQ(alerts[0].payload["fingerprint"], "3c9e0b71d2a4f865");
  EXPECT_EQ(alerts[0].payload["startsAt"], "2026-12-17T08:15:30.123456789Z");
  EXPECT_EQ(alerts[0].payload["layer"], "2");
  EXPECT_EQ(alerts[1].payload["status"], "resolved");
  EXPECT_EQ(router().firing(), std::vector<std::string>{"CheckoutErrors"});
  EXPECT_EQ(received_.value({"CheckoutErrors", "firing"}), 1);
  EXPECT_EQ(received_.value({"CheckoutErrors", "resolved"}), 1);

  // The firing alert is diagnosed at once, with the run's model.
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 1; }));
  auto bodies = ai_.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(core::sortKeys(bodies[0]["alert"]), alerts[0].payload);
  EXPECT_EQ(bodies[0]["run_id"], "run-1");
  EXPECT_EQ(bodies[0]["scenario_id"], "plain");
  EXPECT_EQ(bodies[0]["model"], "model-a");
  EXPECT_EQ(ai_.requests()[0].header("Content-Type"), "application/json");
  Event d = events("diagnosis")[0];
  EXPECT_EQ(d.actor, "ai");
  EXPECT_EQ(d.run_id, "run-1");
  EXPECT_EQ(d.payload, obj(R"({"root_cause_label":"unknown","alertname":"CheckoutErrors",)"
                           R"("fingerprint":"3c9e0b71d2a4f865",)"
                           R"("startsAt":"2026-12-17T08:15:30.123456789Z"})"));
  // Every event of the webhook is written before its diagnosis starts.
  std::vector<std::string> kinds;
  for (const Event& e : events()) {
    kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"alert", "alert", "diagnosis"}));
}

TEST_F(AlertRouterTest, AlertmanagerBodyWithoutARun) {
  http::Response w = post(readFixture("alertmanager_webhook.json"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(core::Json::parse(w.body), obj(R"({"received":2,"run_id":null,"scenario_id":null})"));
  for (const Event& e : events()) {
    EXPECT_FALSE(e.run_id) << e.kind;
    EXPECT_FALSE(e.scenario_id) << e.kind;
  }
  // The crash-looping pod is the platform's: observed, not firing, escalated later.
  std::vector<Event> actions = events("action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].actor, "platform");
  EXPECT_EQ(actions[0].payload,
            obj(R"({"action_id":"observe","alertname":"PodCrashLooping",)"
                R"("note":"layer 1: platform mechanism owns the recovery; harness )"
                R"(observes","signature":"pod_crashloop"})"));
  EXPECT_EQ(router().firing(), std::vector<std::string>{"HighLatency"});
  EXPECT_EQ(router().pendingEscalationsForTest(), 1u);
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 1; }));
  EXPECT_EQ(ai_.bodies()[0]["alert"]["alertname"], "HighLatency");
  EXPECT_FALSE(ai_.bodies()[0].contains("model"));
}

TEST_F(AlertRouterTest, RefusedBodiesHandleNothing) {
  struct Case {
    const char* name;
    std::string body;
    bool cut;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {.name = "empty list", .body = R"({"alerts":[]})", .cut = false, .status = 200, .error = ""},
      {.name = "not JSON",
       .body = "{\"alerts\": [",
       .cut = false,
       .status = 400,
       .error = "payload: "},
      {.name = "bad endsAt after a good alert",
       .body = webhook(
           {alertJSON("firing", "A", "f1"), core::Json{{"status", "firing"}, {"endsAt", "soon"}}}),
       .cut = false,
       .status = 400,
       .error = "payload: alert.endsAt: cannot parse \"soon\""},
      {.name = "cut at 1 MiB",
       .body = webhook({alertJSON("firing", "A", "f1")}),
       .cut = true,
       .status = 400,
       .error = "payload: body exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req(testrt::background());
    req.method = "POST";
    req.path = "/hooks/alert";
    req.body = c.body;
    req.body_too_large = c.cut;
    http::Response w;
    router().handleWebhook(req, w);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 200) {
      EXPECT_EQ(core::Json::parse(w.body)["received"], 0);
    } else {
      EXPECT_EQ(core::Json::parse(w.body)["error"].get<std::string>().rfind(c.error, 0), 0u)
          << w.body;
    }
  }
  EXPECT_EQ(events().size(), 0u);
  EXPECT_TRUE(router().firing().empty());
  EXPECT_EQ(ai_.requestCount(), 0u);
}

std::string basic(const std::string& user_pass) {
  std::string out(4 * ((user_pass.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(user_pass.data()),
                          static_cast<int>(user_pass.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

TEST_F(AlertRouterTest, WebhookToken) {
  const std::string dir = db_->name();
  const std::string good = ::testing::TempDir() + dir + "-token";
  const std::string empty = ::testing::TempDir() + dir + "-empty";
  std::ofstream(good) << "s3cret-token\n";
  std::ofstream(empty) << "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string authorization;
    bool accepted;
  };
  const Case cases[] = {
      {"unset: open", "", "", true},
      {"bearer", good, "Bearer s3cret-token", true},
      {"basic password, any user", good, basic("grafana:s3cret-token"), true},
      {"no credentials", good, "", false},
      {"wrong bearer", good, "Bearer s3cret-tokeX", false},
      {"token as basic user", good, basic("s3cret-token:x"), false},
      {"empty file refuses all", empty, "Bearer ", false},
      {"missing file refuses all", good + "-missing", "Bearer s3cret-token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_.reset();
    settings_.webhook_token_file = c.file;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) {
      headers.emplace_back("Authorization", c.authorization);
    }
    // The body would not decode: a refused sender never gets that far.
    http::Response w = post("not json", headers);
    if (c.accepted) {
      EXPECT_EQ(w.status, 400) << w.body;
      continue;
    }
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(core::Json::parse(w.body), obj(R"({"error":"webhook token required"})"));
    std::vector<std::string> challenges;
    for (const auto& [k, v] : w.headers) {
      if (k == "WWW-Authenticate") {
        challenges.push_back(v);
      }
    }
    EXPECT_EQ(challenges,
              (std::vector<std::string>{R"(Bearer realm="harness")", R"(Basic realm="harness")"}));
  }
  std::remove(good.c_str());
  std::remove(empty.c_str());
}

TEST_F(AlertRouterTest, DedupePerNameScenarioAndWindow) {
  runs_.set(FakeRuns::run("run-1", "plain"));
  post(webhook({alertJSON("firing", "X", "x1"), alertJSON("firing", "Y", "y1")}));
  clock_.advance(12500ms);
  post(webhook({alertJSON("firing", "X", "x2")}));
  // The same name in another scenario is diagnosed again.
  runs_.set(FakeRuns::run("run-1", "slow"));
  post(webhook({alertJSON("firing", "X", "x3")}));
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 3; }));

  std::vector<Event> dedupes = events("note");
  ASSERT_EQ(dedupes.size(), 1u);
  EXPECT_EQ(dedupes[0].actor, "runner");
  EXPECT_EQ(dedupes[0].scenario_id, "plain");
  EXPECT_EQ(dedupes[0].payload,
            obj(R"({"alertname":"X","fingerprint":"x2",)"
                R"("note":"same alert name already under diagnosis; no second /diagnose",)"
                R"("phase":"dedupe","since_last_diagnosis_s":12.5})"));
  // Both fingerprints fire; the name is listed once.
  EXPECT_EQ(router().firing(), (std::vector<std::string>{"X", "Y"}));

  // The window runs from the diagnosis, not from the duplicate: 300 s after it, X is
  // diagnosed again.
  runs_.set(FakeRuns::run("run-1", "plain"));
  clock_.advance(287499ms);
  post(webhook({alertJSON("firing", "X", "x4")}));
  EXPECT_EQ(notes("dedupe"), 2u);
  clock_.advance(1ms);
  post(webhook({alertJSON("firing", "X", "x5")}));
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 4; }));
  EXPECT_EQ(notes("dedupe"), 2u);
}

TEST_F(AlertRouterTest, DedupeOff) {
  settings_.dedupe_s = 0;
  // x1 twice, as two instances (the second began later).
  post(webhook({alertJSON("firing", "X", "x1"), alertJSON("firing", "X", "x2"),
                alertJSON("firing", "X", "x1", core::Json::object(), "2026-12-17T11:00:00Z")}));
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 3; }));
  EXPECT_EQ(notes("dedupe"), 0u);
}

TEST_F(AlertRouterTest, LastResolvedFingerprintClearsTheDedupeMark) {
  post(webhook({alertJSON("firing", "X", "x1"), alertJSON("firing", "X", "x2")}));
  EXPECT_EQ(notes("dedupe"), 1u);
  // x1 ends (any status other than "firing" counts as resolved); x2 still fires.
  post(webhook({alertJSON("pending", "X", "x1"), alertJSON("firing", "X", "x3")}));
  EXPECT_EQ(notes("dedupe"), 2u);
  EXPECT_EQ(router().firing(), std::vector<std::string>{"X"});
  post(webhook({alertJSON("resolved", "X", "x2"), alertJSON("resolved", "X", "x3")}));
  EXPECT_TRUE(router().firing().empty());
  post(webhook({alertJSON("firing", "X", "x4")}));
  EXPECT_EQ(notes("dedupe"), 2u);
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 2; }));
}

TEST_F(AlertRouterTest, ThreeNotificationsOneTimerOneDiagnosisWithCapturedIds) {
  // 120 s in the scenario.
  runs_.set(FakeRuns::run("run-1", "slow", "model-a"));
  const core::Json sig = {{"signature", "legacy_unhealthy"}, {"instance", "legacy-2"}};
  post(webhook(
      {alertJSON("firing", "Legacy", "l1", sig), alertJSON("firing", "Legacy", "l1", sig)}));
  post(webhook({alertJSON("firing", "Legacy", "l1", sig)}));
  EXPECT_EQ(router().pendingEscalationsForTest(), 1u);
  EXPECT_TRUE(router().firing().empty());
  // The repeats of the instance are recorded as alerts only.
  EXPECT_EQ(count("alert"), 3u);
  EXPECT_EQ(count("action"), 1u);
  // The run ends before the timer runs out: the escalation keeps the ids it was given and
  // sends no model.
  runs_.set(std::nullopt);
  clock_.advance(119s);
  EXPECT_EQ(router().pendingEscalationsForTest(), 1u);
  EXPECT_EQ(notes("escalate"), 0u);
  clock_.advance(1s);

  ASSERT_TRUE(fakes::waitUntil([&] { return router().escalationsInFlightForTest() == 0; }));
  EXPECT_EQ(notes("escalate"), 1u);
  ASSERT_EQ(ai_.requestCount(), 1u);
  core::Json sent = ai_.bodies()[0];
  EXPECT_EQ(sent["alert"]["escalated_after_s"], 120.0);
  EXPECT_EQ(sent["alert"]["signature"], "legacy_unhealthy");
  EXPECT_EQ(sent["run_id"], "run-1");
  EXPECT_EQ(sent["scenario_id"], "slow");
  EXPECT_FALSE(sent.contains("model"));
  for (const char* kind : {"note", "diagnosis"}) {
    std::vector<Event> got = events(kind);
    ASSERT_EQ(got.size(), 1u) << kind;
    EXPECT_EQ(got[0].run_id, "run-1");
    EXPECT_EQ(got[0].scenario_id, "slow");
  }
  EXPECT_EQ(events("note")[0].payload,
            obj(R"({"alertname":"Legacy","fingerprint":"l1","phase":"escalate"})"));
  // The same instance sent again after its escalation is not escalated again; a new
  // instance of the fingerprint (a later startsAt) starts a new timer.
  post(webhook({alertJSON("firing", "Legacy", "l1", sig)}));
  EXPECT_EQ(router().pendingEscalationsForTest(), 0u);
  post(webhook({alertJSON("firing", "Legacy", "l1", sig, "2026-12-17T11:00:00Z")}));
  EXPECT_EQ(router().pendingEscalationsForTest(), 1u);
}

TEST_F(AlertRouterTest, ResolvedAlertCancelsItsTimer) {
  const core::Json sig = {{"signature", "gitops_drift"}};
  post(webhook({alertJSON("firing", "Drift", "d1", sig), alertJSON("firing", "Drift", "d2", sig)}));
  EXPECT_EQ(router().escalationsInFlightForTest(), 2u);
  post(webhook({alertJSON("resolved", "Drift", "d1", sig)}));
  EXPECT_EQ(router().pendingEscalationsForTest(), 1u);
  EXPECT_EQ(router().escalationsInFlightForTest(), 1u);
  EXPECT_EQ(timers_.pending(), 1u);
  EXPECT_EQ(notes("escalate"), 0u);
  // After the 300 s, only the alert still firing is escalated.
  clock_.advance(300s);
  ASSERT_TRUE(fakes::waitUntil([&] { return router().escalationsInFlightForTest() == 0; }));
  ASSERT_TRUE(router().waitIdle(60s));
  std::vector<Event> escalated = events("note");
  ASSERT_EQ(escalated.size(), 1u);
  EXPECT_EQ(escalated[0].payload["phase"], "escalate");
  EXPECT_EQ(escalated[0].payload["fingerprint"], "d2");
}

TEST_F(AlertRouterTest, DelaysAndRunbook) {
  EXPECT_EQ(router().escalateAfter(std::nullopt), 300);
  EXPECT_EQ(router().escalateAfter("plain"), 300);
  EXPECT_EQ(router().escalateAfter("unknown"), 300);
  EXPECT_EQ(router().escalateAfter("slow"), 120);
  EXPECT_EQ(router().runbookAction("pod_crashloop"), "observe");
  EXPECT_EQ(router().runbookAction("no_such_signature"), "observe");
}

TEST_F(AlertRouterTest, RunbookActionGoesThroughTheExecutor) {
  executor_.outcome = {.result = core::Json{{"restarted", true}}, .error = "partly failed"};
  // What the log holds while the action runs, seen on a connection of the action's own.
  std::atomic<int> events_during{-1};
  executor_.during = [&] {
    auto conn = db_->connect();
    if (!conn) {
      return;
    }
    auto n = conn->exec(testrt::shared().timeout(30s), "SELECT count(*)::int FROM events", {});
    if (n && n->rows() == 1) {
      events_during = n->row(0).get<int>(0).value_or(-2);
    }
  };
  router(Runbook{{"disk_full", "restart_pod"}});
  post(webhook({alertJSON("firing", "Disk", "k1",
                          {{"signature", "disk_full"}, {"namespace", "demo"}, {"pod", "p-1"}})}));
  // The action runs after the webhook's events are written, with the 10-minute action
  // limit.
  ASSERT_TRUE(fakes::waitUntil([&] { return count("action") == 2; }));
  EXPECT_EQ(events_during.load(), 2);
  std::vector<std::string> kinds;
  for (const Event& e : events()) {
    kinds.push_back(e.kind + "/" + e.actor);
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"alert/grafana", "action/platform", "action/runbook"}));
  auto calls = executor_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "restart_pod");
  EXPECT_EQ(calls[0].second, obj(R"({"namespace":"demo","pod":"p-1"})"));
  EXPECT_GT(executor_.deadlineLeft(), 9min);
  EXPECT_LE(executor_.deadlineLeft(), 10min);
  std::vector<Event> actions = events("action");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].actor, "platform");
  EXPECT_EQ(actions[0].payload["action_id"], "restart_pod");
  EXPECT_EQ(actions[1].actor, "runbook");
  EXPECT_EQ(
      actions[1].payload,
      core::Json::parse(
          R"({"action_id":"restart_pod","error":"partly failed","result":{"restarted":true}})"));
  // The timer starts all the same.
  EXPECT_EQ(router().pendingEscalationsForTest(), 1u);
}

TEST_F(AlertRouterTest, DiagnosisOutcomes) {
  const std::string html = "<html>" + std::string(2000, 'x') + "</html>";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool hang;
    core::Json want;  // the event payload; "error" compared by prefix when want_prefix
  };
  const Case cases[] = {
      {.name = "object",
       .status = 200,
       .body = R"({"root_cause_label":"oom","proposed_action":"restart_pod","alertname":"other"})",
       .hang = false,
       .want = core::Json::parse(
           R"({"root_cause_label":"oom","proposed_action":"restart_pod","alertname":"A",)"
           R"("fingerprint":"f"})")},
      {.name = "503 with a long page",
       .status = 503,
       .body = html,
       .hang = false,
       .want = {{"error", "status 503: " + html.substr(0, 500) + "...(truncated)"},
                {"alertname", "A"},
                {"fingerprint", "f"},
                {"root_cause_label", "unavailable"}}},
      {.name = "null",
       .status = 200,
       .body = "null",
       .hang = false,
       .want = {{"error", "status 200: null"},
                {"alertname", "A"},
                {"fingerprint", "f"},
                {"root_cause_label", "unavailable"}}},
      {.name = "list",
       .status = 200,
       .body = "[1]",
       .hang = false,
       .want = {{"error", "status 200: [1]"},
                {"alertname", "A"},
                {"fingerprint", "f"},
                {"root_cause_label", "unavailable"}}},
      {.name = "no answer", .status = 200, .body = "{}", .hang = true, .want = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn_->exec(testrt::background(), "DELETE FROM events"));
    ai_.answer(c.status, c.body, c.hang ? "application/json" : "text/html");
    if (c.hang) {
      ai_.hang();
    }
    core::Json alert = {{"alertname", "A"}, {"fingerprint", "f"}};
    ::testing::internal::CaptureStderr();
    auto call = std::async(std::launch::async, [&] {
      router().diagnose(rt_.background(), alert, "run-9", std::nullopt);
    });
    if (c.hang) {
      // The deadline covers the whole call: it ends when the clock reaches it, not before.
      ASSERT_TRUE(fakes::waitUntil([&] { return ai_.waiting() == 1; }));
      clock_.advance(settings_.diagnose_timeout - 1ms);
      EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
      clock_.advance(1ms);
    }
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ai_.release();
    std::vector<Event> got = events("diagnosis");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].actor, "ai");
    EXPECT_EQ(got[0].run_id, "run-9");
    EXPECT_FALSE(got[0].scenario_id);
    if (!c.hang) {
      EXPECT_EQ(got[0].payload, core::sortKeys(c.want));
      EXPECT_EQ(log, "");
      continue;
    }
    // The failure is still recorded.
    const std::string error = got[0].payload["error"];
    EXPECT_NE(error.find("context deadline exceeded"), std::string::npos) << error;
    EXPECT_EQ(got[0].payload["root_cause_label"], "unavailable");
    EXPECT_NE(log.find("diagnose: " + error), std::string::npos) << log;
  }
}

TEST_F(AlertRouterTest, ModelOnlyForTheRunStillActive) {
  runs_.set(FakeRuns::run("run-2", "plain", "model-b"));
  core::Json alert = {{"alertname", "A"}};
  router().diagnose(core::Context::background(timers_), alert, "run-2", "plain");
  router().diagnose(core::Context::background(timers_), alert, "run-1", "plain");
  router().diagnose(core::Context::background(timers_), alert, std::nullopt, std::nullopt);
  runs_.set(FakeRuns::run("run-2", "plain"));
  router().diagnose(core::Context::background(timers_), alert, "run-2", "plain");
  auto bodies = ai_.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]["model"], "model-b");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(bodies[i].contains("model")) << i;
  }
  EXPECT_TRUE(bodies[2]["run_id"].is_null());
}

TEST_F(AlertRouterTest, SlowServiceNeverSlowsTheWebhook) {
  ai_.hang();
  http::Response w =
      post(webhook({alertJSON("firing", "A", "a1"), alertJSON("firing", "B", "b1")}));
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(fakes::waitUntil([&] { return ai_.waiting() == 2; }));
  EXPECT_EQ(count("diagnosis"), 0u);
  ai_.release();
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 2; }));
}

TEST_F(AlertRouterTest, ManyWebhooksFromSeveralThreads) {
  runs_.set(FakeRuns::run("run-1", "plain"));
  router();
  constexpr int kThreads = 8, kHooks = 12, kNames = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_firing{0};
  // The judge reads the firing set while webhooks change it.
  std::thread reader([&] {
    while (!stop) {
      auto names = router_->firing();
      if (!std::is_sorted(names.begin(), names.end()) ||
          std::adjacent_find(names.begin(), names.end()) != names.end()) {
        ++bad_firing;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int h = 0; h < kHooks; ++h) {
        std::vector<core::Json> list;
        for (int n = 0; n < kNames; ++n) {
          const std::string fp = fmt::format("t{}-h{}-n{}", t, h, n);
          list.push_back(alertJSON("firing", fmt::format("N{}", n), fp));
        }
        // Every second webhook resolves the previous one's alerts and adds a signature alert.
        if (h % 2 == 1) {
          for (int n = 0; n < kNames; ++n) {
            list.push_back(alertJSON("resolved", fmt::format("N{}", n),
                                     fmt::format("t{}-h{}-n{}", t, h - 1, n)));
          }
          list.push_back(alertJSON("firing", "Sig", fmt::format("sig-{}-{}", t, h),
                                   {{"signature", "pod_crashloop"}}));
        }
        EXPECT_EQ(post(webhook(list)).status, 200);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  stop = true;
  reader.join();

  constexpr size_t kFiring = kThreads * kHooks * kNames;
  constexpr size_t kResolved = kThreads * (kHooks / 2) * kNames;
  constexpr size_t kSig = kThreads * (kHooks / 2);
  EXPECT_EQ(bad_firing.load(), 0);
  EXPECT_EQ(count("alert"), kFiring + kResolved + kSig);
  EXPECT_EQ(count("action"), kSig);
  EXPECT_EQ(router().pendingEscalationsForTest(), kSig);
  // Every alert event once: the fingerprints of the alert events are all distinct per status.
  std::set<std::string> seen;
  for (const Event& e : events("alert")) {
    EXPECT_TRUE(seen.insert(e.payload["status"].get<std::string>() + "/" +
                            e.payload["fingerprint"].get<std::string>())
                    .second);
  }
  // Half of the webhooks were resolved by their successor: the rest still fires.
  EXPECT_EQ(router().firing(), (std::vector<std::string>{"N0", "N1", "N2"}));
  // Each firing alert without a signature was either diagnosed or noted as a duplicate.
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") + notes("dedupe") == kFiring; }));
  EXPECT_EQ(ai_.requestCount(), count("diagnosis"));
  EXPECT_GE(count("diagnosis"), static_cast<size_t>(kNames));
}

TEST_F(AlertRouterTest, ARepeatOfAHandledInstanceIsRecordedAndStartsNothing) {
  // Dedupe off: only the instance rule keeps a repeat from being diagnosed again.
  settings_.dedupe_s = 0;
  const core::Json sig = {{"signature", "pod_crashloop"}};
  // An alert that began before the run, diagnosed then; its signature twin escalated.
  post(webhook({alertJSON("firing", "X", "x1"), alertJSON("firing", "P", "p1", sig)}));
  // X's diagnosis first, so that moving the clock cannot cut its call short.
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 1; }));
  clock_.advance(300s);
  ASSERT_TRUE(fakes::waitUntil([&] { return count("diagnosis") == 2; }));
  ASSERT_TRUE(router().waitIdle(60s));
  EXPECT_EQ(notes("escalate"), 1u);

  // Re-sent under a run: recorded there, marked as a repeat, nothing else.
  runs_.set(FakeRuns::run("run-1", "plain"));
  post(webhook({alertJSON("firing", "X", "x1"), alertJSON("firing", "P", "p1", sig)}));
  EXPECT_EQ(router().pendingEscalationsForTest(), 0u);
  ASSERT_TRUE(router().waitIdle(60s));
  EXPECT_EQ(ai_.requestCount(), 2u);
  EXPECT_EQ(count("diagnosis"), 2u);
  std::vector<Event> alerts = events("alert");
  ASSERT_EQ(alerts.size(), 4u);
  for (size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i].payload.contains("repeat"), i >= 2) << i;
  }
  EXPECT_EQ(alerts[2].payload["repeat"], true);
  EXPECT_EQ(alerts[2].run_id, "run-1");
  EXPECT_EQ(count("action"), 1u);  // the first notification's "platform" record only
  EXPECT_EQ(received_.value({"X", "firing"}), 2);
  // A firing repeat keeps the alert in the firing set.
  EXPECT_EQ(router().firing(), std::vector<std::string>{"X"});

  // A resolved copy of a resolved instance is a repeat too.
  post(webhook({alertJSON("resolved", "X", "x1")}));
  post(webhook({alertJSON("resolved", "X", "x1")}));
  EXPECT_TRUE(router().firing().empty());
  alerts = events("alert");
  ASSERT_EQ(alerts.size(), 6u);
  EXPECT_FALSE(alerts[4].payload.contains("repeat"));
  EXPECT_EQ(alerts[5].payload["repeat"], true);
  ASSERT_TRUE(router().waitIdle(60s));
  EXPECT_EQ(ai_.requestCount(), 2u);
}

// A resolved notification ends its alert instance: a firing one of the fingerprint after it
// begins a new instance, whatever its startsAt, which is handled (and diagnosed) again. A
// sender that gives no startsAt sends the zero time every time.
TEST_F(AlertRouterTest, AFiringAfterTheResolvedOneIsANewInstance) {
  settings_.dedupe_s = 0;  // only the instance rule keeps a repeat from being diagnosed
  struct Case {
    const char* name;
    const char* starts_at;  // null: the sender gives none
    std::vector<const char*> statuses;
    std::vector<bool> repeats;  // per notification
    size_t diagnoses;
    bool firing_at_end;
  };
  const Case kCases[] = {
      {"without startsAt: firing, resolved, firing",
       nullptr,
       {"firing", "resolved", "firing"},
       {false, false, false},
       2,
       true},
      {"the same startsAt after the resolved one",
       "2026-12-17T10:00:00Z",
       {"firing", "resolved", "firing", "resolved"},
       {false, false, false, false},
       2,
       false},
      {"without startsAt: repeats while firing and once resolved",
       nullptr,
       {"firing", "firing", "resolved", "resolved"},
       {false, true, false, true},
       1,
       false},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "N" + std::to_string(i);
    const size_t diagnosed = ai_.requestCount();
    for (const char* status : c.statuses) {
      core::Json alert = alertJSON(status, name, "fp-" + name);
      if (c.starts_at == nullptr) {
        alert.erase("startsAt");
      } else {
        alert["startsAt"] = c.starts_at;
      }
      EXPECT_EQ(post(webhook({alert})).status, 200);
    }
    ASSERT_TRUE(router().waitIdle(60s));
    EXPECT_EQ(ai_.requestCount() - diagnosed, c.diagnoses);
    std::vector<bool> repeats;
    for (const Event& e : events("alert")) {
      if (e.payload["alertname"] == name) {
        repeats.push_back(e.payload.contains("repeat"));
      }
    }
    EXPECT_EQ(repeats, c.repeats);
    EXPECT_EQ(router().firing(),
              c.firing_at_end ? std::vector<std::string>{name} : std::vector<std::string>{});
    if (c.firing_at_end) {
      post(webhook({alertJSON("resolved", name, "fp-" + name)}));
    }
  }
}

TEST_F(AlertRouterTest, WhatSendersFillIsBounded) {
  settings_.max_alerts = 3;
  settings_.max_alertnames = 2;
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    post(webhook({alertJSON("firing", name, std::string("fp-") + name)}));
  }
  post(webhook({alertJSON("pending", "A", "fp-A2"), alertJSON("", "Z", "fp-Z")}));
  // The least recently notified alerts are forgotten.
  EXPECT_EQ(router().firing(), (std::vector<std::string>{"C", "D", "E"}));
  // Two names keep their label value; the others, and statuses other than firing and
  // resolved, are counted as "other".
  EXPECT_EQ(received_.value({"A", "firing"}), 1);
  EXPECT_EQ(received_.value({"B", "firing"}), 1);
  EXPECT_EQ(received_.value({"other", "firing"}), 3);
  EXPECT_EQ(received_.value({"A", "other"}), 1);
  EXPECT_EQ(received_.value({"other", "other"}), 1);
  // A's instance and dedupe mark were forgotten as well: the same instance again is handled
  // as new, and diagnosed, within the dedupe window.
  post(webhook({alertJSON("firing", "A", "fp-A")}));
  ASSERT_TRUE(router().waitIdle(60s));
  EXPECT_EQ(ai_.requestCount(), 6u);
  EXPECT_EQ(notes("dedupe"), 0u);
  EXPECT_FALSE(events("alert").back().payload.contains("repeat"));
}

TEST_F(AlertRouterTest, AHangingServiceHoldsNeitherWebhooksNorTimers) {
  ai_.hang();
  outbound_.setMaxThreads(2);
  fake_rt_.pool().setMaxThreads(2);
  // Longer than the escalation delay: the waiting calls outlast the clock's move.
  settings_.diagnose_timeout = 1h;
  // Escalations fall due while every outbound thread waits on the service.
  const core::Json sig = {{"signature", "gitops_drift"}};
  post(webhook({alertJSON("firing", "S1", "s1", sig), alertJSON("firing", "S2", "s2", sig),
                alertJSON("firing", "S3", "s3", sig)}));
  std::vector<core::Json> many;
  for (int i = 0; i < 500; ++i) {
    many.push_back(alertJSON("firing", fmt::format("N{}", i), fmt::format("n{}", i)));
  }
  ASSERT_EQ(post(webhook(many)).status, 200);
  ASSERT_TRUE(fakes::waitUntil([&] { return ai_.waiting() == 2; }));
  // Pending now: the three escalations and the deadlines of the two calls that wait.
  const size_t pending = timers_.pending();
  ASSERT_GE(pending, 3u);
  clock_.advance(300s);
  // The escalation timers have fallen due (their escalations wait for a thread).
  ASSERT_TRUE(fakes::waitUntil([&] { return timers_.pending() == pending - 3; }));

  // The timers' threads are free: a timer set now fires.
  std::atomic<bool> fired{false};
  timers_.after(0ms, [&] { fired = true; });
  EXPECT_TRUE(fakes::waitUntil([&] { return fired.load(); }, 30s));

  // A webhook is answered at once, and its event carries its arrival time.
  const core::Time before = core::nowUTC();
  auto answered = std::async(std::launch::async,
                             [&] { return post(webhook({alertJSON("firing", "Late", "late")})); });
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answered.get().status, 200);
  const core::Time after = core::nowUTC();
  auto res = conn_->exec(testrt::shared().timeout(30s),
                         "SELECT ts FROM events WHERE payload->>'fingerprint' = 'late'", {});
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->rows(), 1);
  auto ts = res->row(0).get<core::Time>(0);
  ASSERT_TRUE(ts) << ts.error().message();
  // The database's clock against the service's, on one machine.
  EXPECT_GE(*ts, before - 1s);
  EXPECT_LE(*ts, after + 1s);
  EXPECT_EQ(ai_.waiting(), 2u);
  ai_.release();
  ASSERT_TRUE(router().waitIdle(120s));
  EXPECT_EQ(count("diagnosis"), 504u);
}

TEST_F(AlertRouterTest, BeyondAFullQueueADiagnosisIsRecordedAsNotMadeAtOnce) {
  ai_.hang();
  outbound_.setMaxThreads(1);
  settings_.max_waiting_diagnoses = 2;
  // One call runs, two wait for the thread: the queue is full.
  post(webhook({alertJSON("firing", "A", "a1")}));
  ASSERT_TRUE(fakes::waitUntil([&] { return ai_.waiting() == 1; }));
  post(webhook({alertJSON("firing", "B", "b1"), alertJSON("firing", "C", "c1")}));
  EXPECT_EQ(count("diagnosis"), 0u);
  // The next two are recorded as not made before the webhook is answered.
  ASSERT_EQ(post(webhook({alertJSON("firing", "D", "d1"), alertJSON("firing", "E", "e1")})).status,
            200);
  std::vector<Event> got = events("diagnosis");
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].payload["error"], "skipped: diagnosis queue full");
    EXPECT_EQ(got[i].payload["root_cause_label"], "unavailable");
    EXPECT_EQ(got[i].payload["alertname"], i == 0 ? "D" : "E");
    EXPECT_EQ(got[i].payload["fingerprint"], i == 0 ? "d1" : "e1");
  }
  EXPECT_EQ(router().skippedDiagnoses()->value({"queue_full"}), 2);
  EXPECT_EQ(ai_.requestCount(), 1u);

  // Once the service answers, the queue drains and takes calls again.
  ai_.release();
  ASSERT_TRUE(router().waitIdle(60s));
  post(webhook({alertJSON("firing", "F", "f1")}));
  ASSERT_TRUE(router().waitIdle(60s));
  EXPECT_EQ(ai_.requestCount(), 4u);
  EXPECT_EQ(count("diagnosis"), 6u);
  EXPECT_EQ(router().skippedDiagnoses()->value({"queue_full"}), 2);
}

TEST_F(AlertRouterTest, ShutdownRecordsTheCallsThatCouldNotFinish) {
  ai_.hang();
  outbound_.setMaxThreads(2);
  post(webhook({alertJSON("firing", "A", "a1"), alertJSON("firing", "B", "b1"),
                alertJSON("firing", "C", "c1")}));
  ASSERT_TRUE(fakes::waitUntil([&] { return ai_.waiting() == 2; }));
  router().shutdown();
  ASSERT_TRUE(router().waitIdle(60s));
  // Two calls cut short and one that never started; a later alert is not sent either.
  post(webhook({alertJSON("firing", "D", "d1")}));
  ASSERT_TRUE(router().waitIdle(60s));
  std::vector<Event> got = events("diagnosis");
  ASSERT_EQ(got.size(), 4u);
  std::set<std::string> names;
  for (const Event& e : got) {
    EXPECT_EQ(e.payload["error"], "cancelled: shutting down");
    EXPECT_EQ(e.payload["root_cause_label"], "unavailable");
    names.insert(e.payload["alertname"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(ai_.requestCount(), 2u);
}

// The measurement database going away: the webhook still answers at once, and its events
// land with their arrival time once the database is back.
TEST(AlertRouterOutage, WebhookEventsAreKeptThroughADatabaseOutage) {
  HARNESS_SKIP_WITHOUT_PG();
  auto cluster = testdb::ScratchCluster::create();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto pg =
      store::newStore(testrt::shared().rt(), testrt::shared().timeout(60s), (*cluster)->dsn());
  ASSERT_TRUE(pg) << pg.error().message();
  // On the real clock: the outage and the retries that wait it out take real time.
  core::TaskPool pool;
  core::TimerService timers{pool};
  const core::Runtime rt{timers};
  store::DurableStore durable(
      **pg, rt,
      {.give_up_after = 120s, .first_backoff = 50ms, .max_backoff = 500ms, .attempt_timeout = 10s});
  scenario::ScenarioMap scenarios;
  FakeRuns runs;
  fakes::FakeDiagnosisService ai;
  HttpDiagnosisClient client(testrt::httpClient(), ai.url());
  metrics::CounterFamily received{"harness_alerts_received_total", "h", {"alertname", "status"}};
  auto router = std::make_unique<AlertRouter>(AlertRouterSettings{}, durable, scenarios, runs,
                                              client, nullptr, received, rt, pool);
  auto post = [&](const std::string& body) {
    http::Request req(testrt::background());
    req.method = "POST";
    req.path = req.target = "/hooks/alert";
    req.body = body;
    http::Response w;
    router->handleWebhook(req, w);
    return w.status;
  };
  // The normal case writes straight through.
  ASSERT_EQ(post(webhook({alertJSON("firing", "A", "a1")})), 200);
  ASSERT_TRUE(router->waitIdle(60s));
  ASSERT_TRUE(durable.flush(testrt::shared().timeout(60s)));

  ASSERT_TRUE((*cluster)->stop());
  const core::Time before = core::nowUTC();
  ASSERT_EQ(post(webhook({alertJSON("firing", "B", "b1"), alertJSON("resolved", "A", "a1")})), 200);
  const core::Time arrived = core::nowUTC();
  ASSERT_TRUE(router->waitIdle(60s));
  EXPECT_GE(durable.pending(), 2u);
  ASSERT_TRUE((*cluster)->start());
  ASSERT_TRUE(durable.flush(testrt::shared().timeout(120s)));
  router.reset();

  // Idle connections of the pool died with the server: read until one answers.
  core::Result<pg::QueryResult> res = core::fail("not read");
  for (int i = 0; i < 50 && !res; ++i) {
    res = (*pg)->poolForTest().exec(
        testrt::shared().timeout(30s),
        "SELECT payload->>'fingerprint', payload->>'status', ts FROM events "
        "WHERE kind = 'alert' ORDER BY ts, id",
        {});
  }
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->rows(), 3);
  EXPECT_EQ(res->row(1).text(0), "b1");
  EXPECT_EQ(res->row(2).text(1), "resolved");
  for (int i = 1; i < 3; ++i) {
    auto ts = res->row(i).get<core::Time>(2);
    ASSERT_TRUE(ts) << ts.error().message();
    EXPECT_GE(*ts, before);
    EXPECT_LE(*ts, arrived);
  }
}

}  // namespace
}  // namespace alerts
