// The self-check: one read-only probe of every backend a run depends on, in a fixed order,
// each reported in its own key; a failing probe never stops the others.
#pragma once

#include "clients/aws_sts.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "effectors/cluster_ops.h"
#include "effectors/compute_ops.h"
#include "http/client.h"
#include "http/request.h"
#include "metricsquery/metrics_query.h"

#include <chrono>
#include <functional>
#include <string>

namespace shell {

// The query of the "mimir" probe: the load balancer's black-box probe result.
inline constexpr const char* kSelfCheckProbeQuery =
    R"(max(probe_success{job="blackbox",target="alb"}))";

struct SelfCheckDeps {
  std::function<core::Status(const core::Context&)> ping_db;  // the measurement database
  effectors::ClusterOps& cluster;
  clients::StsClient& sts;
  effectors::ComputeOps& compute;
  const metricsquery::MetricsQuery& metrics;
  http::HttpClient& client;  // for the load-balancer probe
  // The root of the load-balancer probe's context, which is not the request's.
  const core::Runtime& rt;
  std::string alb_dns;  // empty: no load-balancer probe and no "alb" key
  // The query of the "mimir" probe.
  std::string probe_query = kSelfCheckProbeQuery;
  // The injections whose fault may still be live with no revert under way, as a JSON list;
  // absent: no "unreverted_injections" key.
  std::function<core::Result<core::Json>(const core::Context&)> unreverted{};
  // Limit of the first five probes together, derived from the request's context.
  core::Duration limit = std::chrono::seconds(60);
  // Limit of the load-balancer probe, which does not use the request's context.
  std::chrono::milliseconds alb_timeout = std::chrono::seconds(10);
};

// The answer object, keys in byte order: "measure_db", "k8s", "aws", "gcp", "mimir", with an
// ALB name "alb", and with a source of them "unreverted_injections" (a list, or an error). A failed
// probe's value is "error: " and the error's text. A NaN or infinite probe value is written as
// "NaN", "+Inf" or "-Inf".
core::Json selfCheck(const core::Context& ctx, const SelfCheckDeps& deps);

// GET /selfcheck: always 200 with selfCheck on the request's context.
void handleSelfcheck(const http::Request& req, http::Response& w, const SelfCheckDeps& deps);

}  // namespace shell
