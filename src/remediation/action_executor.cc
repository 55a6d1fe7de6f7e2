/*
 * Turns an action id and its JSON target into at most one effector call and packs the reply into
 * an ActionOutcome. executeAction lets checkCount vet the target first, then compares the id with
 * each known one and returns from the branch that matches. Cluster and database branches build the
 * result object themselves, while compute branches pass on the backend's through fromResult. The
 * effector's status goes out beside the result, so a failed call still shows what it was aimed at.
 */
#include "remediation/action_executor.h"

#include "effectors/psql_exec.h"
#include "remediation/action_target.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace remediation {
namespace {

// A namespace that is not a string reads as empty, so it gets the default too.
std::string namespaceOf(const core::Json& target) {
  std::string ns = str(target, "namespace");
  return ns.empty() ? "demo" : ns;
}

// The replica count, which checkCount has found to fit the cluster API's 32-bit field; the
// clamp only keeps the conversion defined.
int32_t replicasOf(const core::Json& target) {
  int64_t n = num(target, "replicas");
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

ActionOutcome fromResult(effectors::GcpOpResult r) {
  return {std::move(r.result), std::move(r.status)};
}

}  // namespace

ActionOutcome ActionExecutor::executeAction(const core::Context& ctx, const std::string& action_id,
                                            const core::Json& target) {
  // A count that cannot be what was meant never reaches the platform.
  if (auto st = checkCount(action_id, target); !st) {
    return {nullptr, st};
  }
  if (action_id == "k8s.scale") {
    std::string deployment = str(target, "deployment");
    int32_t replicas = replicasOf(target);
    effectors::ClusterChange change =
        cluster_.scaleDeployment(ctx, namespaceOf(target), deployment, replicas);
    // Records the count as it was sent: a target of 3.7 is recorded as 3.
    return {core::jsonMap({{"deployment", deployment}, {"replicas", replicas}}), change.status};
  }
  if (action_id == "k8s.rollout_restart" || action_id == "k8s.rollout_undo") {
    std::string deployment = str(target, "deployment");
    // The enclosing condition admits two ids, so anything but a restart is an undo here.
    auto st = action_id == "k8s.rollout_restart"
                  ? cluster_.rolloutRestart(ctx, namespaceOf(target), deployment)
                  : cluster_.rolloutUndo(ctx, namespaceOf(target), deployment);
    return {core::jsonMap({{"deployment", deployment}}), st};
  }
  if (action_id == "k8s.node_drain") {
    std::string node = str(target, "node");
    effectors::DrainResult d = cluster_.drain(ctx, node);
    // The evicted value is reported whatever the status, so a drain that fails keeps what the
    // backend put there.
    return {core::jsonMap({{"evicted", d.evicted}, {"node", node}}), d.status};
  }
  if (action_id == "k8s.node_uncordon") {
    std::string node = str(target, "node");
    // Uncordoning is the cordon call with its flag set to false.
    auto st = cluster_.cordon(ctx, node, false);
    return {core::jsonMap({{"node", node}}), st};
  }
  if (action_id == "gce.instance_reset") {
    // gcpOp has one signature for every operation, so arguments an operation does not use are
    // filled with "" or 0.
    return fromResult(compute_.gcpOp(ctx, "instance_reset", str(target, "instance"), "", 0));
  }
  if (action_id == "mig.recreate_instance") {
    return fromResult(
        compute_.gcpOp(ctx, "mig_recreate", str(target, "instance"), migName(target), 0));
  }
  if (action_id == "mig.resize") {
    // The size stays 64-bit on its way out; checkCount has already limited it to the 32-bit range.
    return fromResult(compute_.gcpOp(ctx, "mig_resize", "", migName(target), num(target, "size")));
  }
  if (action_id == "db.replay_resume") {
    std::string host = str(target, "host");
    if (host.empty()) {
      host = "db-replica";
    }
    // The statement is fixed and only the host comes from the target. PostgreSQL accepts this
    // function only during recovery, so a server that is no longer a standby answers with an
    // error.
    effectors::QueryOutput out = effectors::psqlExec(rt_, ctx, settings_, compute_, host,
                                                     "postgres", "SELECT pg_wal_replay_resume()");
    return {core::jsonMap({{"host", host}, {"output", out.output}}), out.status};
  }
  if (action_id == "escalate") {
    // Calls no effector and succeeds at once; the empty status means success.
    return {core::jsonMap({{"escalated", true}}), {}};
  }
  return {nullptr, core::fail(core::ErrorKind::kInvalidArgument,
                              "action " + action_id + " is not executable by the harness")};
}

}  // namespace remediation
