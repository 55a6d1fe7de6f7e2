#include "effectors/step_runner.h"

#include "core/text.h"

namespace effectors {

StepRunner::StepRunner(StepSettings settings, CommandRunner& ssh, ClusterOps& cluster,
                       ComputeOps& compute)
    : settings_(std::move(settings)), ssh_(ssh), cluster_(cluster), compute_(compute) {}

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

bool failedBeforeSending(const core::Error& err) {
  const std::string& m = err.message();
  // Local checks that run before the effector opens a connection or sends a request: the
  // step's own values, settings, secret files and the resolution of an instance reference.
  static constexpr std::string_view kPrefixes[] = {
      "unknown step method ",
      "unknown gcp op ",
      "GCP_PROJECT not set",
      "invalid project name ",
      "invalid zone name ",
      "invalid instance name ",
      "invalid region name ",
      "invalid group name ",
      "manifest: ",
      "only chaos-mesh.org manifests are allowed",
      "unexpected GroupVersion string: ",
      "no chaos reference to delete",
      "invalid address ",
      "ssh key: ",
      "ssh key parse: ",
      "ssh known hosts: ",
      "db password: ",
      "k8s token: ",
      "k8s ca: ",
      "google credentials: ",
      "metadata token: ",
      "legacy:",
  };
  for (std::string_view p : kPrefixes) {
    if (m.starts_with(p)) {
      return true;
    }
  }
  // An instance reference that names no machine, or one without an address to reach.
  if (m.starts_with("instance ") &&
      (m.ends_with(" not found") || m.ends_with(" has no internal IP"))) {
    return true;
  }
  return false;
}

StepOutcome StepRunner::runStep(const core::Context& ctx, const scenario::Scenario& sc,
                                const scenario::Step& st, const std::string& run_id,
                                const std::optional<core::Json>& prev) {
  core::Json result = core::Json::object();
  result["method"] = st.Method;
  core::Status status;

  const std::string& m = st.Method;
  if (m == "none") {
    // Nothing to do; only the wait below.
  } else if (m == "ssh") {
    result["host"] = st.Host;
    result["command"] = st.Command;
    CommandOutput out = ssh_.sshRun(ctx, st.Host, st.Command);
    result["output"] = core::truncate(out.output, kMaxStepOutput);
    status = std::move(out.status);
  } else if (m == "psql") {
    result["host"] = st.Host;
    result["database"] = st.Database;
    result["sql"] = st.SQL;
    QueryOutput out = psqlExec(ctx, st.Host, st.Database, st.SQL);
    result["output"] = core::truncate(out.output, kMaxStepOutput);
    status = std::move(out.status);
  } else if (m == "chaos") {
    auto ref = cluster_.applyChaos(ctx, st.Manifest, chaosObjectName(sc.ID, run_id));
    if (ref) {
      mergeInto(result, *ref);
    } else {
      status = std::unexpected(ref.error());
    }
  } else if (m == "chaos_delete") {
    status = cluster_.deleteChaos(ctx, prev ? *prev : core::Json(nullptr));
  } else if (m == "gcloud") {
    // A failed wait still names the operation, instance and zone it was about.
    GcpOpResult op = compute_.gcpOp(ctx, st.Op, st.Instance, st.MIG, st.Size);
    mergeInto(result, op.result);
    status = std::move(op.status);
  } else if (m == "kubectl_scale") {
    result["namespace"] = st.Namespace;
    result["deployment"] = st.Deployment;
    result["replicas"] = st.Replicas;
    status = cluster_.scaleDeployment(ctx, st.Namespace, st.Deployment, st.Replicas);
  } else {
    status = core::fail(core::ErrorKind::kInvalidArgument, "unknown step method " + core::quote(m));
  }

  if (!status) {
    result["error"] = status.error().message();
    // A context that ended during the call may have cut it after its request left.
    const bool nothing_sent = !ctx.done() && failedBeforeSending(status.error());
    return {core::sortKeys(result), std::move(status), nothing_sent};
  }
  if (st.WaitS > 0 && !core::sleepCtx(ctx, core::secondsDuration(st.WaitS))) {
    return {core::sortKeys(result), std::unexpected(ctx.err())};
  }
  return {core::sortKeys(result), {}};
}

QueryOutput StepRunner::psqlExec(const core::Context& ctx, const std::string& host,
                                 const std::string& database, const std::string& sql) {
  return effectors::psqlExec(ctx, settings_, compute_, host, database, sql);
}

}  // namespace effectors
