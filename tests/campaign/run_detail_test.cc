/*
 * Checks the JSON text of a run's details, which is written row by row, against simpler ways of
 * getting the same bytes. The first test builds the whole answer as one tree and compares the two
 * texts. The second covers stored numbers that such a tree could not keep, so it looks for exact
 * text instead. The last feeds events through a source that can fail partway, and compares the
 * joined pieces with the answer written in one go.
 */
#include "campaign/run_detail.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace campaign {
namespace {

// The record's JSON form with its stored JSON parsed into the tree, as a generic writer
// would hold it. For stored text whose numbers the writer writes back the same way, the
// answer must read exactly like this.
core::Json parsedJSON(const store::EventRow& r) {
  // The payload is replaced by its parsed tree, so it is written as nested JSON and not as a
  // quoted string. Calling value() relies on the text being valid JSON, so a row with a broken
  // payload cannot go through here.
  core::Json j = store::toJSON(r);
  j["payload"] = core::parseJSON(r.payload).value();
  return j;
}
core::Json parsedJSON(const store::InjectionRow& r) {
  core::Json j = store::toJSON(r);
  j["params"] = core::parseJSON(r.params).value();
  return j;
}
// Nothing in a verdict is parsed again; its notes stay a string even where they contain braces.
// The overload lets listJSON handle the three row types alike.
core::Json parsedJSON(const store::Verdict& v) { return store::toJSON(v); }

// What writing the answer as one generic object gives; the row-by-row writer must match it.
template <class T>
core::Json listJSON(const store::List<T>& l) {
  // A failed list and an empty one both become null, and rows read before the failure are dropped.
  if (!l.ok() || l.rows.empty()) {
    return nullptr;
  }
  core::Json out = core::Json::array();
  for (const T& r : l.rows) {
    out.push_back(parsedJSON(r));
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

// The comparison is on the full text, so indentation, escaping and the form of numbers must agree,
// not just the content.
TEST(RunDetailJSON, MatchesTheGenericWriter) {
  const core::Time t0(std::chrono::seconds(1'800'000'000));
  store::RunRow run;
  run.run_id = "run-1";
  // Quotes, angle brackets and the ampersand are here because JSON writers differ in how they
  // escape them.
  run.campaign = "c <1> & \"q\"";
  run.started_at = t0;
  run.status = "running";
  run.drift_before = 3;

  store::List<store::EventRow> events;
  const char* payloads[] = {
      "{}",
      "[]",
      R"({"phase":"inject","params":{"method":"chaos","name":"x"},"t_inject":"2027-01-15T08:00:00Z"})",
      R"({"nested":{"deep":[1,2.5,{"a":null,"b":[]}]},"text":"line\nbreak \u2028 <tag> é"})",
      R"("just a string")",
      "null",
      R"({"seconds":300,"ratio":1e-9,"big":1e+300})",
      // jsonb's own spacing
      R"({"b": [1, 2.5, {"c": null}], "a": "<x>", "e": {}})",
  };
  int64_t id = 0;
  for (const char* p : payloads) {
    store::EventRow e;
    e.id = ++id;
    // The two remainders mix set and missing ids over the eight rows: rows 3 and 6 have no run,
    // even rows have no scenario, and row 6 has neither.
    e.run_id = id % 3 == 0 ? std::nullopt : std::optional<std::string>("run-1");
    e.scenario_id = id % 2 == 0 ? std::nullopt : std::optional<std::string>("Net-Delay");
    // Gives the rows different fractions of a second, from 0.123456789 s up to 0.987654312 s for
    // the eighth, so the time format is compared at full length.
    e.ts = t0 + std::chrono::nanoseconds(id * 123'456'789);
    e.kind = id % 2 == 0 ? "note" : "alert";
    e.actor = "grafana & <co>";
    e.payload = p;
    events.rows.push_back(e);
  }
  store::List<store::InjectionRow> injections;
  store::InjectionRow inj;
  inj.id = 9;
  inj.scenario_id = "Net-Delay";
  inj.t_inject = t0;
  inj.method = "chaos";
  inj.params = R"({"method": "chaos", "name": "net-delay-1b2c3d"})";
  injections.rows.push_back(inj);
  store::List<store::Verdict> verdicts;
  store::Verdict v;
  v.run_id = "run-1";
  v.scenario_id = "Net-Delay";
  v.layer_actual = 2;
  v.mttr_s = 181.25;
  v.notes = "last_slo={} aborted;";
  verdicts.rows.push_back(v);
  // The same object is changed and added again, so the second verdict keeps the layer and MTTR of
  // the first. The first row thus shows the restore fields unset and the second shows them filled.
  v.scenario_id = "Latency";
  v.ttr_s = 36.5;
  v.impaired_from = t0 + std::chrono::seconds(5);
  v.restored_at = t0 + std::chrono::milliseconds(36'500);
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
  // Pinned as literal text, because the comparison above would still pass if both writers changed
  // to an empty array together.
  EXPECT_NE(text.find("\"events\": null,"), std::string::npos);
}

TEST(RunDetailJSON, StoredJSONKeepsItsNumbers) {
  store::RunRow run;
  run.run_id = "run-1";
  run.started_at = core::Time(std::chrono::seconds(1'800'000'000));
  store::List<store::EventRow> events;
  events.rows.resize(2);
  // jsonb writes 1e400 out in full; a double cannot hold it, 1.50 and the long integer
  // would lose their digits through one.
  const std::string huge = "1" + std::string(400, '0');
  events.rows[0].payload =
      R"({"n": 1.50, "big": 123456789012345678901234567890, "e": )" + huge + "}";
  // Text that does not parse must come out as null and leave the rest of the answer whole.
  events.rows[1].payload = "not json";
  store::List<store::InjectionRow> injections;
  injections.rows.resize(1);
  injections.rows[0].params = R"({"ratio": 0.10})";
  std::string text = runDetailJSON(run, injections, events, {});
  // The stored text sits on one line, yet it is expected broken up and indented to its depth.
  // Layout may change, while digits such as the last zero of 1.50 may not.
  EXPECT_NE(text.find("      \"payload\": {\n"
                      "        \"n\": 1.50,\n"
                      "        \"big\": 123456789012345678901234567890,\n"
                      "        \"e\": " +
                      huge + "\n      }\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"payload\": null\n"), std::string::npos);
  EXPECT_NE(text.find("\"params\": {\n        \"ratio\": 0.10\n      }"), std::string::npos);
}

// A source over rows that fails after fail_after of them (never when negative).
EventSource sourceOf(const std::vector<store::EventRow>& rows, int fail_after = -1) {
  // The rows are captured by reference, so the vector must outlive the source; a temporary passed
  // here would dangle once the statement ends.
  return [&rows, fail_after](const store::EventSink& sink) -> core::Status {
    for (size_t i = 0; i < rows.size(); ++i) {
      // Checked before the row is handed on, so fail_after = 2 delivers rows 0 and 1 and then
      // fails, and 0 fails before any row.
      if (static_cast<int>(i) == fail_after) {
        return core::fail(core::ErrorKind::kUnavailable, "connection lost");
      }
      // An error from the sink ends the reading and is returned as it is, which the broken pipe
      // check at the end depends on.
      RETURN_IF_ERROR(sink(rows[i]));
    }
    // Covers a failure after the last row, an index the loop never reaches. The size is cast to
    // int so that -1 stays below it; compared as unsigned, -1 would become huge and fail a source
    // meant to succeed.
    if (fail_after >= static_cast<int>(rows.size())) {
      return core::fail(core::ErrorKind::kUnavailable, "connection lost");
    }
    return {};
  };
}

// Joined pieces must equal the answer written at once, whatever the piece size. The failure cases
// turn on whether anything has gone out yet.
TEST(WriteRunDetail, PiecesMakeTheSameBytesInBoundedSizes) {
  store::RunRow run;
  run.run_id = "run-1";
  run.started_at = core::Time(std::chrono::seconds(1'800'000'000));
  store::List<store::EventRow> events;
  for (int i = 0; i < 300; ++i) {
    store::EventRow e;
    e.id = i + 1;
    e.run_id = "run-1";
    e.ts = run.started_at + std::chrono::milliseconds(i);
    e.kind = "alert";
    e.actor = "grafana";
    e.payload = R"({"status": "firing", "seq": )" + std::to_string(i) + R"(, "n": 1.50})";
    events.rows.push_back(e);
  }
  store::List<store::InjectionRow> injections;
  injections.rows.resize(1);
  injections.rows[0].params = R"({"method": "none"})";
  store::List<store::Verdict> verdicts;
  verdicts.rows.resize(1);
  verdicts.rows[0].run_id = "run-1";
  const std::string whole = runDetailJSON(run, injections, events, verdicts);
  store::List<store::EventRow> failed;
  failed.err = core::Error("connection lost");
  // This is the fallback expected when the source fails while nothing has been written: the events
  // become null and the call still succeeds.
  const std::string with_failed_list = runDetailJSON(run, injections, failed, verdicts);
  store::List<store::EventRow> none;
  const std::string without_events = runDetailJSON(run, injections, none, verdicts);

  struct Case {
    const char* name;
    size_t chunk;
    int fail_after;           // the source fails after this many rows; -1: never
    const std::string* want;  // the bytes written, or null: a prefix of `whole` and an error
  };
  const std::vector<store::EventRow> no_rows;
  // The same failure after 250 rows appears with two sizes. With SIZE_MAX the text is still held
  // back, so the events can be replaced by null; with 1000 some events are already out, so an
  // error is the one honest result.
  const Case kCases[] = {
      {.name = "small pieces", .chunk = 1000, .fail_after = -1, .want = &whole},
      {.name = "default pieces", .chunk = kRunDetailChunk, .fail_after = -1, .want = &whole},
      {.name = "one piece", .chunk = SIZE_MAX, .fail_after = -1, .want = &whole},
      {.name = "failure before the first row",
       .chunk = 1000,
       .fail_after = 0,
       .want = &with_failed_list},
      {.name = "failure before anything went out",
       .chunk = SIZE_MAX,
       .fail_after = 250,
       .want = &with_failed_list},
      {.name = "failure after the last row",
       .chunk = SIZE_MAX,
       .fail_after = 300,
       .want = &with_failed_list},
      {.name = "failure after pieces went out", .chunk = 1000, .fail_after = 250, .want = nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got;
    size_t largest = 0;
    int pieces = 0;
    auto write = [&](std::string_view piece) -> core::Status {
      got += piece;
      largest = std::max(largest, piece.size());
      ++pieces;
      return {};
    };
    core::Status st = writeRunDetail(run, injections, sourceOf(events.rows, c.fail_after), verdicts,
                                     write, c.chunk);
    if (c.want != nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(got, *c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "connection lost");
      // What went out before the error must be a true beginning of the full answer, and shorter
      // than it, so a reader cannot take it for complete.
      EXPECT_TRUE(whole.starts_with(got));
      EXPECT_LT(got.size(), whole.size());
    }
    // The case failing at row 0 is left out because its answer holds no events and is too short
    // for more than ten pieces. The extra 400 bytes leave room for the event that crosses the
    // limit.
    if (c.chunk == 1000 && c.fail_after != 0) {
      EXPECT_LT(largest, 1000u + 400u);  // a piece closes at the first event past the size
      EXPECT_GT(pieces, 10);
    }
  }

  // Leaves out the piece size to use the default, and shows that a source without rows gives the
  // same text as an empty list.
  std::string got;
  ASSERT_TRUE(writeRunDetail(run, injections, sourceOf(no_rows), verdicts,
                             [&](std::string_view piece) -> core::Status {
                               got += piece;
                               return {};
                             }));
  EXPECT_EQ(got, without_events);

  // A failed write stops the reading of the events at once.
  int pieces = 0;
  // The small piece size makes the first write happen while events are still being read. The
  // writer's own error must reach the caller, and a count of one shows that no write is tried
  // after it.
  core::Status st = writeRunDetail(
      run, injections, sourceOf(events.rows), verdicts,
      [&](std::string_view) -> core::Status {
        ++pieces;
        return core::fail(core::ErrorKind::kUnavailable, "broken pipe");
      },
      1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace campaign
