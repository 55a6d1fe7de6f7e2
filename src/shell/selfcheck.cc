#include "shell/selfcheck.h"

#include <cmath>
#include <string>
#include <vector>

namespace shell {
namespace {

core::Json errorValue(const core::Error& e) { return "error: " + e.message(); }

// A double as the answer writes it: JSON has no literal for NaN and the infinities.
core::Json numberValue(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  return v;
}

}  // namespace

core::Json selfCheck(const core::Context& req_ctx, const SelfCheckDeps& deps) {
  const core::Context ctx = req_ctx.withTimeout(deps.limit);
  core::Json out = core::Json::object();

  if (auto st = deps.ping_db(ctx); st) {
    out["measure_db"] = "ok";
  } else {
    out["measure_db"] = errorValue(st.error());
  }

  if (auto pods = deps.cluster.podCount(ctx, "chaos-mesh"); pods) {
    out["k8s"] = {{"chaos_mesh_pods", *pods}};
  } else {
    out["k8s"] = errorValue(pods.error());
  }

  if (auto arn = deps.sts.awsCallerIdentity(ctx); arn) {
    out["aws"] = {{"caller_arn", *arn}};
  } else {
    out["aws"] = errorValue(arn.error());
  }

  if (auto list = deps.compute.listInstances(ctx, "legacy-"); list) {
    out["gcp"] = {{"legacy_instances", core::Json(*list)}};
  } else {
    out["gcp"] = errorValue(list.error());
  }

  if (auto v = deps.metrics.mimirScalar(ctx, deps.probe_query); v) {
    out["mimir"] = {{"probe_success_alb", numberValue(*v)}};
  } else {
    out["mimir"] = errorValue(v.error());
  }
  if (deps.unreverted) {
    if (auto list = deps.unreverted(ctx)) {
      out["unreverted_injections"] = std::move(*list);
    } else {
      out["unreverted_injections"] = errorValue(list.error());
    }
  }
  // The 60-second context ends here; the load-balancer probe has its own limit.
  ctx.cancel();

  if (!deps.alb_dns.empty()) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = "http://" + deps.alb_dns + "/api/orders";
    req.timeout = deps.alb_timeout;
    // The status is all the probe reports: the body is closed unread, so a balancer that
    // is slow to send it is still reported at once.
    req.headers_only = true;
    if (auto resp = deps.client.send(deps.rt.background(), req); resp) {
      out["alb"] = {{"status", resp->status}};
    } else {
      out["alb"] = errorValue(resp.error());
    }
  }
  return core::sortKeys(out);
}

void handleSelfcheck(const http::Request& req, http::Response& w, const SelfCheckDeps& deps) {
  http::writeJSON(w, 200, selfCheck(req.ctx, deps));
}

}  // namespace shell
