/*
 * Supplies the objectives that measurements are judged against, either the built-in set or one
 * read from a YAML file, and decides whether a measured value passes. loadObjectives picks the
 * source by whether a path is given, and parseObjectives turns the file's text into the same
 * structure, stopping at the first fault with an error that names the file and field. Two further
 * checks work on a finished set: one matches the names that scenarios refer to, the other tries
 * the expressions on the query API. That second check lets an unreachable API pass, so success
 * there does not prove that the expressions work.
 */
#include "campaign/objectives.h"

#include "clients/gce_compute.h"
#include "clients/sigv4.h"
#include "core/json.h"
#include "core/log.h"
#include "scenario/yaml_fields.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace campaign {
namespace {

Objectives makeDefaults() {
  Objectives d;
  // Without traffic the latency quantiles and the error ratio yield NaN or no series, so those
  // objectives pass without data; a probe without data fails. The empty restore_expr of p95_1m
  // means that it has no form for a variable window.
  d.list = {
      {.name = "probe",
       .expr = R"(min_over_time(probe_success{job="blackbox",target="alb"}[3m]))",
       .pass = Comparison::kAtLeast,
       .threshold = 1.0,
       .no_data_passes = false,
       .restore_expr = R"(min_over_time(probe_success{job="blackbox",target="alb"}[$window]))",
       .unit = "0/1"},
      {.name = "p95",
       .expr =
           R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[5m]))))",
       .pass = Comparison::kBelow,
       .threshold = 0.5,
       .no_data_passes = true,
       .restore_expr =
           R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[$window]))))",
       .unit = "seconds"},
      {.name = "p95_1m",
       .expr =
           R"(histogram_quantile(0.95, sum by (le) (rate(demo_http_request_duration_seconds_bucket{route=~"orders|price"}[1m]))))",
       .pass = Comparison::kBelow,
       .threshold = 0.5,
       .no_data_passes = true,
       .restore_expr = "",
       .unit = "seconds"},
      {.name = "errors",
       .expr =
           R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[5m])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[5m])))",
       .pass = Comparison::kBelow,
       .threshold = 0.01,
       .no_data_passes = true,
       .restore_expr =
           R"(sum(rate(demo_http_requests_total{route=~"orders|price",status=~"5.."}[$window])) / sum(rate(demo_http_requests_total{route=~"orders|price"}[$window])))",
       .unit = "ratio"},
  };
  d.selfcheck_probe = R"(max(probe_success{job="blackbox",target="alb"}))";
  d.busy_instance_query = clients::kBusyLegacyQuery;
  return d;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, since an empty one matches at every position
  // and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Names become chart and field labels: keep them to a plain alphabet.
bool plainName(const std::string& s) {
  if (s.empty() || s.size() > 64) {
    return false;
  }
  for (char c : s) {
    // Explicit ranges keep the answer independent of the locale, and bytes outside ASCII are
    // refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Builds the parser's error texts in one form, such as: slo.yaml: objective "p95": field pass:
// missing. The std::unexpected it returns converts to whichever result type the caller returns.
class FileErrors {
 public:
  explicit FileErrors(const std::string& file) : file_(file) {}
  std::unexpected<core::Error> top(std::string_view field, std::string_view what) const {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("{}: field {}: {}", file_, field, what));
  }
  std::unexpected<core::Error> at(std::string_view objective, std::string_view field,
                                  std::string_view what) const {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("{}: objective {}: field {}: {}", file_, objective, field, what));
  }

 private:
  // A reference, so the file name must outlive this object; parseObjectives keeps both within one
  // call.
  const std::string& file_;
};

std::optional<Comparison> comparison(const std::string& s) {
  if (s == ">=") {
    return Comparison::kAtLeast;
  }
  if (s == ">") {
    return Comparison::kAbove;
  }
  if (s == "<") {
    return Comparison::kBelow;
  }
  if (s == "<=") {
    return Comparison::kAtMost;
  }
  return std::nullopt;
}

// A scalar's text into out; a mapping or sequence is an error naming the field.
core::Status text(const YAML::Node& n, std::string_view field, std::string& out) {
  return scenario::yaml::readString(n, field, out);
}

}  // namespace

std::vector<std::string> Objectives::names() const {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Objective& o : list) {
    out.push_back(o.name);
  }
  return out;
}

const Objectives& defaultObjectives() {
  // Built on first use, which the language makes safe between threads, and never freed, so the
  // reference stays valid even while other static objects are destroyed at exit.
  static const auto* d = new Objectives(makeDefaults());
  return *d;
}

std::string provenanceJSON(const Objectives& objectives) {
  core::Json j = core::Json::object();
  j["source"] = objectives.builtin() ? std::string("built-in") : objectives.file;
  // The built-in set has no file text to hash, so its sha256 is null rather than an empty string.
  j["sha256"] = objectives.builtin() ? core::Json(nullptr) : core::Json(objectives.sha256);
  j["names"] = objectives.names();
  return core::toJSON(j);
}

// Equality decides between the paired operators: a value of 0.5 against a threshold of 0.5 fails
// kBelow and passes kAtMost.
bool passes(Comparison c, double threshold, double v) {
  switch (c) {
    case Comparison::kAtLeast:
      return v >= threshold;
    case Comparison::kAbove:
      return v > threshold;
    case Comparison::kBelow:
      return v < threshold;
    case Comparison::kAtMost:
      return v <= threshold;
  }
  return false;
}

bool passes(const Objective& o, std::optional<double> v) {
  // NaN counts as no data. Without this test it would reach the comparisons, which are all false
  // for NaN, and fail an objective whose no_data_passes is true.
  if (!v.has_value() || std::isnan(*v)) {
    return o.no_data_passes;
  }
  return passes(o.pass, o.threshold, *v);
}

std::string restoreExpr(const Objective& o, std::chrono::seconds window) {
  // The window is written in whole seconds, so three minutes becomes "180s". An empty restore_expr
  // comes back empty, which callers must take as no query.
  return replaceAll(o.restore_expr, kWindowPlaceholder, fmt::format("{}s", window.count()));
}

core::Result<Objectives> parseObjectives(const std::string& text_in, const std::string& file) {
  const FileErrors err(file);
  YAML::Node root;
  try {
    // Aliases are refused on the raw text, before YAML::Load resolves them and they can no longer
    // be told from plain nodes.
    if (auto st = scenario::yaml::refuseAliases(text_in); !st) {
      return err.top("(file)", st.error().message());
    }
    root = YAML::Load(text_in);
  } catch (const YAML::Exception& e) {
    // The parser counts lines from zero, hence the + 1.
    return err.top("(file)", fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (!root.IsMap()) {
    return err.top("(file)", "want a mapping with the key objectives");
  }
  // Repeated keys have to be refused here, because the loop below would silently let the last one
  // win.
  if (auto st = scenario::yaml::checkUniqueKeys(root); !st) {
    return err.top("(file)", st.error().message());
  }
  Objectives out;
  // Both queries start from the built-in ones, so a file may leave them out. A key that is present
  // must hold a non-empty expression; an empty one does not fall back to the default.
  out.selfcheck_probe = defaultObjectives().selfcheck_probe;
  out.busy_instance_query = defaultObjectives().busy_instance_query;
  out.file = file;
  // The hash covers the text as given, so even an edited comment in the file changes it.
  out.sha256 = clients::sha256Hex(text_in);
  YAML::Node list;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // A key that is itself a mapping or sequence has no text; it becomes "?" and ends in the
    // unknown key error.
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string("?");
    if (key == "objectives") {
      list = it->second;
    } else if (key == "selfcheck_probe") {
      if (auto st = text(it->second, key, out.selfcheck_probe); !st) {
        return err.top(key, st.error().message());
      }
      if (out.selfcheck_probe.empty()) {
        return err.top(key, "empty expression");
      }
    } else if (key == "busy_instance_query") {
      if (auto st = text(it->second, key, out.busy_instance_query); !st) {
        return err.top(key, st.error().message());
      }
      if (out.busy_instance_query.empty()) {
        return err.top(key, "empty expression");
      }
    } else {
      return err.top(key, "unknown key");
    }
  }
  // When the key is absent, list is still a null node, and the sequence test refuses it.
  if (!list.IsDefined() || !list.IsSequence() || list.size() == 0) {
    return err.top("objectives", "want a non-empty list of objectives");
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const YAML::Node node = list[i];
    // Until the name is known, errors give the position counted from one, so the first entry is
    // "#1".
    std::string label = fmt::format("#{}", i + 1);
    if (!node.IsMap()) {
      return err.at(label, "(objective)", "want a mapping");
    }
    if (auto st = scenario::yaml::checkUniqueKeys(node); !st) {
      return err.at(label, "(objective)", st.error().message());
    }
    // The name first, so that every later error names the objective.
    Objective o;
    if (const YAML::Node n = node["name"]; n.IsDefined()) {
      if (auto st = text(n, "name", o.name); !st) {
        return err.at(label, "name", st.error().message());
      }
    }
    if (o.name.empty()) {
      return err.at(label, "name", "missing");
    }
    if (!plainName(o.name)) {
      return err.at(
          label, "name",
          "want 1 to 64 letters, digits, '_', '-' or '.', got " + fmt::format("{:?}", o.name));
    }
    label = fmt::format("{:?}", o.name);
    // Names must be unique because scenarios refer to objectives by name; insert reports false for
    // a name already seen.
    if (!seen.insert(o.name).second) {
      return err.at(label, "name", "used twice");
    }
    // These flags are needed because a threshold of 0 or a no_data of fail is a legitimate value
    // and cannot double as a sign that the key was missing. For expr, emptiness serves as that
    // sign.
    bool have_pass = false;
    bool have_threshold = false;
    bool have_no_data = false;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string("?");
      const YAML::Node v = it->second;
      std::string s;
      if (key == "name") {
        continue;
      }
      // The keys with text values are read together here. threshold stays out because its YAML
      // type is examined first, and unknown keys fall through to the error at the end of the
      // chain.
      if (key == "expr" || key == "restore_expr" || key == "unit" || key == "pass" ||
          key == "no_data") {
        if (auto st = text(v, key, s); !st) {
          return err.at(label, key, st.error().message());
        }
      }
      if (key == "expr") {
        o.expr = s;
      } else if (key == "restore_expr") {
        // Without the placeholder the requested window would have no effect on the query. An empty
        // text is refused here as well, so an objective without a restore query must leave the key
        // out.
        if (s.find(kWindowPlaceholder) == std::string::npos) {
          return err.at(label, key,
                        fmt::format("no {} placeholder for the window", kWindowPlaceholder));
        }
        o.restore_expr = s;
      } else if (key == "unit") {
        // The unit is optional: when the key is absent, the default of Objective stays.
        if (s != "seconds" && s != "ratio" && s != "count" && s != "0/1") {
          return err.at(label, key, fmt::format("want seconds, ratio, count or 0/1, got {:?}", s));
        }
        o.unit = s;
      } else if (key == "pass") {
        auto c = comparison(s);
        if (!c) {
          return err.at(label, key, fmt::format("want one of >=, >, <, <=, got {:?}", s));
        }
        o.pass = *c;
        have_pass = true;
      } else if (key == "no_data") {
        if (s != "pass" && s != "fail") {
          return err.at(label, key, fmt::format("want pass or fail, got {:?}", s));
        }
        o.no_data_passes = s == "pass";
        have_no_data = true;
      } else if (key == "threshold") {
        // The tag is tested before the conversion because as<double> throws on text that is not a
        // number, and this loop runs outside the try block above.
        const std::string tag = scenario::yaml::resolvedTag(v);
        if (tag != "!!int" && tag != "!!float") {
          return err.at(label, key, "want a number");
        }
        o.threshold = v.as<double>();
        // YAML also writes infinity and NaN as floats. Any comparison with NaN is false, and an
        // infinite threshold would give the same verdict for every finite value.
        if (!std::isfinite(o.threshold)) {
          return err.at(label, key, "want a finite number");
        }
        have_threshold = true;
      } else {
        return err.at(label, key, "unknown key");
      }
    }
    // Required keys are checked after the loop, since they may appear in any order.
    if (o.expr.empty()) {
      return err.at(label, "expr", "missing");
    }
    if (!have_pass) {
      return err.at(label, "pass", "missing");
    }
    if (!have_threshold) {
      return err.at(label, "threshold", "missing");
    }
    if (!have_no_data) {
      return err.at(label, "no_data", "missing");
    }
    out.list.push_back(std::move(o));
  }
  return out;
}

core::Result<Objectives> loadObjectives(const std::string& path) {
  if (path.empty()) {
    return defaultObjectives();
  }
  // Binary mode prevents line ending translation, so the hash taken later is that of the file's
  // own bytes. An empty file is read as empty text, which parseObjectives refuses because it is
  // not a mapping.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("{}: cannot read the objectives file", path));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return parseObjectives(buf.str(), path);
}

bool needed(std::span<const std::string> needed, const std::string& name) {
  // An empty list selects every objective. Inside this function the name needed means the
  // parameter, which hides the function.
  return needed.empty() || std::ranges::find(needed, name) != needed.end();
}

core::Status checkRecoveryObjectives(const Objectives& objectives,
                                     const scenario::ScenarioMap& scenarios) {
  const std::vector<std::string> names = objectives.names();
  for (const auto& [id, sc] : scenarios) {
    // A scenario that lists no names passes, which fits needed(), where an empty list stands for
    // all objectives. The first unknown name ends the check, and the error lists the names that do
    // exist.
    for (const std::string& name : sc.recovery_objectives) {
      if (std::ranges::find(names, name) == names.end()) {
        return core::fail(
            core::ErrorKind::kInvalidArgument,
            fmt::format("scenario {:?}: field recovery_objectives: no objective {:?} in {} ({})",
                        id, name, objectives.builtin() ? "the built-in set" : objectives.file,
                        fmt::join(names, ", ")));
      }
    }
  }
  return {};
}

core::Status checkExpressions(const core::Context& ctx, const metricsquery::MetricsQuery& metrics,
                              const Objectives& objectives, std::chrono::seconds restore_window) {
  // The built-in expressions are not tried, so a run without an objectives file sends no queries
  // here.
  if (objectives.builtin()) {
    return {};
  }
  struct Query {
    std::string objective;
    std::string field;
    std::string expr;
  };
  std::vector<Query> queries;
  for (const Objective& o : objectives.list) {
    queries.push_back({fmt::format("{:?}", o.name), "expr", o.expr});
    if (!o.restore_expr.empty()) {
      // The restore form is tried with the real window filled in, because the placeholder itself
      // is not valid query syntax.
      queries.push_back(
          {fmt::format("{:?}", o.name), "restore_expr", restoreExpr(o, restore_window)});
    }
  }
  for (const Query& q : queries) {
    auto v = metrics.mimirScalar(ctx, q.expr);
    // Whether the query was accepted is all that counts; the value it returned is ignored.
    if (v) {
      continue;
    }
    // The query API answers a malformed or unevaluable expression with 400 or 422.
    const std::string& msg = v.error().message();
    // This depends on the wording of mimirScalar's errors, where the prefix is followed by the
    // rest of the status, as in "mimir 422". If that wording changes, a refused expression would
    // be taken for an outage and let through.
    if (msg.starts_with("mimir 4")) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("{}: objective {}: field {}: refused by the query API: {}",
                                    objectives.file, q.objective, q.field, msg));
    }
    // The metrics store may start after the harness: one line, and no further waits on it.
    core::logf("objectives: {}: expressions not checked, the query API failed: {}", objectives.file,
               msg);
    return {};
  }
  // The pairs hold references into objectives, so no expression is copied. This loop is reached
  // once the queries above have all been answered; a failure other than a refusal is passed over
  // here without a log line.
  for (const auto& [field, expr] :
       {std::pair<const char*, const std::string&>{"selfcheck_probe", objectives.selfcheck_probe},
        {"busy_instance_query", objectives.busy_instance_query}}) {
    if (auto v = metrics.mimirScalar(ctx, expr); !v && v.error().message().starts_with("mimir 4")) {
      return core::fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("{}: field {}: refused by the query API: {}", objectives.file,
                                    field, v.error().message()));
    }
  }
  return {};
}

}  // namespace campaign
