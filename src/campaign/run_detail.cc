#include "campaign/run_detail.h"

#include "core/json.h"
#include "core/time.h"

#include <optional>

namespace campaign {
namespace {

// Appends v in the indented form as it appears at the given nesting depth.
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

// One element of the event list at depth 1 (a member of the top-level object): the fields
// of store::toJSON(EventRow), in its order, preceded by the list's opening bracket or the
// comma before it.
void appendEvent(std::string& out, const store::EventRow& e, bool first) {
  out += first ? "[\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
  out += std::to_string(e.id);
  out += ",\n      \"run_id\": ";
  appendOptString(out, e.run_id);
  out += ",\n      \"scenario_id\": ";
  appendOptString(out, e.scenario_id);
  out += ",\n      \"ts\": ";
  appendString(out, core::formatTime(e.ts));
  out += ",\n      \"kind\": ";
  appendString(out, e.kind);
  out += ",\n      \"actor\": ";
  appendString(out, e.actor);
  out += ",\n      \"payload\": ";
  if (!core::appendJSONText(out, e.payload, 2, 3)) {
    out += "null";  // as the writer shows stored text that is not JSON
  }
  out += "\n    }";
}

constexpr std::string_view kHead = "{\n  \"events\": ";

// Everything after the event list.
void appendTail(std::string& out, const store::RunRow& run,
                const store::List<store::InjectionRow>& injections,
                const store::List<store::Verdict>& verdicts) {
  out += ",\n  \"injections\": ";
  appendRows(out, injections, 1);
  out += ",\n  \"run\": ";
  appendValue(out, store::toJSON(run), 1);
  out += ",\n  \"verdicts\": ";
  appendRows(out, verdicts, 1);
  out += "\n}\n";
}

}  // namespace

std::string runDetailJSON(const store::RunRow& run,
                          const store::List<store::InjectionRow>& injections,
                          const store::List<store::EventRow>& events,
                          const store::List<store::Verdict>& verdicts) {
  std::string out;
  // Roughly what an event takes in this form, so that the buffer grows rarely.
  out.reserve(1024 + (events.ok() ? events.rows.size() * 400 : 0));
  out += kHead;
  if (!events.ok() || events.rows.empty()) {
    out += "null";
  } else {
    bool first = true;
    for (const store::EventRow& e : events.rows) {
      appendEvent(out, e, first);
      first = false;
    }
    out += "\n  ]";
  }
  appendTail(out, run, injections, verdicts);
  return out;
}

core::Status writeRunDetail(const store::RunRow& run,
                            const store::List<store::InjectionRow>& injections,
                            const EventSource& events, const store::List<store::Verdict>& verdicts,
                            const ChunkWriter& write, size_t chunk) {
  std::string buf;
  buf.reserve(chunk + 4096);
  buf += kHead;
  const size_t list_start = buf.size();
  bool flushed = false;  // whether a piece holding events went out
  bool first = true;
  std::optional<core::Error> write_err;
  core::Status read = events([&](const store::EventRow& e) -> core::Status {
    appendEvent(buf, e, first);
    first = false;
    if (buf.size() >= chunk) {
      if (auto st = write(buf); !st) {
        write_err = st.error();
        return st;
      }
      flushed = true;
      buf.clear();
    }
    return {};
  });
  if (write_err) {
    return std::unexpected(std::move(*write_err));
  }
  if (!read) {
    if (flushed) {
      return read;
    }
    buf.resize(list_start);  // as a failed list reads: null
    first = true;
  }
  buf += first ? "null" : "\n  ]";
  appendTail(buf, run, injections, verdicts);
  return write(buf);
}

}  // namespace campaign
