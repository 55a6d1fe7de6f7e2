// The lab's ground truth: when the service really was impaired after a fault, read from the
// traffic generator's record of every request (lab/src/traffic.cc), apart from any metric the
// harness reads. The demo's table and the end-to-end test both compare the harness's figures
// with it.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

// An answer this slow counts as bad: the latency objective of the lab's routes.
inline constexpr double kSlowAnswerS = 0.5;

// One line of the traffic record.
struct TrafficRequest {
  double start = 0;    // wall clock, seconds since the epoch
  int64_t status = 0;  // the HTTP status, 0 without an answer
  double duration_s = 0;
  bool sent = true;  // false for a request the generator did not send on time
};

// Whether a sent request was answered badly: no answer, a 5xx answer, or an answer that took
// kSlowAnswerS or more. Requests not sent are neither good nor bad.
bool isBad(const TrafficRequest& r);

// One line of the record; absent when the line is not a record (a line cut short when the
// generator was killed, an empty line).
std::optional<TrafficRequest> parseTrafficLine(std::string_view line);

// Every record of the file, in file order; lines that are not records are skipped.
// Errors: kNotFound when the file cannot be opened.
[[nodiscard]] core::Result<std::vector<TrafficRequest>> readTrafficRecord(const std::string& path);

// What the record shows between two times. Both times are absent when no second was bad.
struct GroundTruth {
  std::optional<double> impaired_from;  // the start of the first bad second (not before from)
  // The start of the first good second after the last bad one; absent when no good second
  // followed it before the end.
  std::optional<double> restored_at;
  int64_t bad_seconds = 0;
  int64_t seconds = 0;  // seconds with at least one sent request
};

// Judges the requests that started in [from, to), bucketed by the whole second they started
// in. A second is bad when at least two of its sent requests are bad and they are more than
// 5% of its sent requests; good when it has sent requests and is not bad; a second without
// sent requests is neither, and never ends or starts an impairment.
//
// Why not "any bad request": the 95th-percentile latency objective itself accepts one answer
// in twenty over the limit, and at the lab's 20 requests a second that is one request. On a
// loaded machine a lone request is now and then held up past 0.5 s by the scheduler or a
// checkpoint; counted alone it would push the restored time to wherever that happened, far
// from the fault. A fault hits every request of a route (a replica that lags fails both
// routes, added latency slows both), so a real impairment makes a second bad at once.
GroundTruth groundTruth(std::span<const TrafficRequest> requests, double from, double to);

// One scenario's observation as a run's detail (GET /runs/{id}) records it.
struct Observation {
  std::string scenario_id;
  double started_at = 0;  // the start of the inject step, the reference of ttr_s
  double ended_at = 0;    // the "recovered" or "timeout" event that ended the observation
};

// The observations of a run's detail, in the order of their inject notes. A scenario whose
// observation did not end (inject failed, run aborted) has none.
std::vector<Observation> observations(const core::Json& detail);

// Seconds since the epoch of a time text of the detail; absent when it does not parse.
std::optional<double> epochSeconds(const core::Json& text);

}  // namespace lab
