#include "effectors/step_runner.h"

#include "core/text.h"
#include "effectors/chaos_manifest.h"

namespace effectors {

StepRunner::StepRunner(const core::Runtime& rt, StepSettings settings, CommandRunner& ssh,
                       ClusterOps& cluster, ComputeOps& compute)
    : rt_(rt), settings_(std::move(settings)), ssh_(ssh), cluster_(cluster), compute_(compute) {}

std::string chaosObjectName(const std::string& scenario_id, const std::string& run_id) {
  std::string suffix = run_id.size() > 6 ? run_id.substr(run_id.size() - 6) : run_id;
  return core::toLower(scenario_id) + "-" + suffix;
}

namespace {

// Copies every key of an effector's result object into the step's result.
void mergeInto(core::Json& result, const core::Json& returned) {
  if (!returned.is_object()) {
    return;
  }
  for (const auto& [k, v] : returned.items()) {
    result[k] = v;
  }
}

}  // namespace

StepOutcome StepRunner::runStep(const core::Context& ctx, const scenario::Scenario& sc,
                                const scenario::Step& st, const std::string& run_id,
                                const std::optional<core::Json>& prev) {
  core::Json result = core::Json::object();
  result["method"] = st.method;
  core::Status status;
  // Whether the request of a failed call may have left the service, as its effector says.
  bool sent = false;

  const std::string& m = st.method;
  if (m == "none") {
    // Nothing to do; only the wait below.
  } else if (m == "ssh") {
    result["host"] = st.host;
    result["command"] = st.command;
    CommandOutput out = ssh_.sshRun(ctx, st.host, st.command);
    result["output"] = core::truncate(out.output, kMaxStepOutput);
    status = std::move(out.status);
    sent = out.sent;
  } else if (m == "psql") {
    result["host"] = st.host;
    result["database"] = st.database;
    result["sql"] = st.sql;
    QueryOutput out = psqlExec(ctx, st.host, st.database, st.sql);
    result["output"] = core::truncate(out.output, kMaxStepOutput);
    status = std::move(out.status);
    sent = out.sent;
  } else if (m == "chaos") {
    // The reference comes back also from a create that failed after its request left, so
    // that the revert deletes whatever it created.
    ChaosApplied applied = cluster_.applyChaos(ctx, st.manifest, chaosObjectName(sc.id, run_id));
    mergeInto(result, applied.ref);
    status = std::move(applied.status);
    sent = !applied.ref.is_null();
  } else if (m == "chaos_delete") {
    status = cluster_.deleteChaos(ctx, prev ? *prev : core::Json(nullptr));
    sent = true;  // a delete cut short may still have taken effect
  } else if (m == "gcloud") {
    // A failed wait still names the operation, instance and zone it was about.
    GcpOpResult op = compute_.gcpOp(ctx, st.op, st.instance, st.mig, st.size);
    mergeInto(result, op.result);
    status = std::move(op.status);
    sent = op.sent;
  } else if (m == "kubectl_scale") {
    result["namespace"] = st.k8s_namespace;
    result["deployment"] = st.deployment;
    result["replicas"] = st.replicas;
    ClusterChange change =
        cluster_.scaleDeployment(ctx, st.k8s_namespace, st.deployment, st.replicas);
    status = std::move(change.status);
    sent = change.sent;
  } else {
    status = core::fail(core::ErrorKind::kInvalidArgument, "unknown step method " + core::quote(m));
  }

  if (!status) {
    result["error"] = status.error().message();
    return {core::sortKeys(result), std::move(status), !sent};
  }
  if (st.wait_s > 0 && !core::sleepCtx(ctx, core::secondsDuration(st.wait_s))) {
    return {core::sortKeys(result), std::unexpected(ctx.err())};
  }
  return {core::sortKeys(result), {}};
}

core::Json StepRunner::plan(const core::Context& ctx, const scenario::Scenario& sc,
                            const scenario::Step& st, const std::string& run_id) const {
  core::Json planned = core::Json::object();
  planned["method"] = st.method;
  if (st.method == "chaos") {
    if (auto m = readChaosManifest(ctx, st.manifest, chaosObjectName(sc.id, run_id))) {
      mergeInto(planned, m->reference());
    }
  }
  return core::sortKeys(planned);
}

QueryOutput StepRunner::psqlExec(const core::Context& ctx, const std::string& host,
                                 const std::string& database, const std::string& sql) {
  return effectors::psqlExec(rt_, ctx, settings_, compute_, host, database, sql);
}

}  // namespace effectors
