/*
 * Turns the traffic record into an account of when the service was impaired, and takes from a
 * run's detail the observation windows to set beside it. readTrafficRecord passes a file's lines
 * through parseTrafficLine; groundTruth counts the parsed requests per second and derives the
 * impaired and restored times from those counts. observations gets its times through epochSeconds,
 * so both sides share one scale.
 */
#include "ground_truth.h"

#include "core/time.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

namespace lab {
namespace {

// The share of a second's requests beyond which its bad ones make it bad (see groundTruth).
constexpr double kBadShare = 0.05;
// Matters below 20 sent requests, where the share alone would let a single bad one through: with
// 10 sent, 1 > 0.5.
constexpr int64_t kMinBadPerSecond = 2;

struct SecondCount {
  int64_t sent = 0;
  int64_t bad = 0;
};

// With 40 sent, 2 bad are not over the share (2 > 2.0 fails), but 3 are.
bool isBadSecond(const SecondCount& c) {
  return c.bad >= kMinBadPerSecond &&
         static_cast<double>(c.bad) > kBadShare * static_cast<double>(c.sent);
}

// The end of the observation of the scenario whose inject note is events[from - 1]: its first
// "recovered" or "timeout" event after the note.
std::optional<double> observationEnd(const core::Json& events, size_t from,
                                     const std::string& scenario_id) {
  for (size_t i = from; i < events.size(); ++i) {
    const core::Json& e = events[i];
    const std::string kind = e.value("kind", "");
    if (e.value("scenario_id", core::Json()) == scenario_id &&
        (kind == "recovered" || kind == "timeout")) {
      // The first match decides: when its time does not parse, the result is absent and later
      // events are not tried.
      return epochSeconds(e.value("ts", core::Json()));
    }
  }
  return std::nullopt;
}

}  // namespace

bool isBad(const TrafficRequest& r) {
  return r.sent && (r.status == 0 || r.status >= 500 || r.duration_s >= kSlowAnswerS);
}

std::optional<TrafficRequest> parseTrafficLine(std::string_view line) {
  auto parsed = core::parseJSON(line);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const core::Json& j = *parsed;
  auto start = j.find("start");
  auto status = j.find("status");
  if (start == j.end() || !start->is_number() || status == j.end() ||
      !status->is_number_integer()) {
    return std::nullopt;
  }
  TrafficRequest r;
  r.start = start->get<double>();
  r.status = status->get<int64_t>();
  if (auto d = j.find("duration_s"); d != j.end() && d->is_number()) {
    r.duration_s = d->get<double>();
  }
  // The prefix is the one recordNotSent in lab/src/traffic.cc writes, so the two must change
  // together. Other error texts leave sent true, and the status 0 recorded with them then makes
  // the request bad.
  if (auto e = j.find("error"); e != j.end() && e->is_string()) {
    r.sent = !e->get<std::string>().starts_with("not sent");
  }
  return r;
}

core::Result<std::vector<TrafficRequest>> readTrafficRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected(core::notFound("cannot open the traffic record " + path));
  }
  std::vector<TrafficRequest> out;
  std::string line;
  while (std::getline(in, line)) {
    if (auto r = parseTrafficLine(line)) {
      out.push_back(*r);
    }
  }
  return out;
}

GroundTruth groundTruth(std::span<const TrafficRequest> requests, double from, double to) {
  std::map<int64_t, SecondCount> by_second;
  for (const TrafficRequest& r : requests) {
    // Requests not sent must stay out of the count, or they would dilute the share of bad ones.
    if (!r.sent || r.start < from || r.start >= to) {
      continue;
    }
    SecondCount& c = by_second[static_cast<int64_t>(std::floor(r.start))];
    ++c.sent;
    if (isBad(r)) {
      ++c.bad;
    }
  }
  GroundTruth truth;
  truth.seconds = static_cast<int64_t>(by_second.size());
  std::optional<int64_t> last_bad;
  // The map runs in ascending seconds, so the requests need not be sorted by start.
  for (const auto& [second, count] : by_second) {
    if (!isBadSecond(count)) {
      continue;
    }
    ++truth.bad_seconds;
    if (!truth.impaired_from) {
      // With from at 100.4, a bad second 100 gives 100.4, not a time before the window.
      truth.impaired_from = std::max(from, static_cast<double>(second));
    }
    // Overwritten by later bad seconds, so a good second between two bad ones does not count as
    // the restoration.
    last_bad = second;
  }
  if (last_bad) {
    // The next second with sent requests after the last bad one is good by construction.
    if (auto next = by_second.upper_bound(*last_bad); next != by_second.end()) {
      truth.restored_at = static_cast<double>(next->first);
    }
  }
  return truth;
}

std::optional<double> epochSeconds(const core::Json& text) {
  if (!text.is_string()) {
    return std::nullopt;
  }
  auto t = core::parseTime(text.get<std::string>());
  if (!t) {
    return std::nullopt;
  }
  return core::seconds(t->time_since_epoch());
}

std::vector<Observation> observations(const core::Json& detail) {
  std::vector<Observation> out;
  if (!detail.is_object() || !detail.contains("events") || !detail["events"].is_array()) {
    return out;
  }
  const core::Json& events = detail["events"];
  for (size_t i = 0; i < events.size(); ++i) {
    const core::Json& e = events[i];
    if (!e.is_object() || e.value("kind", "") != "note" || !e.contains("payload") ||
        !e["payload"].is_object() || e["payload"].value("phase", "") != "inject" ||
        !e.value("scenario_id", core::Json()).is_string()) {
      continue;
    }
    const std::string id = e["scenario_id"].get<std::string>();
    auto started = epochSeconds(e["payload"].value("started_at", core::Json()));
    // Starting past the note keeps an earlier end of the same scenario id from being taken.
    auto ended = observationEnd(events, i + 1, id);
    if (started && ended) {
      out.push_back({.scenario_id = id, .started_at = *started, .ended_at = *ended});
    }
  }
  return out;
}

}  // namespace lab
