// ClusterOps: the Kubernetes operations of the harness: fault objects and deployment scaling
// for scenario steps, pod counting for the self-check, and the rollout and node operations of
// the remediation catalogue.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace effectors {

// How a drain ended: the pods evicted before it stopped, and its error, if any.
struct DrainResult {
  int64_t evicted = 0;
  core::Status status;
};

// How a call that changes the cluster ended. sent is false when the call failed before its
// request left the service (the token or CA file, a value that does not validate): such a
// call changed nothing. Any other failure may have taken effect.
struct ClusterChange {
  core::Status status;
  bool sent = false;
};

// How the creation of a fault object ended. ref is its chaos reference, an object with
// "kind", "version", "namespace" and "name". The reference is known before the request and
// is set once the request leaves, also when the call fails after that, so that whatever the
// request created can be deleted; it stays null when the call failed before sending.
struct ChaosApplied {
  core::Json ref;
  core::Status status;
};

class ClusterOps {
 public:
  virtual ~ClusterOps() = default;
  // Creates the fault object described by manifest (YAML text) under the given object name.
  [[nodiscard]] virtual ChaosApplied applyChaos(const core::Context& ctx,
                                                const std::string& manifest,
                                                const std::string& name) = 0;
  // Deletes the object a chaos reference names; ref is null when there is none. An object
  // that is already gone counts as deleted.
  [[nodiscard]] virtual core::Status deleteChaos(const core::Context& ctx,
                                                 const core::Json& ref) = 0;
  [[nodiscard]] virtual ClusterChange scaleDeployment(const core::Context& ctx,
                                                      const std::string& ns,
                                                      const std::string& name,
                                                      int32_t replicas) = 0;
  // Number of pods in namespace ns, whatever their phase.
  [[nodiscard]] virtual core::Result<int64_t> podCount(const core::Context& ctx,
                                                       const std::string& ns) = 0;
  // Sets the restart annotation of the deployment's pod template to the current time.
  [[nodiscard]] virtual core::Status rolloutRestart(const core::Context& ctx, const std::string& ns,
                                                    const std::string& name) = 0;
  // Restores the pod template of the deployment's previous revision.
  [[nodiscard]] virtual core::Status rolloutUndo(const core::Context& ctx, const std::string& ns,
                                                 const std::string& name) = 0;
  // True cordons the node, false uncordons it.
  [[nodiscard]] virtual core::Status cordon(const core::Context& ctx, const std::string& node,
                                            bool unschedulable) = 0;
  // Cordons the node and evicts its pods. The count of evicted pods is kept also when the
  // drain stops at a refused eviction.
  virtual DrainResult drain(const core::Context& ctx, const std::string& node) = 0;
};

}  // namespace effectors
