// SLOState: the result of one evaluation of the demo application's service-level
// objectives, and its JSON form.
#pragma once

#include "core/json.h"
#include "core/time.h"

#include <optional>
#include <string>
#include <vector>

namespace campaign {

// One configured objective's result: its value (absent when missing or failed) and whether it
// passed.
struct ObjectiveResult {
  std::string name;
  std::optional<double> value;
  bool pass = false;
};

// A value field is absent exactly when its query is listed in missing_data or query_errors.
// The default-constructed record (zero time, no values, every flag false, no lists) is what
// the runner holds before its first evaluation.
struct SLOState {
  std::optional<core::Time> at;  // absent: the zero timestamp
  std::optional<double> probe_min3m;
  std::optional<double> p95;
  std::optional<double> p95_now;
  std::optional<double> error_ratio;
  bool probe_ok = false;
  bool latency_ok = false;
  bool latency_now_ok = false;
  bool errors_ok = false;
  std::vector<std::string> alerts_firing;
  bool alerts_ok = false;
  bool recovered = false;
  std::vector<std::string> missing_data;
  std::vector<std::string> query_errors;
  // With objectives from a file: one entry per objective, and the fixed value fields and
  // flags above stay unset (they name the built-in objectives only).
  bool from_file = false;
  std::vector<ObjectiveResult> objectives;
  // The objectives recovery needed when the scenario named them; empty: all of them.
  std::vector<std::string> recovery_needs;
};

// Fields in declared order; absent values as null; the three lists left out when empty.
// With objectives from a file the fixed values and flags are left out and an "objectives"
// list of {"name", "value", "pass"} takes their place.
// "recovery_needs" follows "recovered" when the scenario named the objectives it needs.
// Infinite and NaN values are written as the strings "+Inf", "-Inf" and "NaN".
core::Json toJSON(const SLOState& s);

}  // namespace campaign
