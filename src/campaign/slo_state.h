// SLOState: the result of one evaluation of the demo application's service-level
// objectives, and its JSON form.
#pragma once

#include "core/json.h"
#include "core/time.h"

#include <optional>
#include <string>
#include <vector>

namespace campaign {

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
};

// Fields in declared order; absent values as null; the three lists left out when empty.
// Infinite and NaN values are written as the strings "+Inf", "-Inf" and "NaN".
core::Json toJSON(const SLOState& s);

}  // namespace campaign
