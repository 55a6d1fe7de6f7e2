#include "core/json.h"
#include "store/pg_store.h"
#include "store/store.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

core::Time at(const char* text) { return core::parseTime(text).value(); }

TEST(Records, JSONFormsKeepFieldOrderNullsAndRawJSON) {
  store::RunRow run;
  run.RunID = "run-1";
  run.Campaign = "c";
  run.StartedAt = at("2026-12-17T09:32:08.1234Z");
  run.DriftAfter = 3;
  run.Status = "running";
  run.AutoApprove = 0;

  store::InjectionRow inj;
  inj.ID = 7;
  inj.ScenarioID = "s1";
  inj.TInject = at("2026-12-17T09:32:08Z");
  inj.Method = "ssh";
  inj.Params = R"({"z": 1.50, "a": {"k": "<&>"}})";

  store::EventRow ev;
  ev.ID = 9;
  ev.RunID = "run-1";
  ev.TS = at("2026-12-17T09:32:08.000000001Z");
  ev.Kind = "note";
  ev.Actor = "runner";
  ev.Payload = R"([1, "two"])";

  store::Verdict v;
  v.RunID = "run-1";
  v.ScenarioID = "s1";
  v.Recovered = true;
  v.MTTRs = 12.5;
  v.ActionMatch = false;
  v.MisjudgeCount = 2;
  store::Verdict restored = v;
  restored.TTRs = 41.5;
  restored.ImpairedFrom = at("2026-12-17T09:32:10Z");
  restored.RestoredAt = at("2026-12-17T09:32:49.5Z");

  struct Case {
    const char* name;
    core::Json got;
    const char* want;
  };
  const Case kCases[] = {
      {"run", store::toJSON(run),
       R"({"run_id":"run-1","campaign":"c","started_at":"2026-12-17T09:32:08.1234Z",)"
       R"("finished_at":null,"drift_before":null,"drift_after":3,"git_sha":null,)"
       R"("status":"running","notes":null,"model":null,"auto_approve_after_s":0})"},
      {"injection", store::toJSON(inj),
       R"({"id":7,"scenario_id":"s1","t_inject":"2026-12-17T09:32:08Z","t_clear":null,)"
       R"("method":"ssh","params":{"z":1.50,"a":{"k":"\u003c\u0026\u003e"}}})"},
      {"event", store::toJSON(ev),
       R"({"id":9,"run_id":"run-1","scenario_id":null,"ts":"2026-12-17T09:32:08.000000001Z",)"
       R"("kind":"note","actor":"runner","payload":[1,"two"]})"},
      {"verdict", store::toJSON(v),
       R"({"run_id":"run-1","scenario_id":"s1","layer_actual":null,"recovered":true,)"
       R"("mttd_s":null,"mtta_s":null,"mttr_s":12.5,"diagnosis_score":null,)"
       R"("action_match":false,"misjudge_count":2,"notes":"","ttr_s":null,)"
       R"("impaired_from":null,"restored_at":null})"},
      {"verdict restored", store::toJSON(restored),
       R"({"run_id":"run-1","scenario_id":"s1","layer_actual":null,"recovered":true,)"
       R"("mttd_s":null,"mtta_s":null,"mttr_s":12.5,"diagnosis_score":null,)"
       R"("action_match":false,"misjudge_count":2,"notes":"","ttr_s":41.5,)"
       R"("impaired_from":"2026-12-17T09:32:10Z","restored_at":"2026-12-17T09:32:49.5Z"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::toJSON(c.got), c.want);
  }
}

TEST(Records, NzAndTTLInterval) {
  EXPECT_EQ(store::nz(""), std::nullopt);
  EXPECT_EQ(store::nz(" "), std::optional<std::string>(" "));
  struct Case {
    std::chrono::nanoseconds ttl;
    const char* want;
  };
  const Case kCases[] = {
      {90900ms, "90 seconds"}, {0s, "0 seconds"},       {999ms, "0 seconds"},
      {1h, "3600 seconds"},    {-1500ms, "-1 seconds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(store::ttlInterval(c.ttl), c.want);
  }
}

}  // namespace
