// ClusterOps: the Kubernetes operations that scenario steps use (fault objects and
// deployment scaling).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <string>

namespace effectors {

class ClusterOps {
 public:
  virtual ~ClusterOps() = default;
  // Creates the fault object described by manifest (YAML text) under the given object name.
  // Returns the chaos reference: an object with "kind", "version", "namespace" and "name".
  [[nodiscard]] virtual core::Result<core::Json> applyChaos(const core::Context& ctx,
                                                            const std::string& manifest,
                                                            const std::string& name) = 0;
  // Deletes the object a chaos reference names; ref is null when there is none. An object
  // that is already gone counts as deleted.
  [[nodiscard]] virtual core::Status deleteChaos(const core::Context& ctx,
                                                 const core::Json& ref) = 0;
  [[nodiscard]] virtual core::Status scaleDeployment(const core::Context& ctx,
                                                     const std::string& ns, const std::string& name,
                                                     int32_t replicas) = 0;
};

}  // namespace effectors
