// The fault object a chaos step creates, read from its manifest before anything is sent: the
// object to create and the reference (kind, version, namespace, name) that its revert deletes.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

#include <string>

namespace effectors {

// Chaos faults may only come from this API group.
inline constexpr char kChaosGroup[] = "chaos-mesh.org";
// Namespace of a fault whose manifest names none.
inline constexpr char kChaosDefaultNamespace[] = "chaos-mesh";

struct ChaosManifest {
  core::Json object;  // the manifest with its namespace and name set
  std::string kind;
  std::string version;
  std::string ns;
  std::string name;

  // {"kind", "version", "namespace", "name"}: what the revert needs to delete the object.
  core::Json reference() const;
};

// Reads a chaos manifest (YAML or JSON) and names its object name. Errors (kInvalidArgument):
// "manifest: ..." for text that does not read as a mapping, "unexpected GroupVersion string:
// ..." and "only chaos-mesh.org manifests are allowed, got ..." for another API group. The
// conversion stops with ctx's error once ctx ends.
[[nodiscard]] core::Result<ChaosManifest> readChaosManifest(const core::Context& ctx,
                                                            const std::string& manifest,
                                                            const std::string& name);

}  // namespace effectors
