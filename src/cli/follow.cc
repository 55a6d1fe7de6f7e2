/*
 * Polls one run through the service's API and prints whatever is new until the run's status is no
 * longer "running". follow drives the loop: each read of the record gives the events not yet
 * printed, a read of the run list adds the active run's judge snapshot, and the formatting
 * functions turn both into lines. The JSON is read mostly through get, str and timeOf, which turn
 * absent or wrongly typed fields into null, an empty string or no time, so an incomplete record
 * still prints. Outcome and verdict table are worked out from the record alone, without the
 * snapshot.
 */
#include "cli/follow.h"

#include "campaign/slo_judge.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace cli {
namespace {

// The widest a line of the client gets (a table row, a clipped summary, the status line).
constexpr size_t kWidth = 100;
// The widest an event line gets: its summary is cut to fit.
constexpr size_t kEventWidth = 120;

// get(j, key), or null when j is not an object or has no such key (a const operator[] must not be
// asked for a missing key).
const core::Json& get(const core::Json& j, const char* key) {
  // Static because a reference to it is returned: it outlives the call, which also lets calls to
  // get be nested without checking each level.
  static const core::Json kNull;
  if (!j.is_object()) {
    return kNull;
  }
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// A value that is not a string gives the same empty string as a missing key, so callers test only
// for emptiness.
std::string str(const core::Json& j, const char* key) {
  if (j.is_object() && j.contains(key) && get(j, key).is_string()) {
    return get(j, key).get<std::string>();
  }
  return "";
}

std::optional<core::Time> timeOf(const core::Json& j, const char* key) {
  std::string text = str(j, key);
  // The zero time means that no time was set; passing it on would make elapsed times count from
  // it.
  if (text.empty() || text == core::kZeroTimeText) {
    return std::nullopt;
  }
  auto t = core::parseTime(text);
  return t ? std::optional<core::Time>(*t) : std::nullopt;
}

// Seconds with one decimal, as "12.3" or "12" when whole.
std::string secs(double s) {
  // Rounding comes before the test for a whole number: 11.96 becomes 12.0 and prints as "12",
  // where testing the raw value would print "12.0". 12.34 prints as "12.3".
  const double r = std::round(s * 10) / 10;
  return r == std::floor(r) ? fmt::format("{:.0f}", r) : fmt::format("{:.1f}", r);
}

// A line of text on one screen line: line breaks and tabs as blanks, cut with "…".
std::string clip(std::string s, size_t n) {
  // Done before the length check so that short texts become one line too. One byte replaces one
  // byte, so the size stays the same.
  std::ranges::replace_if(s, [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  if (s.size() <= n) {
    return s;
  }
  // Not inside a UTF-8 sequence.
  size_t cut = n - 1;
  // n counts bytes and must be at least 1. s[cut] is the first byte dropped; while it is a
  // continuation byte the cut moves back to the start of its character. With n = 5, "abcéfg"
  // starts at cut 4, the second byte of "é", moves to 3 and gives "abc…". The ellipsis takes one
  // column but three bytes, so the result can be n + 2 bytes long.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return s.substr(0, cut) + "…";
}

// Widths are counted in bytes. A longer text comes back whole, so a column that must not grow has
// to go through clip first.
std::string pad(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

// A payload's fields as the one-line summary of its event.
std::string summary(const core::Json& p) {
  if (!p.is_object()) {
    return "";
  }
  std::vector<std::string> parts;
  // Adds one part per field that says something: missing, null and empty values are left out,
  // strings go in without quotes, and other types as their JSON text.
  auto field = [&](const char* key, const std::string& prefix) {
    if (!p.contains(key) || get(p, key).is_null()) {
      return;
    }
    std::string v =
        get(p, key).is_string() ? get(p, key).get<std::string>() : core::toJSON(get(p, key));
    if (!v.empty()) {
      parts.push_back(prefix + v);
    }
  };
  // The order of these calls is the order in the line: phase "inject", action_id "a1" and rejected
  // true give "phase inject, action a1, rejected".
  field("phase", "phase ");
  field("alertname", "");
  field("status", "");
  field("root_cause_label", "cause ");
  field("action_id", "action ");
  field("signature", "signature ");
  if (p.contains("recorded_only") && p["recorded_only"] == true) {
    parts.emplace_back("recorded only");
  }
  if (p.contains("rejected") && p["rejected"] == true) {
    parts.emplace_back("rejected");
  }
  field("reason", "reason: ");
  field("error", "error: ");
  std::string oks;
  for (const auto& [key, value] : p.items()) {
    // Keys ending in "_ok" are gathered into one part with the suffix cut off: "db_ok" true gives
    // "db ok". Anything other than true, null included, reads "NOT ok".
    if (key.ends_with("_ok")) {
      oks += (oks.empty() ? "" : " ") + key.substr(0, key.size() - 3) +
             (value == true ? " ok" : " NOT ok");
    }
  }
  if (!oks.empty()) {
    parts.push_back(oks);
  }
  // The note's own text is used only when no field above gave a part.
  if (parts.empty()) {
    return str(p, "note");
  }
  std::string out;
  for (const std::string& s : parts) {
    out += (out.empty() ? "" : ", ") + s;
  }
  return out;
}

// The injection each event of the run's record counts from, by event id: in list order, a
// scenario's inject note (with its injection time) starts its observation, and its baseline
// note ends the previous one (a scenario may run more than once). Absent before the first.
std::map<int64_t, std::optional<core::Time>> injectionOfEvents(const core::Json& detail) {
  std::map<int64_t, std::optional<core::Time>> out;
  // Latest injection per scenario during the walk, kept apart so that one scenario's notes do not
  // move another's times.
  std::map<std::string, std::optional<core::Time>> current;
  const core::Json& events = get(detail, "events");
  if (!events.is_array()) {
    return out;
  }
  for (const core::Json& e : events) {
    const std::string sc = str(e, "scenario_id");
    const core::Json& p = get(e, "payload");
    if (str(e, "kind") == "note" && str(e, "actor") == "runner") {
      // The notes are applied before the event itself is recorded below, so a baseline note
      // already has no injection and an inject note counts from its own time.
      if (str(p, "phase") == "baseline") {
        current[sc].reset();
      } else if (str(p, "phase") == "inject" && timeOf(p, "t_inject")) {
        current[sc] = timeOf(p, "t_inject");
      }
    }
    const core::Json& id = get(e, "id");
    // An id that is not a number becomes 0, as in follow, which looks the event up by the same
    // key. For a scenario without notes so far, current[sc] creates an empty entry, meaning no
    // injection.
    out[id.is_number() ? id.get<int64_t>() : 0] = current[sc];
  }
  return out;
}

// A missing field arrives here as null and shows as "-". Scores are rounded to one decimal just
// like seconds: 0.75 prints as "0.8".
std::string figure(const core::Json& v) {
  if (v.is_null()) {
    return "-";
  }
  if (v.is_number()) {
    return secs(v.get<double>());
  }
  return v.is_string() ? v.get<std::string>() : core::toJSON(v);
}

// The status line's text: phase, scenario k of n, time in phase, time left, objectives.
struct Progress {
  std::string scenario;
  // Counts baseline notes, so a scenario that runs twice is counted twice.
  int scenario_no = 0;
  std::string phase;
  // Time of the note that set the phase, not the injection time.
  std::optional<core::Time> phase_since;
  std::optional<double> baseline_s;
};

// Replays the runner's notes in list order, so the last one decides the phase. Without such a note
// the phase stays empty, which statusLine shows as "starting".
Progress progressOf(const core::Json& detail) {
  Progress pr;
  if (!detail.contains("events") || !get(detail, "events").is_array()) {
    return pr;
  }
  for (const core::Json& e : get(detail, "events")) {
    const core::Json& p = e.contains("payload") ? get(e, "payload") : core::Json();
    if (str(e, "kind") != "note" || str(e, "actor") != "runner" || str(p, "phase").empty()) {
      continue;
    }
    std::string phase = str(p, "phase");
    // Only a baseline note opens a scenario; later phases keep its number, name and baseline
    // length.
    if (phase == "baseline") {
      pr.scenario_no++;
      pr.scenario = str(e, "scenario_id");
      pr.baseline_s = p.contains("seconds") && p["seconds"].is_number()
                          ? std::optional<double>(p["seconds"].get<double>())
                          : std::nullopt;
    }
    // An inject note that carries t_inject tells that the injection has happened, so the time
    // after it counts as observation. Without t_inject the phase stays "inject".
    if (phase == "inject" && p.contains("t_inject")) {
      phase = "observe";
    }
    pr.phase = phase;
    pr.phase_since = timeOf(e, "ts");
  }
  return pr;
}

// How many of the four objectives the judge's check holds.
// Objectives judged from a file carry an "objectives" list instead of the fixed fields.
const core::Json* fileObjectives(const core::Json& last) {
  // The pointer goes into last itself, so it is valid only as long as last lives unchanged. Null
  // tells callers to use the four fixed fields.
  if (last.is_object() && last.contains("objectives") && get(last, "objectives").is_array()) {
    return &get(last, "objectives");
  }
  return nullptr;
}

// Only a literal true counts; a missing flag or another type does not hold. A list with pass
// values true, false and none gives 1.
int holding(const core::Json& last) {
  int n = 0;
  if (const core::Json* list = fileObjectives(last)) {
    for (const core::Json& o : *list) {
      n += o.is_object() && o.contains("pass") && get(o, "pass") == true ? 1 : 0;
    }
    return n;
  }
  for (const char* k : {"probe_ok", "latency_ok", "latency_1m_ok", "errors_ok"}) {
    n += last.contains(k) && get(last, k) == true ? 1 : 0;
  }
  return n;
}

// snapshot may be null, as when the run is not the active one; the scenario total, the
// observation's time left and the objectives are then left out. 42 s into an observation that ends
// 258 s from now, the line has "42s in phase" and "at most 258s left".
std::string statusLine(const core::Json& detail, const core::Json& snapshot, core::Time now) {
  const Progress pr = progressOf(detail);
  if (pr.phase.empty()) {
    return "starting";
  }
  std::string line = "[" + pr.phase + "] scenario " + std::to_string(pr.scenario_no);
  if (snapshot.contains("ScenarioIDs") && get(snapshot, "ScenarioIDs").is_array()) {
    line += " of " + std::to_string(get(snapshot, "ScenarioIDs").size());
  }
  line += " " + pr.scenario;
  if (pr.phase_since) {
    const double in_phase = core::seconds(now - *pr.phase_since);
    // The phase start comes from the record and now from this machine's clock, so the difference
    // can be slightly negative; it is shown as 0.
    line += fmt::format(" · {}s in phase", secs(std::max(0.0, in_phase)));
    std::optional<double> left;
    if (pr.phase == "baseline" && pr.baseline_s) {
      // With a 60 s baseline, 45 s in phase leaves 15; after 75 s the value is -15 and prints as
      // 0.
      left = *pr.baseline_s - in_phase;
    }
    const core::Json& judge = snapshot.contains("Judge") ? get(snapshot, "Judge") : core::Json();
    if (pr.phase == "observe" && judge.is_object()) {
      if (auto until = timeOf(judge, "ObserveUntil")) {
        left = core::seconds(*until - now);
      }
    }
    if (left) {
      line += fmt::format(" · at most {}s left", secs(std::max(0.0, *left)));
    }
    if (pr.phase == "observe" && judge.is_object() && get(judge, "Last").is_object()) {
      const core::Json* list = fileObjectives(get(judge, "Last"));
      line += fmt::format(" · {} of {} objectives hold", holding(get(judge, "Last")),
                          list != nullptr ? list->size() : 4);
    }
  }
  // Kept short enough for one screen row: follow's erase sequence clears only the row the cursor
  // is on, so a wrapped line would leave its upper part behind.
  return clip(line, kWidth - 1);
}

}  // namespace

// The order of the checks decides the result: an aborted run comes first, then missing verdicts,
// then an abort noted in any verdict, and only then recovery. kRecovered needs at least one
// verdict and recovered true in each.
RunOutcome outcomeOf(const core::Json& detail) {
  const core::Json& run = detail.contains("run") ? get(detail, "run") : core::Json();
  if (str(run, "status") == "aborted") {
    return RunOutcome::kAborted;
  }
  const core::Json& verdicts = detail.contains("verdicts") ? get(detail, "verdicts") : core::Json();
  if (!verdicts.is_array() || verdicts.empty()) {
    return RunOutcome::kNotRecovered;
  }
  for (const core::Json& v : verdicts) {
    // This needs a loop of its own before the recovery check; in a joint loop an earlier
    // unrecovered scenario would hide a later aborted one. verdictTable uses the same ending to
    // mark its rows, so the two must change together.
    if (str(v, "notes").ends_with(" aborted;")) {
      return RunOutcome::kAborted;
    }
  }
  for (const core::Json& v : verdicts) {
    if (!(v.contains("recovered") && get(v, "recovered") == true)) {
      return RunOutcome::kNotRecovered;
    }
  }
  return RunOutcome::kRecovered;
}

std::string eventLine(const core::Json& event, std::optional<core::Time> run_start,
                      std::optional<core::Time> t_inject) {
  const std::string sc = str(event, "scenario_id");
  std::string when = "-";
  if (auto ts = timeOf(event, "ts")) {
    if (t_inject) {
      // An event stamped just before the injection shows as "T+0s" rather than with a negative
      // time.
      when = "T+" + secs(std::max(0.0, core::seconds(*ts - *t_inject))) + "s";
    } else if (run_start) {
      when = "run+" + secs(core::seconds(*ts - *run_start)) + "s";
    }
  }
  std::string line =
      fmt::format("{} {} {} {} ", pad(when, 9), pad(clip(sc.empty() ? "-" : sc, 26), 26),
                  pad(str(event, "kind"), 10), pad(clip(str(event, "actor"), 11), 11));
  // The columns before the summary normally take 60 bytes (9, 26, 10 and 11, each followed by a
  // blank), which leaves 60 of the 120. The kind is padded but not clipped, so a longer one takes
  // its room from the summary.
  return line + clip(summary(event.contains("payload") ? event["payload"] : core::Json()),
                     kEventWidth - line.size());
}

std::string judgeLine(const core::Json& snapshot) {
  const core::Json& judge = get(snapshot, "Judge");
  const core::Json& last = get(judge, "Last");
  const auto t_inject = timeOf(judge, "TInject");
  // Times are given relative to the injection, and "?" stands for a time when either end is
  // unknown.
  auto rel = [&](std::optional<core::Time> t) {
    if (!t || !t_inject) {
      return std::string("?");
    }
    return "T+" + secs(core::seconds(*t - *t_inject)) + "s";
  };
  std::vector<std::string> failing;
  // Adds a text only for an objective that does not hold. The judge's flag decides that; value and
  // threshold merely explain it, and a value that is not a number reads "no data".
  auto check = [&](const char* ok, const char* value, const char* name, double threshold,
                   const char* unit, bool at_least) {
    if (last.contains(ok) && get(last, ok) == true) {
      return;
    }
    if (!last.contains(value) || !get(last, value).is_number()) {
      failing.push_back(fmt::format("{} no data", name));
      return;
    }
    // at_least picks the sign without comparing anything: a value under its minimum reads "probe
    // 0.8 < 0.9", one at or over its limit gets "≥".
    failing.push_back(fmt::format("{} {}{} {} {}{}", name, get(last, value).get<double>(), unit,
                                  at_least ? "<" : "≥", threshold, unit));
  };
  const core::Json* objectives = fileObjectives(last);
  if (objectives != nullptr) {
    for (const core::Json& o : *objectives) {
      // Listed objectives are named by their own "name" and shown without a threshold; those that
      // pass add nothing.
      if (!o.is_object() || (o.contains("pass") && get(o, "pass") == true)) {
        continue;
      }
      const bool has = o.contains("value") && get(o, "value").is_number();
      failing.push_back(
          has ? fmt::format("{} {} fails", str(o, "name"), get(o, "value").get<double>())
              : fmt::format("{} no data", str(o, "name")));
    }
  } else {
    // The two latency windows share one limit, and the names must match the flags that holding
    // counts.
    check("probe_ok", "probe_min_3m", "probe", campaign::kProbeMin, "", true);
    check("latency_ok", "p95_s", "p95", campaign::kLatencyMaxS, " s", false);
    check("latency_1m_ok", "p95_1m_s", "p95_1m", campaign::kLatencyMaxS, " s", false);
    check("errors_ok", "error_ratio", "errors", campaign::kErrorRatioMax, "", false);
  }
  std::string line = fmt::format("{} judge: {} of {} objectives hold", rel(timeOf(last, "at")),
                                 holding(last), objectives != nullptr ? objectives->size() : 4);
  for (size_t i = 0; i < failing.size(); ++i) {
    line += (i == 0 ? " — " : ", ") + failing[i];
  }
  std::string alerts;
  if (last.contains("alerts_firing") && get(last, "alerts_firing").is_array()) {
    for (const core::Json& a : get(last, "alerts_firing")) {
      alerts += (alerts.empty() ? "" : ", ") + (a.is_string() ? a.get<std::string>() : "");
    }
  }
  line += "; alerts firing: " + (alerts.empty() ? std::string("none") : alerts);
  for (const auto& [key, label] :
       {std::pair{"query_errors", "query errors"}, std::pair{"missing_data", "no data"}}) {
    const core::Json& list = get(last, key);
    if (list.is_array() && !list.empty()) {
      std::string names;
      for (const core::Json& n : list) {
        names += (names.empty() ? "" : ", ") + (n.is_string() ? n.get<std::string>() : "");
      }
      line += fmt::format("; {}: {}", label, names);
    }
  }
  // Once recovery is declared the line gives the time it counts from; until then it gives the
  // latest end of the observation.
  if (last.contains("recovered") && get(last, "recovered") == true) {
    line += "; recovered, declared from " + rel(timeOf(judge, "RecoverFrom"));
  } else {
    line += "; observation ends by " + rel(timeOf(judge, "ObserveUntil"));
  }
  return line;
}

std::string verdictTable(const core::Json& detail) {
  const core::Json& verdicts = detail.contains("verdicts") ? get(detail, "verdicts") : core::Json();
  if (!verdicts.is_array() || verdicts.empty()) {
    return "no verdicts\n";
  }
  // The header is row 0, so its titles count towards the widths and its nine cells set the number
  // of columns. Each row added below must have nine cells too, because width is indexed by cell.
  std::vector<std::vector<std::string>> rows = {
      {"scenario", "recovered", "layer", "MTTD s", "MTTA s", "MTTR s", "TTR s", "diag", "action"}};
  for (const core::Json& v : verdicts) {
    std::string rec = v.contains("recovered") && get(v, "recovered") == true ? "yes" : "no";
    // Overrides yes and no, in line with outcomeOf, where an abort also outranks the recovered
    // flag.
    if (str(v, "notes").ends_with(" aborted;")) {
      rec = "aborted";
    }
    rows.push_back({clip(str(v, "scenario_id"), 30), rec, figure(get(v, "layer_actual")),
                    figure(get(v, "mttd_s")), figure(get(v, "mtta_s")), figure(get(v, "mttr_s")),
                    figure(get(v, "ttr_s")), figure(get(v, "diagnosis_score")),
                    get(v, "action_match").is_boolean()
                        ? (get(v, "action_match") == true ? "yes" : "no")
                        : "-"});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      // The last column is not padded, which keeps trailing blanks out of the output.
      line += (i == 0 ? "" : "  ") + (i + 1 == r.size() ? r[i] : pad(r[i], width[i]));
    }
    out += line + "\n";
  }
  out +=
      "MTTD: injection to first alert; MTTA: proposal to approval; MTTR: injection until the SLO\n"
      "windows held again; TTR: inject step to service restored; diag: diagnosis score;\n"
      "action: the proposed remedy was the scenario's. Seconds; - where not measured.\n";
  return out;
}

// Each turn prints new events, then a new judge check, and then either returns or redraws the
// status line and sleeps. A 404 ends it at once, while other failed reads are retried until
// give_up_after has passed.
RunOutcome follow(const core::Context& ctx, const Api& api, const std::string& run_id,
                  const FollowOptions& opts, std::FILE* out, core::Json* final_detail) {
  // Ids already printed; the loop walks the record's whole event list on each read.
  std::set<int64_t> seen;
  std::string last_check;  // "at" of the last judge check printed
  bool status_shown = false;
  // Start of the current row of failed reads, cleared by any good one. The steady clock keeps
  // changes of the system time out of the wait.
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  // The status line has no line break, so it must be wiped before anything else is printed, or the
  // new text would be appended to it.
  auto clear_status = [&] {
    if (status_shown) {
      std::fputs("\r\033[K", out);
      status_shown = false;
    }
  };
  while (true) {
    auto reply = api.call(ctx, "GET", "/runs/" + segment(run_id));
    if (reply && reply->status == 404) {
      clear_status();
      std::fprintf(stderr, "harness: run %s not found\n", run_id.c_str());
      return RunOutcome::kUnreachable;
    }
    if (!reply || !reply->ok() || !reply->json.is_object()) {
      const auto now = std::chrono::steady_clock::now();
      if (!failing_since) {
        failing_since = now;
      }
      // With the default 60 s, the first failure only starts the count, and a failure at least 60
      // s later gives up. A finished context ends it without further tries.
      if (now - *failing_since >= opts.give_up_after || ctx.done()) {
        clear_status();
        std::fprintf(stderr, "harness: run %s cannot be read: %s\n", run_id.c_str(),
                     reply ? reply->errorText().c_str() : reply.error().message().c_str());
        return RunOutcome::kUnreachable;
      }
    } else {
      failing_since.reset();
      const core::Json& detail = reply->json;
      clear_status();
      if (get(detail, "events").is_array()) {
        // Worked out anew from the full list, because a new event may depend on an inject note
        // printed in an earlier turn.
        const auto injections = injectionOfEvents(detail);
        const auto run_start = timeOf(get(detail, "run"), "started_at");
        for (const core::Json& e : get(detail, "events")) {
          const int64_t id =
              e.contains("id") && get(e, "id").is_number() ? get(e, "id").get<int64_t>() : 0;
          if (!seen.insert(id).second) {
            continue;
          }
          auto inj = injections.find(id);
          const std::string line =
              opts.json
                  ? core::toJSON(e)
                  : eventLine(e, run_start, inj == injections.end() ? std::nullopt : inj->second);
          std::fprintf(out, "%s\n", line.c_str());
        }
      }
      // Tested only after the events are printed, so those that arrive with the final record are
      // not lost.
      const bool running = str(get(detail, "run"), "status") == "running";
      core::Json snapshot;
      if (running) {
        // A failure here is not counted as an unreadable run; the snapshot just stays null for
        // this turn. The id is compared because the active run may be a different one.
        if (auto list = api.call(ctx, "GET", "/runs"); list && list->json.is_object()) {
          const core::Json& active = get(list->json, "active");
          if (active.is_object() && str(active, "RunID") == run_id) {
            snapshot = active;
          }
        }
      }
      // Each judge check once, as it appears.
      if (snapshot.is_object() && get(snapshot, "Judge").is_object() &&
          get(get(snapshot, "Judge"), "Last").is_object()) {
        const std::string at = str(get(get(snapshot, "Judge"), "Last"), "at");
        // The check's time identifies it, so an unchanged check is not repeated at each read.
        // last_check starts empty, so a check without a time is not printed.
        if (at != last_check) {
          last_check = at;
          const std::string line =
              opts.json
                  ? core::toJSON(core::jsonMap({{"judge", get(snapshot, "Judge")},
                                                {"scenario_id", get(snapshot, "ScenarioID")}}))
                  : judgeLine(snapshot);
          std::fprintf(out, "%s\n", line.c_str());
        }
      }
      if (!running) {
        // Filled on this path only; the returns with kUnreachable leave the caller's value as it
        // was.
        if (final_detail != nullptr) {
          *final_detail = detail;
        }
        std::fflush(out);
        return outcomeOf(detail);
      }
      if (opts.terminal) {
        std::fputs(statusLine(detail, snapshot, core::nowUTC()).c_str(), out);
        status_shown = true;
      }
    }
    // Needed for the status line above all: without a line break it could sit in the stream's
    // buffer during the sleep.
    std::fflush(out);
    if (!core::sleepCtx(ctx, opts.every)) {
      clear_status();
      return RunOutcome::kUnreachable;
    }
  }
}

}  // namespace cli
