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
  std::optional<core::Time> At;  // absent: the zero timestamp
  std::optional<double> ProbeMin3m;
  std::optional<double> P95;
  std::optional<double> P95Now;
  std::optional<double> ErrorRatio;
  bool ProbeOK = false;
  bool LatencyOK = false;
  bool LatencyNowOK = false;
  bool ErrorsOK = false;
  std::vector<std::string> AlertsFiring;
  bool AlertsOK = false;
  bool Recovered = false;
  std::vector<std::string> MissingData;
  std::vector<std::string> QueryErrors;
};

// Fields in declared order; absent values as null; the three lists left out when empty.
// Infinite and NaN values are written as the strings "+Inf", "-Inf" and "NaN".
core::Json toJSON(const SLOState& s);

}  // namespace campaign
