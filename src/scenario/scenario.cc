#include "scenario/scenario.h"

#include "core/text.h"

#include <algorithm>

namespace scenario {

core::Json Scenario::InjectionSpec() const {
  const Step& st = Inject;
  const std::string& m = st.Method;
  if (m == "ssh") {
    return core::jsonMap({{"method", m}, {"host", st.Host}, {"command", st.Command}});
  }
  if (m == "psql") {
    return core::jsonMap(
        {{"method", m}, {"host", st.Host}, {"database", st.Database}, {"sql", st.SQL}});
  }
  if (m == "chaos") {
    return core::jsonMap({{"method", m}, {"kind", manifestKind(st.Manifest)}});
  }
  if (m == "gcloud") {
    return core::jsonMap({{"method", m},
                          {"op", st.Op},
                          {"instance", st.Instance},
                          {"mig", st.MIG},
                          {"size", st.Size}});
  }
  if (m == "kubectl_scale") {
    return core::jsonMap({{"method", m},
                          {"namespace", st.Namespace},
                          {"deployment", st.Deployment},
                          {"replicas", st.Replicas}});
  }
  return core::jsonMap({{"method", m}});
}

std::string manifestKind(std::string_view manifest) {
  while (true) {
    size_t nl = manifest.find('\n');
    std::string_view line = core::trimSpace(manifest.substr(0, nl));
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
            [](const Scenario& a, const Scenario& b) { return a.ID < b.ID; });
}

core::Json stepJSON(const Step& s) {
  core::Json out = core::Json::object();
  out["method"] = s.Method;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) {
      out[key] = v;
    }
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) {
      out[key] = v;
    }
  };
  text("manifest", s.Manifest);
  text("namespace", s.Namespace);
  text("deployment", s.Deployment);
  number("replicas", s.Replicas);
  text("host", s.Host);
  text("command", s.Command);
  text("op", s.Op);
  text("instance", s.Instance);
  text("mig", s.MIG);
  number("size", s.Size);
  text("database", s.Database);
  text("sql", s.SQL);
  number("wait_s", s.WaitS);
  return out;
}

core::Json scenarioJSON(const Scenario& s) {
  core::Json out = core::Json::object();
  out["scenario_id"] = s.ID;
  out["path"] = s.Path;
  out["asset"] = s.Asset;
  out["expected_layer"] = s.ExpectedLayer;
  out["ground_truth_label"] = s.GroundTruthLabel;
  out["ground_truth_action"] = s.GroundTruthAction;
  out["description"] = s.Description;
  out["inject"] = stepJSON(s.Inject);
  out["revert"] = stepJSON(s.Revert);
  out["escalate_after_s"] = s.EscalateAfterS;
  if (s.Notes.is_object() && !s.Notes.empty()) {
    out["notes"] = core::sortKeys(s.Notes);
  }
  return out;
}

}  // namespace scenario
