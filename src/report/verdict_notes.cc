/*
 * Turns a verdict's raw notes into one line of parts joined by "; ". Notes that start with
 * last_slo= are split at their last closing brace into a JSON record and trailing text; notes that
 * cannot be split or decoded that way come back unchanged. The record supplies, in order, the
 * check's time, the failed objectives and the non-empty lists, and the trailing text goes last. No
 * state is kept between calls.
 */
#include "report/verdict_notes.h"

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "report/page.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

namespace report {
namespace {

// One objective's verdict on the last check: its name and value when it failed.
struct ObjectiveCheck {
  // Key of the boolean in the judge's record; a missing one counts as failed.
  const char* ok;
  // Key of the last value, read only when the check failed.
  const char* value;
  const char* name;
  const char* unit;
};

// The time of the last check; none when it is missing or not a time.
std::optional<core::Time> checkTime(const core::Json& j) {
  auto it = j.find("at");
  if (it == j.end() || !it->is_string()) {
    return std::nullopt;
  }
  auto t = core::parseTime(it->get<std::string>());
  return t ? std::optional<core::Time>(*t) : std::nullopt;
}

}  // namespace

std::string readableNotes(std::string_view notes, std::optional<core::Time> day) {
  constexpr std::string_view kPrefix = "last_slo=";
  if (!notes.starts_with(kPrefix)) {
    return std::string(notes);
  }
  // The last brace is taken because the record can hold nested objects, such as those in
  // "objectives", whose own braces come earlier.
  size_t end = notes.rfind('}');
  if (end == std::string_view::npos) {
    return std::string(notes);
  }
  // The length counts the closing brace: in last_slo={} the prefix is 9 long and the brace is at
  // 10, so 10 + 1 - 9 = 2 characters are decoded.
  auto doc = core::decodeFirstValue(notes.substr(kPrefix.size(), end + 1 - kPrefix.size()));
  if (!doc || !doc->is_object()) {
    return std::string(notes);
  }
  const core::Json& j = *doc;
  std::string rest(core::trimSpace(notes.substr(end + 1)));
  auto flag = [&](const char* key) { return j.is_object() && j.value(key, false); };
  std::vector<std::string> parts;
  auto at = checkTime(j);
  // A time at or before the epoch counts as unset. The objectives and lists are then left out, but
  // the trailing text is still added.
  if (!at || std::chrono::duration<double>(at->time_since_epoch()).count() <= 0) {
    parts.emplace_back("no check was made");
  } else {
    static constexpr ObjectiveCheck kChecks[] = {
        {"probe_ok", "probe_min_3m", "probe", ""},
        {"latency_ok", "p95_s", "p95", " s"},
        {"latency_1m_ok", "p95_1m_s", "p95 (1 min)", " s"},
        {"errors_ok", "error_ratio", "error ratio", ""},
    };
    std::vector<std::string> failed;
    auto add_failed = [&](const std::string& name, const core::Json& obj, const char* key,
                          const char* unit) {
      auto it = obj.find(key);
      if (it != obj.end() && it->is_number()) {
        // Three significant digits: a p95_s of 0.51234 reads "p95 0.512 s".
        failed.push_back(fmt::format("{} {:.3g}{}", name, it->get<double>(), unit));
      } else if (it != obj.end() && it->is_string()) {
        failed.push_back(fmt::format("{} {}", name, it->get<std::string>()));
      } else {
        failed.push_back(fmt::format("{} (no value)", name));
      }
    };
    // The presence of the array decides, not its content: an empty one leaves failed empty and the
    // line says all objectives met.
    if (auto list = j.find("objectives"); list != j.end() && list->is_array()) {
      // Objectives from a file: {"name", "value", "pass"} each, in place of the built-in
      // fields.
      for (const core::Json& o : *list) {
        if (o.is_object() && !o.value("pass", false)) {
          add_failed(o.value("name", std::string("?")), o, "value", "");
        }
      }
    } else {
      for (const ObjectiveCheck& c : kChecks) {
        if (!flag(c.ok)) {
          add_failed(c.name, j, c.value, c.unit);
        }
      }
    }
    std::string head = flag("recovered") ? "recovered" : "not recovered";
    head += " at " + (day ? shortTime(*at, *day) + " UTC" : dateTime(*at));
    parts.push_back(head);
    if (failed.empty()) {
      parts.emplace_back("all objectives met");
    } else {
      std::string text = "failed: ";
      for (size_t i = 0; i < failed.size(); ++i) {
        text += (i > 0 ? ", " : "") + failed[i];
      }
      parts.push_back(text);
    }
    auto list = [&](const char* key, const char* label) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_array() || it->empty()) {
        return;
      }
      std::string text = label;
      bool first = true;
      for (const core::Json& item : *it) {
        text += first ? " " : ", ";
        first = false;
        // Strings appear without quotes, other values as their JSON text.
        text += item.is_string() ? item.get<std::string>() : item.dump();
      }
      parts.push_back(text);
    };
    list("alerts_firing", "alerts firing:");
    list("missing_data", "no data:");
    list("query_errors", "query errors:");
    list("recovery_needs", "recovery needs only:");
  }
  if (!rest.empty()) {
    parts.push_back(rest);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += (i > 0 ? "; " : "") + parts[i];
  }
  return out;
}

}  // namespace report
