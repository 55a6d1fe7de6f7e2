// Stand-ins for the SSH, Kubernetes and Compute Engine backends while the service runs
// without them: every call fails with an error that names the missing backend.
#pragma once

#include "effectors/cluster_ops.h"
#include "effectors/command_runner.h"
#include "effectors/compute_ops.h"

namespace effectors {

// "ssh backend not configured"
class UnavailableCommandRunner : public CommandRunner {
 public:
  CommandOutput sshRun(const core::Context& ctx, const std::string& host,
                       const std::string& command) override;
};

// "kubernetes backend not configured"
class UnavailableClusterOps : public ClusterOps {
 public:
  core::Result<core::Json> applyChaos(const core::Context& ctx, const std::string& manifest,
                                      const std::string& name) override;
  core::Status deleteChaos(const core::Context& ctx, const core::Json& ref) override;
  core::Status scaleDeployment(const core::Context& ctx, const std::string& ns,
                               const std::string& name, int32_t replicas) override;
  core::Result<int64_t> podCount(const core::Context& ctx, const std::string& ns) override;
  core::Status rolloutRestart(const core::Context& ctx, const std::string& ns,
                              const std::string& name) override;
  core::Status rolloutUndo(const core::Context& ctx, const std::string& ns,
                           const std::string& name) override;
  core::Status cordon(const core::Context& ctx, const std::string& node,
                      bool unschedulable) override;
  DrainResult drain(const core::Context& ctx, const std::string& node) override;
};

// "compute engine backend not configured"
class UnavailableComputeOps : public ComputeOps {
 public:
  core::Result<core::Json> gcpOp(const core::Context& ctx, const std::string& op,
                                 const std::string& instance, const std::string& mig,
                                 int64_t size) override;
  core::Result<Instance> resolveInstance(const core::Context& ctx, const std::string& ref) override;
  core::Result<std::vector<std::string>> listInstances(const core::Context& ctx,
                                                       const std::string& prefix) override;
};

}  // namespace effectors
