// The lab's ground truth of a run, for the demo's table: reads the traffic record and the
// run's detail (the answer of GET /runs/{id}) and writes, for each scenario whose observation
// ended, when the traffic record shows the service impaired and restored, in seconds from the
// start of the inject step (the reference of the harness's "service restored", ttr_s).
//
//   harness-lab-truth TRAFFIC_RECORD RUN_DETAIL    RUN_DETAIL "-" reads standard input
//
// Output: one JSON object, keyed by scenario id, each value {"impaired_from_s": ...,
// "restored_s": ..., "bad_seconds": ...}; a time is null when the record shows no impairment
// (impaired_from_s) or no restoration before the observation ended (restored_s).
#include "core/json.h"
#include "ground_truth.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

core::Json since(const std::optional<double>& t, double start) {
  return t ? core::Json(*t - start) : core::Json(nullptr);
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TRAFFIC_RECORD RUN_DETAIL|-\n", argv[0]);
    return 2;
  }
  auto requests = lab::readTrafficRecord(argv[1]);
  if (!requests) {
    std::fprintf(stderr, "truth: %s\n", requests.error().message().c_str());
    return 1;
  }
  const std::string detail_path = argv[2];
  std::string text;
  if (detail_path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(detail_path);
    if (!in) {
      std::fprintf(stderr, "truth: cannot open %s\n", detail_path.c_str());
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto detail = core::parseJSON(text);
  if (!detail) {
    std::fprintf(stderr, "truth: the run detail: %s\n", detail.error().message().c_str());
    return 1;
  }
  core::Json out = core::Json::object();
  for (const lab::Observation& o : lab::observations(*detail)) {
    const lab::GroundTruth truth = lab::groundTruth(*requests, o.started_at, o.ended_at);
    out[o.scenario_id] = {{"impaired_from_s", since(truth.impaired_from, o.started_at)},
                          {"restored_s", since(truth.restored_at, o.started_at)},
                          {"bad_seconds", truth.bad_seconds}};
  }
  std::cout << core::toJSONIndent(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "truth: %s\n", e.what());
    return 1;
  }
}
