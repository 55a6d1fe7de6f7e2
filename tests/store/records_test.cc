/*
 * Checks the exact JSON text of the store's row types and the results of the helpers nz and
 * ttlInterval. Rows are filled in memory, turned into a core::Json by store::toJSON and then into
 * text by core::toJSON, so these tests need no database. The comparison is on whole strings, which
 * makes field order, explicit nulls and the spelling of numbers part of what is checked.
 */
#include "core/json.h"
#include "store/pg_store.h"
#include "store/store.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// value() throws when the text does not parse, so a mistyped literal fails the test instead of
// yielding some other time.
core::Time at(const char* text) { return core::parseTime(text).value(); }

TEST(Records, JSONFormsKeepFieldOrderNullsAndRawJSON) {
  store::RunRow run;
  run.run_id = "run-1";
  run.campaign = std::string("c");
  // Fractions print only the digits they need: .1234 stays four digits, a whole second has none,
  // and one nanosecond takes all nine.
  run.started_at = at("2026-12-17T09:32:08.1234Z");
  run.drift_after = 3;
  run.status = "running";
  // Zero is a set value and must print as 0, while the optional fields left unset in this row
  // print as null.
  run.auto_approve = 0;
  run.judge_every_s = 0.1;

  store::InjectionRow inj;
  inj.id = 7;
  inj.scenario_id = "s1";
  inj.t_inject = at("2026-12-17T09:32:08Z");
  inj.method = "ssh";
  inj.params = R"({"z": 1.50, "a": {"k": "<&>"}})";

  store::EventRow ev;
  ev.id = 9;
  ev.run_id = "run-1";
  ev.ts = at("2026-12-17T09:32:08.000000001Z");
  ev.kind = "note";
  ev.actor = "runner";
  ev.payload = R"([1, "two"])";

  store::Verdict v;
  v.run_id = "run-1";
  v.scenario_id = std::string("s1");
  v.recovered = true;
  v.mttr_s = 12.5;
  v.action_match = false;
  v.misjudge_count = 2;
  // Copied before the later fields are set, so v still covers their null forms.
  store::Verdict restored = v;
  restored.ttr_s = 41.5;
  restored.impaired_from = at("2026-12-17T09:32:10Z");
  restored.restored_at = at("2026-12-17T09:32:49.5Z");
  restored.proposal_s = 8.25;
  restored.proposal_action = "observe";
  restored.proposal_match = true;
  restored.proposal_approved_s = 60;
  restored.recovered_before_approval = true;

  struct Case {
    const char* name;
    core::Json got;
    const char* want;
  };
  const Case kCases[] = {
      {"run", store::toJSON(run),
       R"({"run_id":"run-1","campaign":"c","started_at":"2026-12-17T09:32:08.1234Z",)"
       R"("finished_at":null,"drift_before":null,"drift_after":3,"git_sha":null,)"
       R"("status":"running","notes":null,"model":null,"auto_approve_after_s":0,)"
       R"("baseline_s":null,"min_observe_s":null,"observe_timeout_s":null,"judge_every_s":0.1,)"
       R"("shadow":false,"objectives":null})"},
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
       R"("impaired_from":null,"restored_at":null,"proposal_s":null,"proposal_action":null,)"
       R"("proposal_match":null,"proposal_approved_s":null,"recovered_before_approval":null})"},
      {"verdict restored", store::toJSON(restored),
       R"({"run_id":"run-1","scenario_id":"s1","layer_actual":null,"recovered":true,)"
       R"("mttd_s":null,"mtta_s":null,"mttr_s":12.5,"diagnosis_score":null,)"
       R"("action_match":false,"misjudge_count":2,"notes":"","ttr_s":41.5,)"
       R"("impaired_from":"2026-12-17T09:32:10Z","restored_at":"2026-12-17T09:32:49.5Z",)"
       R"("proposal_s":8.25,"proposal_action":"observe","proposal_match":true,)"
       R"("proposal_approved_s":60,"recovered_before_approval":true})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::toJSON(c.got), c.want);
  }
}

TEST(Records, NzAndTTLInterval) {
  EXPECT_EQ(store::nz(""), std::nullopt);
  // Only the empty string becomes nullopt; a blank is kept, with no trimming.
  EXPECT_EQ(store::nz(" "), std::optional<std::string>(" "));
  struct Case {
    std::chrono::nanoseconds ttl;
    const char* want;
  };
  // Parts of a second are cut off toward zero: 90900ms gives 90, and -1500ms gives -1 where
  // rounding down would give -2.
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
