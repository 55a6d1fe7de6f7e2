// One campaign through the whole lab: a replica replay pause injected by SQL is detected by
// Prometheus, reported by Alertmanager's webhook, diagnosed by the AI service, proposed as
// "db.replay_resume", approved by the harness itself after the run's delay and carried out
// on the real replica; the objectives then hold again and the verdict gives layer 2. Then
// latency added over SSH clears by itself, layer 1. For both, the stored times are checked
// against the lab's ground truth, the traffic generator's record of every request, and the
// verdict against the verdict rules applied to the stored rows. Each recorded observation is
// judged once more through the lab's second objectives file, which reads the recording rules
// of the lab's Prometheus, and must come out as with the built-in objectives.
#include "campaign/objectives.h"
#include "campaign/restore.h"
#include "campaign/slo_state.h"
#include "campaign/verdict.h"
#include "core/context.h"
#include "core/env.h"
#include "core/json.h"
#include "core/time.h"
#include "ground_truth.h"
#include "http/client.h"
#include "metricsquery/range_query.h"
#include "scenario/scenario.h"
#include "service_process.h"
#include "store/store.h"
#include "support/test_http.h"
#include "support/test_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kLabDir = std::string(HARNESS_BUILD_DIR) + "/e2e-lab";
const std::string kHarness = "127.0.0.67:8080";

// The lab's addresses for this test: apart from scripts/lab's and the unit tests'.
const char* const kLabEnv =
    "LAB_PG_ADDR=127.0.0.61 LAB_REPLICA_ADDR=127.0.0.62 LAB_DEMO_ADDR=127.0.0.63 "
    "LAB_VM_ADDR=127.0.0.64 LAB_MON_ADDR=127.0.0.65 LAB_AI_ADDR=127.0.0.66 "
    "HARNESS_ADDR=127.0.0.67:8080";

std::string stackCommand(const std::string& verb) {
  std::string cmd = std::string(kLabEnv) + " " + HARNESS_SOURCE_DIR + "/scripts/lab-stack " + verb +
                    " " + kLabDir;
  if (verb == "start") {
    cmd += std::string(" ") + HARNESS_BUILD_DIR;
  }
  return cmd + " >" + kLabDir + ".log 2>&1";
}

// The settings lab-stack wrote for the harness: lines of the form export KEY='VALUE'.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export ";
    auto eq = line.find('=');
    if (!line.starts_with(prefix) || eq == std::string::npos || line.size() < eq + 3) {
      continue;
    }
    env[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return env;
}

core::Result<http::ClientResponse> call(const std::string& method, const std::string& path,
                                        const std::string& body = "",
                                        const std::string& token = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://" + kHarness + path;
  req.body = body;
  req.timeout = 30s;
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  return testrt::httpClient().send(testrt::background(), req);
}

// The events of the detail with the given kind and actor.
std::vector<core::Json> events(const core::Json& detail, const std::string& kind,
                               const std::string& actor = "") {
  std::vector<core::Json> out;
  if (!detail["events"].is_array()) {
    return out;
  }
  for (const auto& e : detail["events"]) {
    if (e["kind"] == kind && (actor.empty() || e["actor"] == actor)) {
      out.push_back(e);
    }
  }
  return out;
}

// The detail's verdict of a scenario; null when there is none.
core::Json verdictOf(const core::Json& detail, const std::string& scenario_id) {
  for (const auto& v : detail["verdicts"]) {
    if (v["scenario_id"] == scenario_id) {
      return v;
    }
  }
  return nullptr;
}

std::optional<core::Time> timeOf(const core::Json& text) {
  if (!text.is_string()) {
    return std::nullopt;
  }
  auto t = core::parseTime(text.get<std::string>());
  return t ? std::optional<core::Time>(*t) : std::nullopt;
}

// The scenario's events of the detail, as the store returns them (time-stamp order, ties by
// id), with their payloads as stored text again.
std::vector<store::EventRow> eventRows(const core::Json& detail, const std::string& scenario_id) {
  std::vector<store::EventRow> rows;
  for (const auto& e : detail["events"]) {
    if (e["scenario_id"] != scenario_id) {
      continue;
    }
    store::EventRow row;
    row.id = e["id"].get<int64_t>();
    row.run_id = e.value("run_id", "");
    row.scenario_id = scenario_id;
    row.ts = timeOf(e["ts"]).value_or(core::Time{});
    row.kind = e["kind"].get<std::string>();
    row.actor = e["actor"].get<std::string>();
    row.payload = core::toJSON(e["payload"]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The scenario's first event of the given kind whose payload has the given phase (any phase
// when empty); null when there is none.
core::Json firstEvent(const core::Json& detail, const std::string& scenario_id,
                      const std::string& kind, const std::string& phase = "") {
  for (const auto& e : detail["events"]) {
    if (e["scenario_id"] == scenario_id && e["kind"] == kind &&
        (phase.empty() || (e["payload"].is_object() && e["payload"].value("phase", "") == phase))) {
      return e;
    }
  }
  return nullptr;
}

// The service's "service restored" time against the traffic record. The short signals look
// back RESTORE_WINDOW (the harness runs with the default here) at steps of a sixth of it,
// over samples that Prometheus scrapes every 5 s (lab/monitoring/prometheus.yml), and the
// harness reports the start of the window of the first healthy step. A window holds once
// the scrape before the one that holds the last bad answers has left it, so that start is
// at most a scrape interval before the last bad answer and a step plus a scrape interval
// after it; the record's restored time is the first good whole second after the last bad
// one. The ratios can pass while a few bad answers are still in the window (every answer
// of a lab fault is bad: 0.3 s for the 5xx ratio, 1.5 s for the 95th percentile at 30 s),
// and the record's seconds are the generator's clock where the server's histogram counts
// from the request's arrival. Both ways that stays within 10 s.
constexpr double kRestoredWithinS = 10;

void expectRestoredAsTheTrafficShows(const core::Json& detail, const std::string& traffic_path) {
  auto requests = lab::readTrafficRecord(traffic_path);
  ASSERT_TRUE(requests.has_value()) << requests.error().message();
  const auto observed = lab::observations(detail);
  ASSERT_FALSE(observed.empty()) << "no scenario's observation ended";
  for (const lab::Observation& o : observed) {
    SCOPED_TRACE(o.scenario_id);
    const lab::GroundTruth truth = lab::groundTruth(*requests, o.started_at, o.ended_at);
    const core::Json v = verdictOf(detail, o.scenario_id);
    ASSERT_TRUE(v.is_object());
    // Each lab fault impairs every answer of the demo: the record must show it, and the
    // service must have been back before the observation ended.
    if (!truth.impaired_from || !truth.restored_at) {
      ADD_FAILURE() << "the traffic record shows "
                    << (truth.impaired_from ? "no restoration" : "no impairment");
      continue;
    }
    auto restored_at = lab::epochSeconds(v["restored_at"]);
    if (!restored_at) {
      ADD_FAILURE() << "no restored time stored";
      continue;
    }
    const double late = *restored_at - *truth.restored_at;
    std::printf(
        "%s: traffic record impaired %.1f s to %.1f s after the inject step started; "
        "stored restored_at %.1f s (%+.1f s against the record), ttr_s %s\n",
        o.scenario_id.c_str(), *truth.impaired_from - o.started_at,
        *truth.restored_at - o.started_at, *restored_at - o.started_at, late,
        core::toJSON(v["ttr_s"]).c_str());
    EXPECT_LE(std::fabs(late), kRestoredWithinS);
    // ttr_s counts from the start of the inject step, which the inject note records.
    ASSERT_TRUE(v["ttr_s"].is_number());
    EXPECT_NEAR(v["ttr_s"].get<double>(), *restored_at - o.started_at, 1e-3);
  }
}

// The verdict rules applied to the rows read back from the database: t_inject from the inject
// note, the recovery from the "recovered" event. Time stamps of events are the database's
// clock, t_inject and t_recover the service's, and the service takes t_recover just before it
// records the "recovered" event, so MTTR may differ from the event's time by that insert
// (well under the bound on a loaded machine); MTTD and MTTA compare stored time stamps only.
constexpr double kRecoverEventSlackS = 2;

void expectVerdictFromRows(const core::Json& detail) {
  ASSERT_TRUE(detail["verdicts"].is_array());
  for (const auto& stored : detail["verdicts"]) {
    const std::string id = stored["scenario_id"].get<std::string>();
    SCOPED_TRACE(id);
    const core::Json note = firstEvent(detail, id, "note", "inject");
    ASSERT_TRUE(note.is_object()) << "no inject note";
    auto t_inject = timeOf(note["payload"]["t_inject"]);
    auto started = timeOf(note["payload"]["started_at"]);
    if (!t_inject || !started) {
      ADD_FAILURE() << "the inject note has no t_inject or started_at";
      continue;
    }
    // The injection row is stamped by the database when the step returned.
    bool injection_found = false;
    for (const auto& inj : detail["injections"]) {
      if (inj["scenario_id"] == id) {
        injection_found = true;
        auto row_t = timeOf(inj["t_inject"]);
        EXPECT_TRUE(row_t && std::chrono::abs(*row_t - *t_inject) < std::chrono::seconds(2))
            << inj["t_inject"];
      }
    }
    EXPECT_TRUE(injection_found);
    const core::Json recovered = firstEvent(detail, id, "recovered");
    std::optional<core::Time> t_recover;
    if (recovered.is_object()) {
      t_recover = timeOf(recovered["ts"]);
    }
    scenario::Scenario sc;
    sc.id = id;
    const store::Verdict want = campaign::verdictFromEvents(
        eventRows(detail, id), stored["run_id"].get<std::string>(), sc,
        {.started = *started, .returned = *t_inject}, t_recover, campaign::SLOState{});

    EXPECT_EQ(stored["layer_actual"], core::optJSON(want.layer_actual));
    EXPECT_EQ(stored["recovered"], want.recovered);
    auto expect_seconds = [&](const char* key, const std::optional<double>& w, double slack) {
      SCOPED_TRACE(key);
      ASSERT_EQ(stored[key].is_number(), w.has_value()) << stored[key];
      if (w) {
        EXPECT_NEAR(stored[key].get<double>(), *w, slack);
      }
    };
    expect_seconds("mttd_s", want.mttd_s, 1e-6);
    expect_seconds("mtta_s", want.mtta_s, 1e-6);
    expect_seconds("mttr_s", want.mttr_s, kRecoverEventSlackS);
  }
}

core::Time timeAt(double epoch_s) {
  return core::Time(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(epoch_s)));
}

// The first step (from start, every step) of the run of steps to the end of the range at which
// every objective of the set held, by its own pass test and no-data rule; absent when the last
// step failed. A sample belongs to the step nearest its time.
core::Result<std::optional<core::Time>> heldFrom(metricsquery::RangeQuery& range,
                                                 const campaign::Objectives& set, core::Time start,
                                                 core::Time end, std::chrono::seconds step) {
  const auto steps = static_cast<size_t>((end - start) / step) + 1;
  std::vector<bool> held(steps, true);
  for (const campaign::Objective& o : set.list) {
    auto got = range.range(testrt::background(), o.expr, start, end, step);
    if (!got) {
      return std::unexpected(core::Error::wrap(o.name, got.error()));
    }
    std::vector<std::optional<double>> values(steps);
    for (const metricsquery::Sample& smp : *got) {
      const double k = std::round((smp.t - core::seconds(start.time_since_epoch())) /
                                  static_cast<double>(step.count()));
      if (k >= 0 && k < static_cast<double>(steps)) {
        values[static_cast<size_t>(k)] = smp.v;
      }
    }
    for (size_t k = 0; k < steps; ++k) {
      held[k] = held[k] && campaign::passes(o, values[k]);
    }
  }
  if (!held.back()) {
    return std::optional<core::Time>();
  }
  size_t first = steps - 1;
  while (first > 0 && held[first - 1]) {
    --first;
  }
  return std::optional<core::Time>(start + step * first);
}

// The lab's second objectives file judges each recorded observation through the recording
// rules of the lab's Prometheus, against the built-in set over the same range: the verdicts
// (every objective held by the observation's end) and "service restored" agree within one
// step. The steps of a range query fall up to a step after the judge's evaluation that ended
// the observation, and the rules trail the scraped series by up to one evaluation (5 s, a
// step): the built-in set is granted one step past the end, the file's set two.
void expectReshapedObjectivesAgree(const core::Json& detail, const std::string& prom_url) {
  auto reshaped =
      campaign::loadObjectives(std::string(HARNESS_SOURCE_DIR) + "/lab/objectives/reshaped.yaml");
  ASSERT_TRUE(reshaped.has_value()) << reshaped.error().message();
  const campaign::Objectives& builtin = campaign::defaultObjectives();
  metricsquery::PromRangeQuery range(testrt::httpClient(), prom_url);
  const std::chrono::seconds step = campaign::kDefaultRestoreStep;
  const std::chrono::seconds window = campaign::kDefaultRestoreWindow;
  const auto observed = lab::observations(detail);
  ASSERT_FALSE(observed.empty());
  for (const lab::Observation& o : observed) {
    SCOPED_TRACE(o.scenario_id);
    const core::Time start = timeAt(o.started_at);
    const core::Time ended = timeAt(o.ended_at);
    const core::Time end = ended + 2 * step;

    auto held_builtin = heldFrom(range, builtin, start, end, step);
    auto held_reshaped = heldFrom(range, *reshaped, start, end, step);
    ASSERT_TRUE(held_builtin.has_value()) << held_builtin.error().message();
    ASSERT_TRUE(held_reshaped.has_value()) << held_reshaped.error().message();
    const bool builtin_verdict = held_builtin->has_value() && **held_builtin <= ended + step;
    const bool reshaped_verdict = held_reshaped->has_value() && **held_reshaped <= end;
    EXPECT_EQ(builtin_verdict, reshaped_verdict);
    EXPECT_EQ(builtin_verdict, verdictOf(detail, o.scenario_id)["recovered"] == true);
    if (held_builtin->has_value() && held_reshaped->has_value()) {
      EXPECT_LE(std::chrono::abs(**held_builtin - **held_reshaped), step);
    }

    auto restore_builtin = campaign::measureRestore(testrt::background(), range,
                                                    campaign::restoreSignals(builtin, window),
                                                    start, end, step, window);
    auto restore_reshaped = campaign::measureRestore(testrt::background(), range,
                                                     campaign::restoreSignals(*reshaped, window),
                                                     start, end, step, window);
    ASSERT_TRUE(restore_builtin.has_value()) << restore_builtin.error().message();
    ASSERT_TRUE(restore_reshaped.has_value()) << restore_reshaped.error().message();
    auto rel = [&](const std::optional<core::Time>& t) {
      return t ? fmt::format("{:+.1f} s", core::seconds(*t - start)) : std::string("none");
    };
    std::printf(
        "%s: built-in objectives held from %s, restored %s; reshaped (recording rules) held "
        "from %s, restored %s (from the start of the inject step)\n",
        o.scenario_id.c_str(), rel(*held_builtin).c_str(),
        rel(restore_builtin->restored_at).c_str(), rel(*held_reshaped).c_str(),
        rel(restore_reshaped->restored_at).c_str());
    ASSERT_EQ(restore_builtin->restored_at.has_value(), restore_reshaped->restored_at.has_value());
    if (restore_builtin->restored_at) {
      EXPECT_LE(std::chrono::abs(*restore_builtin->restored_at - *restore_reshaped->restored_at),
                step);
    }
    ASSERT_EQ(restore_builtin->impaired_from.has_value(),
              restore_reshaped->impaired_from.has_value());
    if (restore_builtin->impaired_from) {
      EXPECT_LE(
          std::chrono::abs(*restore_builtin->impaired_from - *restore_reshaped->impaired_from),
          step);
    }
  }
}

class LabCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HARNESS_SKIP_E2E") != nullptr) {
      GTEST_SKIP() << "HARNESS_SKIP_E2E is set";
    }
    ASSERT_EQ(std::system(stackCommand("start").c_str()), 0)
        << "scripts/lab-stack start failed; see " << kLabDir << ".log";
    stack_started_ = true;
    env_ = readEnvFile(kLabDir + "/env");
    ASSERT_FALSE(env_.empty());
    harness_ = std::make_unique<itest::ServiceProcess>(HARNESS_RUNNER_BIN, env_);
    ASSERT_TRUE(harness_->waitForLog("harness runner up", 120s)) << harness_->stderrText();
  }

  void TearDown() override {
    if (harness_) {
      std::ofstream(kLabDir + "/harness.log") << harness_->stderrText();
    }
    harness_.reset();
    if (stack_started_) {
      EXPECT_EQ(std::system(stackCommand("stop").c_str()), 0);
    }
  }

  std::map<std::string, std::string> env_;
  std::unique_ptr<itest::ServiceProcess> harness_;
  bool stack_started_ = false;
};

TEST_F(LabCampaign, ReplicaPauseIsRemediedAndAddedLatencyClearsByItself) {
  auto token = core::readFileTrim(env_["RUNS_TOKEN_FILE"]);
  ASSERT_TRUE(token.has_value());
  auto started = call("POST", "/runs",
                      R"({"campaign": "e2e", "model": "lab-rules",
                          "scenario_ids": ["lab-replica-replay-pause", "lab-demo-latency"],
                          "baseline_s": 5, "cooldown_s": 5, "min_observe_s": 30,
                          "observe_timeout_s": 900,
                          "auto_approve_after_s": 3})",
                      *token);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ(started->status, 202) << started->body;
  auto run_id = core::parseJSON(started->body)->at("run_id").get<std::string>();

  // A scenario takes minutes: the objectives look back five minutes and are judged every 30
  // seconds. The limit only guards against a run that never ends.
  core::Json detail;
  auto give_up = std::chrono::steady_clock::now() + 25min;
  for (;;) {
    auto got = call("GET", "/runs/" + run_id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto parsed = core::parseJSON(got->body);
    ASSERT_TRUE(parsed.has_value()) << got->body;
    detail = *parsed;
    if (detail["run"]["status"] != "running") {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "run still running";
    core::sleepCtx(testrt::background(), 5s);
  }
  SCOPED_TRACE(core::toJSONIndent(detail));
  // Kept beside the lab's logs and traffic record for a look after the test.
  std::ofstream(kLabDir + "/run.json") << core::toJSONIndent(detail);

  EXPECT_EQ(detail["run"]["status"], "finished");
  ASSERT_TRUE(detail["injections"].is_array());
  EXPECT_EQ(detail["injections"].size(), 2u);
  EXPECT_FALSE(events(detail, "alert", "grafana").empty());
  EXPECT_FALSE(events(detail, "diagnosis", "ai").empty());
  EXPECT_FALSE(events(detail, "proposal", "ai").empty());
  EXPECT_FALSE(events(detail, "approval", "auto").empty());
  auto actions = events(detail, "action", "ai-approved");
  ASSERT_FALSE(actions.empty());
  const core::Json& payload = actions.front()["payload"];
  EXPECT_EQ(payload["action_id"], "db.replay_resume");
  EXPECT_EQ(payload["error"], "");
  EXPECT_TRUE(payload["result"].is_object() && payload["result"].contains("output"));
  EXPECT_FALSE(events(detail, "recovered", "judge").empty());
  ASSERT_TRUE(detail["verdicts"].is_array());
  ASSERT_EQ(detail["verdicts"].size(), 2u);
  const core::Json replica = verdictOf(detail, "lab-replica-replay-pause");
  ASSERT_TRUE(replica.is_object());
  EXPECT_EQ(replica["recovered"], true);
  EXPECT_EQ(replica["layer_actual"], 2);
  EXPECT_TRUE(replica["mttd_s"].is_number());
  EXPECT_TRUE(replica["mtta_s"].is_number());
  // The added latency ends by itself; the harness only watches.
  const core::Json latency = verdictOf(detail, "lab-demo-latency");
  ASSERT_TRUE(latency.is_object());
  EXPECT_EQ(latency["recovered"], true);
  EXPECT_EQ(latency["layer_actual"], 1);

  expectVerdictFromRows(detail);
  expectRestoredAsTheTrafficShows(detail, env_["LAB_TRAFFIC_RECORD"]);
  expectReshapedObjectivesAgree(detail, env_["MIMIR_URL"]);
}

}  // namespace
