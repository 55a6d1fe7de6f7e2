// The lab's ground truth from the traffic record: which requests are bad, which seconds are
// bad, when the service was impaired and restored, and where a run's detail puts each
// scenario's observation.
#include "ground_truth.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Near this size a double still holds halves of a second exactly, so the tests can compare sums
// such as kT0 + 5.5 with EXPECT_EQ.
constexpr double kT0 = 1'800'000'000;  // a whole second

// The requests of one second, spread evenly over it: sent ones (bad ones answered 503) and
// ones recorded as not sent.
struct Second {
  int offset = 0;  // seconds after kT0
  int sent = 20;
  int bad = 0;
  int not_sent = 0;
};

// Within a second the bad requests come first, then the good ones, and the ones not sent last.
// Since the latter overwrite the status, bad should not exceed sent. A second with neither kind
// yields no requests.
std::vector<lab::TrafficRequest> traffic(const std::vector<Second>& seconds) {
  std::vector<lab::TrafficRequest> out;
  for (const Second& s : seconds) {
    const int n = s.sent + s.not_sent;
    for (int i = 0; i < n; ++i) {
      lab::TrafficRequest r;
      // The half step keeps requests off the second's borders: with n = 20 they start from 0.025
      // to 0.975 s into it, so each belongs clearly to one second.
      r.start = kT0 + s.offset + (i + 0.5) / n;
      r.duration_s = 0.02;
      r.status = i < s.bad ? 503 : 200;
      if (i >= s.sent) {
        r.sent = false;
        r.status = 0;
        r.duration_s = 0;
      }
      out.push_back(r);
    }
  }
  return out;
}

// Seconds first to last (inclusive) of the given make-up.
std::vector<Second> run(int first, int last, int bad = 0, int sent = 20) {
  std::vector<Second> out;
  for (int s = first; s <= last; ++s) {
    out.push_back({.offset = s, .sent = sent, .bad = bad});
  }
  return out;
}

// The parts keep their order, and offsets left out between them become seconds without requests:
// run(10, 19) followed by run(23, 59) leaves 20 to 22 empty.
std::vector<Second> concat(std::initializer_list<std::vector<Second>> parts) {
  std::vector<Second> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(GroundTruthTest, BadRequests) {
  struct Case {
    const char* name;
    int64_t status;
    double duration_s;
    bool sent;
    bool bad;
  };
  // Both limits are tested from each side: 500 is bad and 499 is not, 0.5 s is bad and 0.499 s is
  // not. Status 0 is bad only for a request that was sent, as the first and last rows with that
  // status show.
  const Case cases[] = {
      {"quick 200", 200, 0.1, true, false},
      {"quick 404 (the client's fault)", 404, 0.1, true, false},
      {"499 just below 5xx", 499, 0.1, true, false},
      {"500", 500, 0.1, true, true},
      {"503", 503, 0.01, true, true},
      {"no answer", 0, 4.0, true, true},
      {"slow 200 at the limit", 200, 0.5, true, true},
      {"200 just below the limit", 200, 0.499, true, false},
      {"not sent", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        lab::isBad({.start = kT0, .status = c.status, .duration_s = c.duration_s, .sent = c.sent}),
        c.bad);
  }
}

TEST(GroundTruthTest, ImpairedAndRestoredFromSeconds) {
  struct Case {
    const char* name;
    std::vector<Second> seconds;
    std::optional<int> impaired_from;  // offsets from kT0
    std::optional<int> restored_at;
    int64_t bad_seconds;
  };
  // The limit is strict: 2 of 40 is exactly 5% and good, as is 1 of 20, while 2 of 30 is 6.7% and
  // bad. Restoration is the first good second after the last bad one. The dip that comes back
  // therefore restores at 35 and not at 20, with 10 + 5 = 15 bad seconds. With 20 to 22 empty it
  // is 23, the first second that shows good answers.
  const Case cases[] = {
      {"all good", run(0, 59), std::nullopt, std::nullopt, 0},
      {"a lone slow request in a second is not an impairment",
       concat({run(0, 9), run(10, 10, 1), run(11, 59)}), std::nullopt, std::nullopt, 0},
      {"two bad requests of twenty make a bad second",
       concat({run(0, 9), run(10, 10, 2), run(11, 59)}), 10, 11, 1},
      {"two bad of forty are 5%, not more: good", concat({run(0, 9), run(10, 10, 2, 40)}),
       std::nullopt, std::nullopt, 0},
      {"two bad of thirty are more than 5%: bad",
       concat({run(0, 9), run(10, 10, 2, 30), run(11, 20)}), 10, 11, 1},
      {"every request of a thin second bad", concat({run(0, 9), run(10, 10, 2, 2), run(11, 20)}),
       10, 11, 1},
      {"an outage", concat({run(0, 9), run(10, 39, 20), run(40, 59)}), 10, 40, 30},
      {"one route failing", concat({run(0, 9), run(10, 39, 10), run(40, 59)}), 10, 40, 30},
      {"impaired to the end", concat({run(0, 9), run(10, 59, 20)}), 10, std::nullopt, 50},
      {"a dip that clears and comes back restores after the later one",
       concat({run(0, 9), run(10, 19, 20), run(20, 29), run(30, 34, 20), run(35, 59)}), 10, 35, 15},
      {"seconds without requests neither end nor start an impairment",
       concat({run(0, 9), run(10, 19, 20), run(23, 59)}), 10, 23, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests = traffic(c.seconds);
    const lab::GroundTruth got = lab::groundTruth(requests, kT0, kT0 + 60);
    // transform() turns an offset into an absolute time and leaves nullopt alone, so a row without
    // an impairment matches only an empty result.
    EXPECT_EQ(got.impaired_from, c.impaired_from.transform([](int s) { return kT0 + s; }));
    EXPECT_EQ(got.restored_at, c.restored_at.transform([](int s) { return kT0 + s; }));
    EXPECT_EQ(got.bad_seconds, c.bad_seconds);
  }
}

TEST(GroundTruthTest, RequestsNotSentAreSkipped) {
  // A stalled generator: every due request of seconds 10 to 19 was recorded as not sent with
  // status 0, which is not an answer of the service.
  std::vector<Second> seconds = run(0, 59);
  // Indexing by s works because run(0, 59) puts each second at the index equal to its offset.
  for (int s = 10; s < 20; ++s) {
    seconds[s] = {.offset = s, .sent = 0, .not_sent = 20};
  }
  seconds[5] = {.offset = 5, .sent = 10, .bad = 0, .not_sent = 10};
  const lab::GroundTruth got = lab::groundTruth(traffic(seconds), kT0, kT0 + 60);
  EXPECT_EQ(got.impaired_from, std::nullopt);
  // The ten seconds in which nothing was sent drop out of the 60. Second 5 still counts, since
  // half of its requests went out and were answered.
  EXPECT_EQ(got.seconds, 50);
}

TEST(GroundTruthTest, OnlyTheObservationCounts) {
  // Bad seconds before the window (an earlier scenario) and after it (the next one).
  const auto requests =
      traffic(concat({run(0, 9, 20), run(10, 29), run(30, 34, 20), run(35, 49), run(50, 59, 20)}));
  // This window leaves out the bad seconds 0 to 9 and, as its end is exclusive, 50 to 59. What
  // remains is the dip from 30 to 34, five bad seconds.
  const lab::GroundTruth got = lab::groundTruth(requests, kT0 + 10.5, kT0 + 50);
  EXPECT_EQ(got.impaired_from, kT0 + 30);
  EXPECT_EQ(got.restored_at, kT0 + 35);
  EXPECT_EQ(got.bad_seconds, 5);

  // An impairment under way when the window opens starts at the window, not its second.
  const lab::GroundTruth open = lab::groundTruth(requests, kT0 + 5.5, kT0 + 20);
  // Only seconds 5 to 9 are bad inside this window. The dip at 30 lies beyond its end and so
  // cannot move the restoration past second 10.
  EXPECT_EQ(open.impaired_from, kT0 + 5.5);
  EXPECT_EQ(open.restored_at, kT0 + 10);
}

TEST(GroundTruthTest, ParsesTheRecordsLines) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<lab::TrafficRequest> want;
  };
  // Status 0 alone does not mean that a request was not sent: the timeout row has it too and stays
  // sent. Lines that are cut short, empty, without a status or not an object give no request.
  const Case cases[] = {
      {"answered",
       R"({"start":1797557094.5,"route":"/api/orders","status":503,"duration_s":0.25,"late_s":0.01})",
       lab::TrafficRequest{.start = 1797557094.5, .status = 503, .duration_s = 0.25}},
      {"no answer",
       R"({"start":1797557094.5,"route":"/api/price","status":0,"duration_s":4.0,"late_s":0,"error":"timeout"})",
       lab::TrafficRequest{.start = 1797557094.5, .status = 0, .duration_s = 4.0}},
      {"not sent",
       R"({"start":1797557094.5,"route":"/api/price","status":0,"duration_s":0,"late_s":0.3,"error":"not sent: every worker busy"})",
       lab::TrafficRequest{.start = 1797557094.5, .status = 0, .duration_s = 0, .sent = false}},
      {"cut short", R"({"start":1797557094.5,"route":"/api/pr)", std::nullopt},
      {"empty", "", std::nullopt},
      {"no status", R"({"start":1797557094.5})", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lab::parseTrafficLine(c.line);
    // Stops at a row where only one side has a value; rows that expect nothing then skip the field
    // checks.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->start, c.want->start);
      EXPECT_EQ(got->status, c.want->status);
      EXPECT_EQ(got->duration_s, c.want->duration_s);
      EXPECT_EQ(got->sent, c.want->sent);
    }
  }
}

TEST(GroundTruthTest, ObservationsOfARunsDetail) {
  // Scenario a recovered, b timed out, c failed at its inject step (its note has no start),
  // d was aborted during its observation, and a ran a second time.
  auto detail = core::parseJSON(R"({"run": {"status": "finished"}, "events": [
    {"scenario_id": "a", "ts": "2026-12-18T01:00:00Z", "kind": "note", "payload": {"phase": "baseline"}},
    {"scenario_id": "a", "ts": "2026-12-18T01:00:06Z", "kind": "note",
     "payload": {"phase": "inject", "started_at": "2026-12-18T01:00:05.5Z", "returned_at": "2026-12-18T01:00:06Z"}},
    {"scenario_id": "a", "ts": "2026-12-18T01:04:00Z", "kind": "recovered", "payload": {}},
    {"scenario_id": "b", "ts": "2026-12-18T01:05:01Z", "kind": "note",
     "payload": {"phase": "inject", "started_at": "2026-12-18T01:05:00Z"}},
    {"scenario_id": "b", "ts": "2026-12-18T01:20:00Z", "kind": "timeout", "payload": {}},
    {"scenario_id": "c", "ts": "2026-12-18T01:21:00Z", "kind": "note",
     "payload": {"phase": "inject", "error": "ssh: refused"}},
    {"scenario_id": "d", "ts": "2026-12-18T01:22:00Z", "kind": "note",
     "payload": {"phase": "inject", "started_at": "2026-12-18T01:21:59Z"}},
    {"scenario_id": "a", "ts": "2026-12-18T01:30:00Z", "kind": "note",
     "payload": {"phase": "inject", "started_at": "2026-12-18T01:30:00Z"}},
    {"scenario_id": "a", "ts": "2026-12-18T01:33:00Z", "kind": "recovered", "payload": {}}
  ]})");
  ASSERT_TRUE(detail.has_value());
  const double t = lab::epochSeconds("2026-12-18T01:00:00Z").value_or(0);
  // A failed parse would become 0 through value_or() and turn every expected time below into a
  // small number, so the test ends here in that case.
  ASSERT_GT(t, 0);
  const auto got = lab::observations(*detail);
  // Five inject notes give three observations. The one of c has no started_at, and d has neither a
  // recovered nor a timeout event to close it.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].scenario_id, "a");
  // The start comes from the payload's started_at, 01:00:05.5, and not from the note's own ts of
  // 01:00:06. The end is the ts of the closing event: 01:04:00 is t + 240.
  EXPECT_EQ(got[0].started_at, t + 5.5);
  EXPECT_EQ(got[0].ended_at, t + 240);
  EXPECT_EQ(got[1].scenario_id, "b");
  EXPECT_EQ(got[1].started_at, t + 300);
  // A timeout closes an observation just as a recovery does: 01:20:00 is 1200 s after t.
  EXPECT_EQ(got[1].ended_at, t + 1200);
  EXPECT_EQ(got[2].scenario_id, "a");
  // The second pass of a is an entry of its own, from 01:30 to 01:33. It does not inherit the
  // start that d left open at 01:21:59.
  EXPECT_EQ(got[2].started_at, t + 1800);
  EXPECT_EQ(got[2].ended_at, t + 1980);

  // A detail that is not an object, or has no events, gives an empty list.
  EXPECT_TRUE(lab::observations(core::Json::array()).empty());
  EXPECT_TRUE(lab::observations(core::Json::object()).empty());
}

}  // namespace
