#include "campaign/run_detail.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace campaign {
namespace {

// What writing the answer as one generic object gives; the row-by-row writer must match it.
template <class T>
core::Json listJSON(const store::List<T>& l) {
  if (!l.ok() || l.rows.empty()) {
    return nullptr;
  }
  core::Json out = core::Json::array();
  for (const T& r : l.rows) {
    out.push_back(store::toJSON(r));
  }
  return out;
}

std::string generic(const store::RunRow& run, const store::List<store::InjectionRow>& inj,
                    const store::List<store::EventRow>& ev, const store::List<store::Verdict>& v) {
  return core::toJSONIndent(core::jsonMap({{"run", store::toJSON(run)},
                                           {"injections", listJSON(inj)},
                                           {"events", listJSON(ev)},
                                           {"verdicts", listJSON(v)}}));
}

TEST(RunDetailJSON, MatchesTheGenericWriter) {
  const core::Time t0(std::chrono::seconds(1'800'000'000));
  store::RunRow run;
  run.RunID = "run-1";
  run.Campaign = "c <1> & \"q\"";
  run.StartedAt = t0;
  run.Status = "running";
  run.DriftBefore = 3;

  store::List<store::EventRow> events;
  const char* payloads[] = {
      "{}",
      "[]",
      R"({"phase":"inject","params":{"method":"chaos","name":"x"},"t_inject":"2027-01-15T08:00:00Z"})",
      R"({"nested":{"deep":[1,2.5,{"a":null,"b":[]}]},"text":"line\nbreak \u2028 <tag> é"})",
      R"("just a string")",
      "null",
      R"({"seconds":300,"ratio":1e-9,"big":1e300})",
  };
  int64_t id = 0;
  for (const char* p : payloads) {
    store::EventRow e;
    e.ID = ++id;
    e.RunID = id % 3 == 0 ? std::nullopt : std::optional<std::string>("run-1");
    e.ScenarioID = id % 2 == 0 ? std::nullopt : std::optional<std::string>("Net-Delay");
    e.TS = t0 + std::chrono::nanoseconds(id * 123'456'789);
    e.Kind = id % 2 == 0 ? "note" : "alert";
    e.Actor = "grafana & <co>";
    e.Payload = core::Json::parse(p);
    events.rows.push_back(e);
  }
  store::List<store::InjectionRow> injections;
  store::InjectionRow inj;
  inj.ID = 9;
  inj.ScenarioID = "Net-Delay";
  inj.TInject = t0;
  inj.Method = "chaos";
  inj.Params = core::Json::parse(R"({"method":"chaos","name":"net-delay-1b2c3d"})");
  injections.rows.push_back(inj);
  store::List<store::Verdict> verdicts;
  store::Verdict v;
  v.RunID = "run-1";
  v.ScenarioID = "Net-Delay";
  v.LayerActual = 2;
  v.MTTRs = 181.25;
  v.Notes = "last_slo={} aborted;";
  verdicts.rows.push_back(v);

  store::List<store::EventRow> no_events;
  store::List<store::EventRow> failed_events;
  failed_events.rows = events.rows;  // rows read before a failure are not shown
  failed_events.err = core::Error("connection lost");
  store::List<store::Verdict> no_verdicts;

  struct Case {
    const char* name;
    const store::List<store::EventRow>& ev;
    const store::List<store::Verdict>& v;
  };
  const Case kCases[] = {
      {"everything", events, verdicts},
      {"no events", no_events, verdicts},
      {"failed events", failed_events, no_verdicts},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runDetailJSON(run, injections, c.ev, c.v), generic(run, injections, c.ev, c.v));
  }
  std::string text = runDetailJSON(run, injections, no_events, no_verdicts);
  EXPECT_NE(text.find("\"events\": null,"), std::string::npos);
}

}  // namespace
}  // namespace campaign
