#include "campaign/run_detail.h"

#include "core/json.h"
#include "core/time.h"

namespace campaign {
namespace {

// Appends v in the indented form as it appears at the given nesting depth: every line after
// the first is shifted by two blanks per level.
void appendValue(std::string& out, const core::Json& v, int depth) {
  std::string text = core::toJSONIndent(v);
  text.pop_back();  // the final line break
  const std::string pad(static_cast<size_t>(2 * depth), ' ');
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.append(text, start, nl + 1 - start);
    out += pad;
    start = nl + 1;
  }
  out.append(text, start, std::string::npos);
}

void appendString(std::string& out, const std::string& s) { out += core::toJSON(core::Json(s)); }

void appendOptString(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    appendString(out, *s);
  } else {
    out += "null";
  }
}

template <class T>
void appendRows(std::string& out, const store::List<T>& list, int depth) {
  if (!list.ok() || list.rows.empty()) {
    out += "null";
    return;
  }
  core::Json rows = core::Json::array();
  for (const T& r : list.rows) {
    rows.push_back(store::toJSON(r));
  }
  appendValue(out, rows, depth);
}

// The event list at depth 1 (a member of the top-level object): the fields of
// store::toJSON(EventRow), in its order.
void appendEvents(std::string& out, const store::List<store::EventRow>& list) {
  if (!list.ok() || list.rows.empty()) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const store::EventRow& e : list.rows) {
    out += first ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
    first = false;
    out += std::to_string(e.ID);
    out += ",\n      \"run_id\": ";
    appendOptString(out, e.RunID);
    out += ",\n      \"scenario_id\": ";
    appendOptString(out, e.ScenarioID);
    out += ",\n      \"ts\": ";
    appendString(out, core::formatTime(e.TS));
    out += ",\n      \"kind\": ";
    appendString(out, e.Kind);
    out += ",\n      \"actor\": ";
    appendString(out, e.Actor);
    out += ",\n      \"payload\": ";
    appendValue(out, e.Payload, 3);
    out += "\n    }";
  }
  out += "\n  ]";
}

}  // namespace

std::string runDetailJSON(const store::RunRow& run,
                          const store::List<store::InjectionRow>& injections,
                          const store::List<store::EventRow>& events,
                          const store::List<store::Verdict>& verdicts) {
  std::string out;
  // Roughly what an event takes in this form, so that the buffer grows rarely.
  out.reserve(1024 + (events.ok() ? events.rows.size() * 400 : 0));
  out += "{\n  \"events\": ";
  appendEvents(out, events);
  out += ",\n  \"injections\": ";
  appendRows(out, injections, 1);
  out += ",\n  \"run\": ";
  appendValue(out, store::toJSON(run), 1);
  out += ",\n  \"verdicts\": ";
  appendRows(out, verdicts, 1);
  out += "\n}\n";
  return out;
}

}  // namespace campaign
