// Loading scenario files: listing the directory, decoding each file, and the checks that
// keep the catalogue consistent.
#include "core/env.h"
#include "core/text.h"
#include "scenario/scenario.h"
#include "scenario/yaml_fields.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace scenario {
namespace {

using core::Status;

// Reads one YAML value into its place in the record. The text argument is the qualified field
// name, used in errors.
template <class Record>
using FieldDecoder = std::function<Status(const YAML::Node&, std::string_view, Record&)>;

// One row of a decoding table: a key as written in the file and the function that stores its
// value.
template <class Record>
struct FieldDef {
  std::string_view key;
  FieldDecoder<Record> decode;
};

// A NUL byte (written "\0" in a quoted scalar) is refused: the texts reach the database,
// commands and statements, where it would cut them short or be refused far from the file.
template <class Record>
FieldDef<Record> stringField(std::string_view key, std::string Record::* member) {
  // The member pointer is captured by value, so the decoder stays valid after this function
  // returns and works on whichever record it is given.
  return {key, [member](const YAML::Node& n, std::string_view name, Record& r) -> Status {
            RETURN_IF_ERROR(yaml::readString(n, name, r.*member));
            // Checked after the read, so the member already holds the refused text; the error
            // makes parseScenario drop the whole record.
            if ((r.*member).find('\0') != std::string::npos) {
              return core::fail(core::ErrorKind::kInvalidArgument,
                                fmt::format("yaml: line {}: field {}: NUL byte in the text",
                                            yaml::lineOf(n), name));
            }
            return {};
          }};
}

template <class Record>
FieldDef<Record> int64Field(std::string_view key, int64_t Record::* member) {
  return {key, [member](const YAML::Node& n, std::string_view name, Record& r) {
            return yaml::readInt64(n, name, r.*member);
          }};
}

// Decodes the known keys of a mapping into a record; other keys are ignored. `prefix`
// qualifies field names in error texts ("inject.replicas").
template <class Record>
Status decodeRecord(const YAML::Node& map, std::string_view prefix,
                    const std::vector<FieldDef<Record>>& fields, Record& out) {
  // Must come before the loop: a repeated key would otherwise be decoded twice, and the later
  // value would silently replace the earlier one.
  RETURN_IF_ERROR(yaml::checkUniqueKeys(map));
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) {
      continue;
    }
    const std::string& key = it->first.Scalar();
    auto def = std::find_if(fields.begin(), fields.end(),
                            [&](const FieldDef<Record>& f) { return f.key == key; });
    if (def == fields.end()) {
      continue;
    }
    std::string name = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
    // The first failing field ends the decoding; fields read before it stay set in out.
    RETURN_IF_ERROR(def->decode(it->second, name, out));
  }
  return {};
}

const std::vector<FieldDef<Step>>& stepFields() {
  // Built on the first call and never freed, so the reference stays valid until the process ends,
  // even while static objects are destroyed.
  static const auto* fields = new std::vector<FieldDef<Step>>{
      stringField("method", &Step::method),
      stringField("manifest", &Step::manifest),
      stringField("namespace", &Step::k8s_namespace),
      stringField("deployment", &Step::deployment),
      {"replicas", [](const YAML::Node& n, std::string_view name,
                      Step& s) { return yaml::readInt32(n, name, s.replicas); }},
      stringField("host", &Step::host),
      stringField("command", &Step::command),
      stringField("op", &Step::op),
      stringField("instance", &Step::instance),
      stringField("mig", &Step::mig),
      int64Field("size", &Step::size),
      stringField("database", &Step::database),
      stringField("sql", &Step::sql),
      int64Field("wait_s", &Step::wait_s),
  };
  return *fields;
}

Status decodeStep(const YAML::Node& n, std::string_view name, Step& out) {
  // An empty "inject:" leaves the step at its defaults; loadScenarios later turns its empty method
  // into "none".
  if (n.IsNull()) {
    return {};
  }
  if (!n.IsMap()) {
    return std::unexpected(yaml::typeError(n, name, "step"));
  }
  return decodeRecord(n, name, stepFields(), out);
}

// A non-empty list of distinct objective names; whether the objectives exist is checked
// once they are loaded too.
Status decodeObjectiveNames(const YAML::Node& n, std::string_view name, Scenario& s) {
  const auto fail = [&](std::string_view what) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("yaml: line {}: field {}: {}", yaml::lineOf(n), name, what));
  };
  // A null value is refused here too, unlike the other fields, where null keeps the default: a
  // bare "recovery_objectives:" is an error.
  if (!n.IsSequence() || n.size() == 0) {
    return fail("want a non-empty list of objective names");
  }
  std::vector<std::string> names;
  for (const YAML::Node& item : n) {
    std::string v;
    RETURN_IF_ERROR(yaml::readString(item, name, v));
    // A null item ends here as well, because readString leaves v empty for it.
    if (v.empty()) {
      return fail("empty objective name");
    }
    if (std::ranges::find(names, v) != names.end()) {
      return fail(fmt::format("objective {} named twice", core::quote(v)));
    }
    names.push_back(std::move(v));
  }
  // Stored only once the whole list has passed, so a refused list leaves the scenario's names as
  // they were.
  s.recovery_objectives = std::move(names);
  return {};
}

const std::vector<FieldDef<Scenario>>& scenarioFields() {
  static const auto* fields = new std::vector<FieldDef<Scenario>>{
      stringField("id", &Scenario::id),
      stringField("path", &Scenario::path),
      stringField("asset", &Scenario::asset),
      int64Field("expected_layer", &Scenario::expected_layer),
      stringField("ground_truth_label", &Scenario::ground_truth_label),
      stringField("ground_truth_action", &Scenario::ground_truth_action),
      stringField("description", &Scenario::description),
      {"inject", [](const YAML::Node& n, std::string_view name,
                    Scenario& s) { return decodeStep(n, name, s.inject); }},
      {"revert", [](const YAML::Node& n, std::string_view name,
                    Scenario& s) { return decodeStep(n, name, s.revert); }},
      int64Field("escalate_after_s", &Scenario::escalate_after_s),
      {"notes", [](const YAML::Node& n, std::string_view name,
                   Scenario& s) { return yaml::readMapping(n, name, s.notes); }},
      {"recovery_objectives", decodeObjectiveNames},
  };
  return *fields;
}

// The names of the "*.yaml" entries of dir, sorted; none when dir cannot be listed.
std::vector<std::string> yamlFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads report through ec instead of throwing. An empty dir means the current
  // directory.
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".yaml")) {
      names.push_back(std::move(name));
    }
  }
  // Directory order is unspecified. Sorting makes it predictable which file is read first, and so
  // which of several errors is reported and which file of a duplicate id is blamed.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

core::Result<Scenario> parseScenario(std::string_view text) {
  // yaml-cpp reports malformed text by throwing; the catch below turns that into an ordinary
  // error, so callers need not handle YAML exceptions.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Scenario sc;
    // Empty text gives a default Scenario, not an error; loadScenarios then refuses it for its
    // missing id.
    if (root.IsNull()) {
      return sc;
    }
    if (!root.IsMap()) {
      return std::unexpected(yaml::typeError(root, "", "scenario"));
    }
    RETURN_IF_ERROR(decodeRecord(root, "", scenarioFields(), sc));
    return sc;
  } catch (const YAML::Exception& e) {
    int line = e.mark.line < 0 ? 1 : e.mark.line + 1;
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("yaml: line {}: {}", line, e.msg));
  }
}

core::Result<ScenarioMap> loadScenarios(const std::string& dir) {
  std::vector<std::string> names = yamlFiles(dir);
  if (names.empty()) {
    return core::fail(core::ErrorKind::kNotFound, "no scenario files in " + dir);
  }
  ScenarioMap out;
  for (const std::string& name : names) {
    std::string path = (std::filesystem::path(dir) / name).lexically_normal().string();
    ASSIGN_OR_RETURN(std::string text, core::readFile(path));
    auto parsed = parseScenario(text);
    if (!parsed) {
      return std::unexpected(core::Error::wrap(path, std::move(parsed).error()));
    }
    Scenario sc = std::move(*parsed);
    if (sc.id.empty()) {
      return core::fail(core::ErrorKind::kInvalidArgument, path + ": missing id");
    }
    // The catalogue is keyed by id, and emplace would quietly drop a second scenario with the same
    // key.
    if (out.contains(sc.id)) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("{}: duplicate id {}", path, sc.id));
    }
    // Done after parsing, so a method left out, empty or null becomes "none" in the catalogue,
    // while parseScenario alone returns it empty.
    if (sc.inject.method.empty()) {
      sc.inject.method = "none";
    }
    if (sc.revert.method.empty()) {
      sc.revert.method = "none";
    }
    // Copied first, because the key needs its own string while sc, with its id, is moved into the
    // map.
    std::string id = sc.id;
    out.emplace(std::move(id), std::move(sc));
  }
  return out;
}

}  // namespace scenario
