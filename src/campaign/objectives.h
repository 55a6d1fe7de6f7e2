// Objectives: the service-level objectives the judge evaluates, their short-window forms for
// "service restored", and the self-check's probe query. Built in for the demo application, or
// read from an operator's YAML file (OBJECTIVES_FILE) for a service of their own.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "metricsquery/metrics_query.h"
#include "scenario/scenario.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace campaign {

// How a value is compared with an objective's threshold to pass.
enum class Comparison : uint8_t { kAtLeast, kAbove, kBelow, kAtMost };  // >=, >, <, <=

// The placeholder of a restore expression that stands for the look-back window ("30s").
inline constexpr std::string_view kWindowPlaceholder = "$window";

struct Objective {
  std::string name;
  std::string expr;  // instant query
  Comparison pass = Comparison::kBelow;
  double threshold = 0;
  bool no_data_passes = true;  // what an absent or NaN value means
  // The short-window form for the restore measurement, with kWindowPlaceholder where the
  // window goes; empty: the objective takes no part in it.
  std::string restore_expr;
  std::string unit;  // "seconds", "ratio", "count", "0/1" or empty
};

struct Objectives {
  std::vector<Objective> list;  // in evaluation order
  std::string selfcheck_probe;  // the self-check's "mimir" probe query
  // The query whose top series' "instance" label names the busiest legacy machine
  // ("legacy:busy").
  std::string busy_instance_query;
  // Empty for the built-in set; otherwise the file's path, and the SHA-256 of its text in
  // lowercase hex.
  std::string file;
  std::string sha256;

  bool builtin() const { return file.empty(); }
  std::vector<std::string> names() const;
};

// What a run records of the objectives it was judged by, as JSON text:
// {"source": "built-in" or the file's path, "sha256": the file's or null, "names": [...]}.
std::string provenanceJSON(const Objectives& objectives);

// The built-in set: "probe", "p95", "p95_1m" and "errors" with the demo application's
// queries, its probe query for the self-check and its busy-instance query.
const Objectives& defaultObjectives();

// Whether a value (absent: no data) passes the objective. An infinity is a value.
bool passes(const Objective& o, std::optional<double> v);
bool passes(Comparison c, double threshold, double v);

// The objective's restore expression over window, written in whole seconds ("[30s]").
std::string restoreExpr(const Objective& o, std::chrono::seconds window);

// Parses an objectives file's text. Errors are one line naming the file, the objective (by
// name, or by position when it has none) and the field:
//   "objectives.yaml: objective "p99": field pass: want one of >=, >, <, <=, got "=>"".
// kInvalidArgument for every problem with the text.
[[nodiscard]] core::Result<Objectives> parseObjectives(const std::string& text,
                                                       const std::string& file);

// The set in force: the built-in set for an empty path, else the file parsed; a file that
// cannot be read is an error naming it.
[[nodiscard]] core::Result<Objectives> loadObjectives(const std::string& path);

// Whether recovery needs the objective: every objective when needed is empty (a scenario that
// names none), else only those named.
bool needed(std::span<const std::string> needed, const std::string& name);

// Checks the objectives each scenario's recovery names (recovery_objectives) against the set:
// the first name that is not one of its objectives is an error of one line naming the
// scenario, the field, the name and the set's names (kInvalidArgument).
[[nodiscard]] core::Status checkRecoveryObjectives(const Objectives& objectives,
                                                   const scenario::ScenarioMap& scenarios);

// Sends each expression (instant and restore forms, the self-check probe and the
// busy-instance query) once to the query API. An expression the API refuses (a 4xx answer)
// fails, naming the file, objective and field; any other failure (the API is unreachable,
// slow or failing) is logged once and ends the check, since the metrics store may start after
// the harness. Only a file's set is checked.
[[nodiscard]] core::Status checkExpressions(const core::Context& ctx,
                                            const metricsquery::MetricsQuery& metrics,
                                            const Objectives& objectives,
                                            std::chrono::seconds restore_window);

}  // namespace campaign
