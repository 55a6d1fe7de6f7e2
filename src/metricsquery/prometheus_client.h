// PrometheusClient: MetricsQuery over the HTTP client. Keeps no state besides its settings;
// thread-safe.
#pragma once

#include "http/client.h"
#include "metricsquery/metrics_query.h"

#include <chrono>
#include <string>

namespace metricsquery {

class PrometheusClient : public MetricsQuery {
 public:
  // base_url is the base of the query API (".../prometheus"); query_timeout bounds every
  // query (connection, headers and body), on top of the caller's context.
  PrometheusClient(http::HttpClient& client, std::string base_url,
                   std::chrono::milliseconds query_timeout = std::chrono::seconds(15));

  core::Result<double> mimirScalar(const core::Context& ctx,
                                   const std::string& expr) const override;
  core::Result<std::string> mimirTopInstance(const core::Context& ctx,
                                             const std::string& expr) const override;

 private:
  // The body of a 200 answer to one instant query.
  [[nodiscard]] core::Result<std::string> query(const core::Context& ctx,
                                                const std::string& expr) const;

  http::HttpClient& client_;
  std::string base_url_;
  std::chrono::milliseconds query_timeout_;
};

}  // namespace metricsquery
