// GceCompute: ComputeOps over the Compute Engine REST API: instance listing, instance
// references, the instance and group operations of scenarios and actions, and the busy
// marks that pin "legacy:busy" to one machine for a whole scenario.
#pragma once

#include "clients/google_auth.h"
#include "effectors/compute_ops.h"
#include "http/client.h"
#include "metricsquery/metrics_query.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace clients {

struct ComputeSettings {
  std::string project{};  // GCP_PROJECT; empty: every operation fails with "GCP_PROJECT not set"
  // Base URL of the API, ending in "/compute/v1/" (GCP_COMPUTE_URL).
  std::string api_base = "https://compute.googleapis.com/compute/v1/";
  // Region of the managed instance group; read at each resize, "asia-northeast1" when empty.
  std::function<std::string()> mig_region = nullptr;
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
  int max_polls = 150;
  // Time limit of each API request, on top of the caller's context.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Largest answer body accepted (a page of the instance list is the largest); a longer one
  // fails the request.
  size_t max_answer = 8 << 20;
};

// The key of the busy marks: "<run id>/<scenario id>" while a run executes a scenario, empty
// outside a run. Called on any thread.
using BusyKey = std::function<std::string()>;

// The busy-instance query: the legacy machine with the highest request rate over two
// minutes, health checks not counted.
inline constexpr const char* kBusyLegacyQuery =
    R"(topk(1, sum by (instance) (rate(legacy_http_requests_total{route!="healthz"}[2m]))))";

// Thread-safe: every call builds its requests anew; the busy marks have their own lock.
class GceCompute : public effectors::ComputeOps {
 public:
  GceCompute(http::HttpClient& client, GoogleAuth& auth, const metricsquery::MetricsQuery& metrics,
             ComputeSettings settings, BusyKey busy_key);

  effectors::GcpOpResult gcpOp(const core::Context& ctx, const std::string& op,
                               const std::string& instance, const std::string& mig,
                               int64_t size) override;
  core::Result<effectors::Instance> resolveInstance(const core::Context& ctx,
                                                    const std::string& ref) override;
  // gcpListInstances: "name(STATUS)" per instance, in name order.
  core::Result<std::vector<std::string>> listInstances(const core::Context& ctx,
                                                       const std::string& prefix) override;

  // Every instance of the project in every zone whose name begins with prefix (matched as
  // text), in ascending byte order of name, all pages read.
  [[nodiscard]] core::Result<std::vector<effectors::Instance>> gcpInstances(
      const core::Context& ctx, const std::string& prefix);
  // The "legacy:busy" reference: asked of the metrics store once per run and scenario, every
  // time outside a run.
  [[nodiscard]] core::Result<effectors::Instance> resolveBusyLegacy(const core::Context& ctx);
  // The query that names the busiest machine: kBusyLegacyQuery unless replaced. Set once
  // before anything resolves "legacy:busy".
  void setBusyQuery(std::string query) { busy_query_ = std::move(query); }

 private:
  // The API client of one operation: the project's base URL and a bearer token.
  struct Svc {
    std::string project_url;  // api_base + "projects/<project>/"
    std::string token;
  };
  [[nodiscard]] core::Result<Svc> computeSvc(const core::Context& ctx);
  // An operation the API accepted: the result object, and where to poll it.
  struct StartedOp {
    core::Json result;
    std::string scope;
    std::string name;
  };
  // Sends the request that starts op; its errors mean the operation was not accepted. sent is
  // set once that request leaves: an error before it means nothing was started.
  [[nodiscard]] core::Result<StartedOp> startOp(const core::Context& ctx, const Svc& svc,
                                                const std::string& op, const std::string& instance,
                                                const std::string& mig, int64_t size, bool& sent);
  // Sends one API request; the answer's JSON body on a 2xx status, else the API's error.
  [[nodiscard]] core::Result<core::Json> call(const core::Context& ctx, const Svc& svc,
                                              const std::string& method, const std::string& path,
                                              const std::string& body = {});
  // Polls the operation until it is done. scope: "region:<r>", a zone, or empty (global).
  [[nodiscard]] core::Status waitOp(const core::Context& ctx, const Svc& svc,
                                    const std::string& scope, const std::string& op);

  http::HttpClient& client_;
  GoogleAuth& auth_;
  const metricsquery::MetricsQuery& metrics_;
  const ComputeSettings settings_;
  BusyKey busy_key_;
  std::string busy_query_ = kBusyLegacyQuery;

  std::mutex busy_mu_;
  std::map<std::string, effectors::Instance> busy_legacy_;  // guarded by busy_mu_; never shrinks
};

// The prefix with the metacharacters of the API's regular expressions escaped, so that the
// list filter matches it as text.
std::string regexQuote(std::string_view s);

// Checks one URL path segment (not empty, ".", "..", nor holding "/" or "%") and escapes it.
core::Result<std::string> pathSegment(std::string_view what, std::string_view s);

// The error text of an API answer that is not 2xx, as the Google API clients write it:
// "googleapi: Error <code>: <message>[, <reason>]", or "googleapi: got HTTP response code
// <code> with body: <body>" for a body of another shape.
std::string googleApiError(int status, const std::string& body);

}  // namespace clients
