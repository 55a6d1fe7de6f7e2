/*
 * Turns manifest text into the object to create, in order: refuse aliases, load the YAML, convert
 * it to JSON, check the API group, then settle namespace and name. Each failed check returns at
 * once, so a caller gets either a filled ChaosManifest or an error. The namespace and name are
 * written back into the object, which keeps it in agreement with what reference() reports.
 */
#include "effectors/chaos_manifest.h"

#include "scenario/yaml_fields.h"

#include <yaml-cpp/yaml.h>

namespace effectors {
namespace {

// Treats a missing key and a value that is not a string alike: both read as empty.
std::string str(const core::Json& o, const char* key) {
  if (!o.is_object()) {
    return {};
  }
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

core::Json ChaosManifest::reference() const {
  return {{"kind", kind}, {"version", version}, {"namespace", ns}, {"name", name}};
}

core::Result<ChaosManifest> readChaosManifest(const core::Context& ctx, const std::string& manifest,
                                              const std::string& name) {
  ChaosManifest m;
  try {
    // Aliases are refused before the text is loaded: converted, a few of them nested would
    // expand without bound.
    if (auto st = scenario::yaml::refuseAliases(manifest); !st) {
      return std::unexpected(core::Error::wrap("manifest", st.error()));
    }
    YAML::Node root = YAML::Load(manifest);
    if (auto st = scenario::yaml::readMapping(ctx, root, "", m.object); !st) {
      return std::unexpected(core::Error::wrap("manifest", st.error()));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(core::Error::wrap(
        "manifest", core::Error(core::ErrorKind::kInvalidArgument, "yaml: " + e.msg)));
  }

  const std::string api_version = str(m.object, "apiVersion");
  std::string group;
  m.version = api_version;
  if (size_t slash = api_version.rfind('/'); slash != std::string::npos) {
    // The first and last slash must be the same one: "chaos-mesh.org/v1alpha1" splits into group
    // and version, while "a/b/c" is refused.
    if (api_version.find('/') != slash) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        "unexpected GroupVersion string: " + api_version);
    }
    group = api_version.substr(0, slash);
    m.version = api_version.substr(slash + 1);
  }
  // Without a slash, as in "v1", group is still empty and is refused here.
  if (group != kChaosGroup) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "only chaos-mesh.org manifests are allowed, got " + api_version);
  }
  m.kind = str(m.object, "kind");
  // Indexing adds a null entry when the key is absent, so missing metadata and metadata of another
  // type both become an empty object.
  if (!m.object["metadata"].is_object()) {
    m.object["metadata"] = core::Json::object();
  }
  m.ns = str(m.object["metadata"], "namespace");
  if (m.ns.empty()) {
    m.ns = kChaosDefaultNamespace;
  }
  m.name = name;
  m.object["metadata"]["namespace"] = m.ns;
  m.object["metadata"]["name"] = m.name;
  return m;
}

}  // namespace effectors
