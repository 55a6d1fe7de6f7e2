// K8sClusterOps: the cluster operations of the harness on the Kubernetes API, through
// K8sClient. Every operation re-reads the token and CA files, so a rotated token takes
// effect at once; nothing is kept between calls.
#pragma once

#include "clients/k8s_client.h"
#include "core/clock.h"
#include "effectors/chaos_manifest.h"
#include "effectors/cluster_ops.h"
#include "http/client.h"

#include <string>

namespace clients {

using effectors::kChaosDefaultNamespace;
using effectors::kChaosGroup;

// The revision a rollout undo restores, given the deployment's current revision text and
// the revision annotations of its replica sets in list order: the index of the highest
// revision other than the current one (the earlier one on a tie), or -1 when there is none.
// Empty texts and texts equal to the current one are skipped; a text is read as an optional
// sign and digits after leading blanks, anything else after them ignored, 0 without digits.
int pickUndoRevision(const std::string& current, const std::vector<std::string>& revisions);

// Thread-safe: operations share nothing but the HTTP client.
class K8sClusterOps : public effectors::ClusterOps {
 public:
  // The restart annotation's time is read from clock, which must outlive the client.
  K8sClusterOps(http::HttpClient& http, K8sSettings settings, const core::Clock& clock)
      : http_(http), settings_(std::move(settings)), clock_(clock) {}

  effectors::ChaosApplied applyChaos(const core::Context& ctx, const std::string& manifest,
                                     const std::string& name) override;
  core::Status deleteChaos(const core::Context& ctx, const core::Json& ref) override;
  effectors::ClusterChange scaleDeployment(const core::Context& ctx, const std::string& ns,
                                           const std::string& name, int32_t replicas) override;
  core::Result<int64_t> podCount(const core::Context& ctx, const std::string& ns) override;
  core::Status rolloutRestart(const core::Context& ctx, const std::string& ns,
                              const std::string& name) override;
  core::Status rolloutUndo(const core::Context& ctx, const std::string& ns,
                           const std::string& name) override;
  core::Status cordon(const core::Context& ctx, const std::string& node,
                      bool unschedulable) override;
  effectors::DrainResult drain(const core::Context& ctx, const std::string& node) override;

 private:
  [[nodiscard]] core::Result<K8sClient> client() const;

  http::HttpClient& http_;
  const K8sSettings settings_;
  const core::Clock& clock_;
};

}  // namespace clients
