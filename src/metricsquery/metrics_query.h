// MetricsQuery: instant queries to the metrics store through the Prometheus query API, as
// the SLO judge, the self-check and the busy-instance lookup read it.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <string>
#include <string_view>

namespace metricsquery {

class MetricsQuery {
 public:
  virtual ~MetricsQuery() = default;

  // The value of the first sample of an instant query. NaN without an error when the store
  // answered but had no usable sample (status other than "success", no series, a short
  // sample, or the sample "NaN"). Errors: transport, time-out and cancellation errors as the
  // HTTP client gives them; "mimir <status text>: <body, cut at 300 bytes>" for a status
  // other than 200; a decoding error for an answer of another shape; a parse error for a
  // sample that is not a number.
  [[nodiscard]] virtual core::Result<double> mimirScalar(const core::Context& ctx,
                                                         const std::string& expr) const = 0;

  // The "instance" label of the first series of an instant query; "no instance sample for
  // <expr>" (kNotFound) when there is no series or the label is absent or empty. The other
  // errors as for mimirScalar.
  [[nodiscard]] virtual core::Result<std::string> mimirTopInstance(
      const core::Context& ctx, const std::string& expr) const = 0;
};

}  // namespace metricsquery
