/*
 * Builds the JSON views of a fault scenario and answers whether it can run. injectionSpec keeps
 * the inject step's fields that matter to its method, whereas stepJSON writes whichever fields are
 * set, for either step. scenarioJSON assembles the full view from stepJSON and adds the answer of
 * notRunnableReason. The functions only read their arguments, except sortScenarios, which reorders
 * the list in place.
 */
#include "scenario/scenario.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace scenario {

core::Json Scenario::injectionSpec() const {
  const Step& st = inject;
  const std::string& m = st.method;
  if (m == "ssh") {
    return core::jsonMap({{"method", m}, {"host", st.host}, {"command", st.command}});
  }
  if (m == "psql") {
    return core::jsonMap(
        {{"method", m}, {"host", st.host}, {"database", st.database}, {"sql", st.sql}});
  }
  // Only the manifest's kind is kept, not its text.
  if (m == "chaos") {
    return core::jsonMap({{"method", m}, {"kind", manifestKind(st.manifest)}});
  }
  if (m == "gcloud") {
    return core::jsonMap({{"method", m},
                          {"op", st.op},
                          {"instance", st.instance},
                          {"mig", st.mig},
                          {"size", st.size}});
  }
  if (m == "kubectl_scale") {
    return core::jsonMap({{"method", m},
                          {"namespace", st.k8s_namespace},
                          {"deployment", st.deployment},
                          {"replicas", st.replicas}});
  }
  // Reached by "none", an empty method and unknown names: the method is all that is recorded.
  return core::jsonMap({{"method", m}});
}

std::string manifestKind(std::string_view manifest) {
  while (true) {
    size_t nl = manifest.find('\n');
    std::string_view line = core::trimSpace(manifest.substr(0, nl));
    // Lines are trimmed first, so an indented "kind:" matches too; the first one from the top
    // wins. With "apiVersion: v1" above "kind: PodChaos", the second line gives "PodChaos".
    if (line.starts_with("kind:")) {
      line.remove_prefix(5);
      return std::string(core::trimSpace(line));
    }
    if (nl == std::string_view::npos) {
      return "";
    }
    manifest.remove_prefix(nl + 1);
  }
}

void sortScenarios(std::vector<Scenario>& list) {
  std::sort(list.begin(), list.end(),
            [](const Scenario& a, const Scenario& b) { return a.id < b.id; });
}

core::Json stepJSON(const Step& s) {
  core::Json out = core::Json::object();
  out["method"] = s.method;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) {
      out[key] = v;
    }
  };
  // Zero counts as not set, so a step with 0 replicas has no "replicas" key here, while
  // injectionSpec writes the 0 for kubectl_scale.
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) {
      out[key] = v;
    }
  };
  text("manifest", s.manifest);
  text("namespace", s.k8s_namespace);
  text("deployment", s.deployment);
  number("replicas", s.replicas);
  text("host", s.host);
  text("command", s.command);
  text("op", s.op);
  text("instance", s.instance);
  text("mig", s.mig);
  number("size", s.size);
  text("database", s.database);
  text("sql", s.sql);
  number("wait_s", s.wait_s);
  return out;
}

std::string notRunnableReason(const Scenario& s) {
  // Inject is checked before revert, so when both ops are unknown the reason names inject.
  for (const auto& [which, st] : {std::pair<const char*, const Step&>{"inject", s.inject},
                                  std::pair<const char*, const Step&>{"revert", s.revert}}) {
    if (st.method == "gcloud" && std::ranges::find(kGcloudOps, st.op) == std::end(kGcloudOps)) {
      return fmt::format("{}: unknown gcp op {}", which, core::quote(st.op));
    }
  }
  return "";
}

core::Json scenarioJSON(const Scenario& s) {
  core::Json out = core::Json::object();
  out["scenario_id"] = s.id;
  out["path"] = s.path;
  out["asset"] = s.asset;
  out["expected_layer"] = s.expected_layer;
  out["ground_truth_label"] = s.ground_truth_label;
  out["ground_truth_action"] = s.ground_truth_action;
  out["description"] = s.description;
  out["inject"] = stepJSON(s.inject);
  out["revert"] = stepJSON(s.revert);
  out["escalate_after_s"] = s.escalate_after_s;
  // An empty mapping is left out rather than shown as {}.
  if (s.notes.is_object() && !s.notes.empty()) {
    out["notes"] = core::sortKeys(s.notes);
  }
  if (!s.recovery_objectives.empty()) {
    out["recovery_objectives"] = s.recovery_objectives;
  }
  if (std::string why = notRunnableReason(s); !why.empty()) {
    out["runnable"] = false;
    out["not_runnable_reason"] = std::move(why);
  }
  return out;
}

}  // namespace scenario
