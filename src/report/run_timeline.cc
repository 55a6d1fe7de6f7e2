#include "report/run_timeline.h"

#include "core/time.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace report {
namespace {

// The plot width of a scenario's charts, and the pixels one aggregated mark stands for.
constexpr double kPlotWidth = 840;
constexpr double kMarkPixels = 4;
// Judge checks drawn per scenario.
constexpr size_t kMaxChecks = 2000;

double epochSeconds(core::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

core::Time addSeconds(core::Time t, double s) {
  return t + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
}

std::string figure(double v) { return fmt::format("{:.1f} s", v); }

std::vector<Band> bandsOf(const ScenarioReport& s) {
  const ScenarioPhases& p = s.phases;
  std::vector<Band> bands;
  if (s.inject_window) {
    bands.push_back({"inject-window", epochSeconds(s.inject_window->started),
                     epochSeconds(s.inject_window->returned), 1, "inject step"});
  }
  if (!p.inject || !p.last) {
    return bands;
  }
  double inject = epochSeconds(*p.inject);
  double last = epochSeconds(*p.last);
  std::optional<double> reverted;
  if (p.reverted) {
    reverted = epochSeconds(*p.reverted);
  }
  if (p.baseline) {
    bands.push_back({"baseline", epochSeconds(*p.baseline), inject, 0, ""});
  }
  double observed_to = p.judged ? epochSeconds(*p.judged) : reverted.value_or(last);
  bands.push_back({"observation", inject, observed_to, 0, ""});
  if (reverted) {
    bands.push_back({"revert", observed_to, *reverted, 0, ""});
  }
  // The fault is live until the revert step has run; a scenario that reverts nothing keeps it
  // to its clear, or to the last thing known.
  double fault_end = reverted.value_or(p.cleared ? epochSeconds(*p.cleared) : last);
  bands.push_back({"injected", inject, fault_end, 1,
                   reverted    ? "fault live until reverted"
                   : p.cleared ? "fault live until cleared"
                               : "fault live, no revert recorded"});
  if (s.verdict && s.verdict->impaired_from) {
    const store::Verdict& v = *s.verdict;
    double to =
        v.restored_at ? epochSeconds(*v.restored_at) : (p.judged ? epochSeconds(*p.judged) : last);
    bands.push_back({"impaired", epochSeconds(*v.impaired_from), to, 2,
                     v.restored_at ? "impaired" : "impaired, not restored"});
  }
  return bands;
}

// The moments of the verdict's figures, found as the verdict finds them.
std::vector<Guide> guidesOf(const ScenarioReport& s) {
  std::vector<Guide> guides;
  auto t0 = faultTime(s);
  if (t0) {
    guides.push_back({epochSeconds(*t0), "injection", "g-inject"});
  }
  const store::Verdict* v = s.verdict ? &*s.verdict : nullptr;
  if (t0 && v && v->mttd_s) {
    guides.push_back({epochSeconds(addSeconds(*t0, *v->mttd_s)), "first alert", "g-alert"});
  }
  if (s.phases.approved) {
    guides.push_back({epochSeconds(*s.phases.approved), "approval", "g-approval"});
  }
  // Only an action carried out: the platform's "observe" records are no action.
  if (s.phases.acted) {
    guides.push_back({epochSeconds(*s.phases.acted), "action", "g-action"});
  }
  if (v && v->restored_at) {
    guides.push_back({epochSeconds(*v->restored_at), "service restored", "g-restored"});
  }
  if (t0 && v && v->mttr_s) {
    guides.push_back({epochSeconds(addSeconds(*t0, *v->mttr_s)), "SLO recovery", "g-recovered"});
  }
  return guides;
}

std::vector<FigureSpan> figuresOf(const ScenarioReport& s) {
  std::vector<FigureSpan> figures;
  if (!s.verdict) {
    return figures;
  }
  const store::Verdict& v = *s.verdict;
  auto t0 = faultTime(s);
  if (t0 && v.mttd_s) {
    figures.push_back({epochSeconds(*t0), epochSeconds(addSeconds(*t0, *v.mttd_s)),
                       "MTTD " + figure(*v.mttd_s), ""});
  }
  if (v.mtta_s && s.phases.proposed && s.phases.approved) {
    figures.push_back({epochSeconds(*s.phases.proposed), epochSeconds(*s.phases.approved),
                       "MTTA " + figure(*v.mtta_s), ""});
  }
  if (t0 && v.mttr_s) {
    figures.push_back({epochSeconds(*t0), epochSeconds(addSeconds(*t0, *v.mttr_s)),
                       "MTTR " + figure(*v.mttr_s), ""});
  }
  if (v.ttr_s && v.restored_at) {
    // Counted from the start of the inject step.
    core::Time from =
        s.inject_window ? s.inject_window->started : addSeconds(*v.restored_at, -*v.ttr_s);
    figures.push_back({epochSeconds(from), epochSeconds(*v.restored_at),
                       "time to restore " + figure(*v.ttr_s), std::string(kRestoredHover)});
  }
  return figures;
}

// The judge's evaluations: one every judge_every from the injection until the observation
// ended (they are not recorded one by one).
std::vector<double> checksOf(const ScenarioReport& s, core::Duration every) {
  std::vector<double> checks;
  auto t0 = faultTime(s);
  if (!t0 || every <= core::Duration::zero() || !s.phases.last) {
    return checks;
  }
  core::Time end = s.phases.judged.value_or(s.phases.reverted.value_or(*s.phases.last));
  for (core::Time t = *t0 + every; t <= end + std::chrono::seconds(1) && checks.size() < kMaxChecks;
       t += every) {
    checks.push_back(epochSeconds(t));
  }
  return checks;
}

std::string titleOf(const RunReport& r, const ScenarioReport& s, const EventMark& m) {
  std::string title = shortTime(m.ts, r.run.started_at) + " UTC  " + nameOf(r, m.kind) + " by " +
                      nameOf(r, m.actor);
  if (m.detail < s.details.size()) {
    title += ": " + s.details[m.detail].summary;
  }
  return title;
}

// The row a mark stands on and the class of what it was: the platform's observe records have
// a row of their own, apart from the actions carried out.
std::pair<std::string, std::string> rowOf(const RunReport& r, const EventMark& m) {
  using V = EventMark::Variant;
  switch (m.variant) {
    case V::kFiring:
      return {nameOf(r, m.kind), "firing"};
    case V::kResolved:
      return {nameOf(r, m.kind), "resolved"};
    case V::kRepeat:
      return {nameOf(r, m.kind), "repeat"};
    case V::kObserve:
      return {"observe", "observe"};
    case V::kCarriedOut:
      return {nameOf(r, m.kind), "done"};
    case V::kFailed:
      return {nameOf(r, m.kind), "failed"};
    case V::kRecordedOnly:
      return {nameOf(r, m.kind), "recorded"};
    case V::kPlain:
      break;
  }
  return {nameOf(r, m.kind), ""};
}

// The events as marks: one per event, or one per kind for the events of the kind that fall
// on the same few pixels.
std::vector<Marker> markersOf(const RunReport& r, const ScenarioReport& s, const TimeScale& scale) {
  struct Open {
    int64_t column = -1;
    const EventMark* first = nullptr;
    core::Time last;
    size_t count = 0;
  };
  // Per kind and variant.
  std::map<std::pair<uint8_t, EventMark::Variant>, Open> open;
  std::vector<Marker> out;
  auto emit = [&](const Open& o) {
    auto [row, variant] = rowOf(r, *o.first);
    Marker m{epochSeconds(o.first->ts), row, variant, nameOf(r, o.first->actor), "", o.count};
    if (o.count == 1) {
      m.title = titleOf(r, s, *o.first);
    } else {
      m.title = fmt::format("{} {} events from {} to {} UTC; the first: {}", o.count, m.kind,
                            shortTime(o.first->ts, r.run.started_at),
                            shortTime(o.last, r.run.started_at), titleOf(r, s, *o.first));
    }
    out.push_back(std::move(m));
  };
  for (const EventMark& e : s.events) {
    auto column = static_cast<int64_t>(std::floor(scale.x(epochSeconds(e.ts)) / kMarkPixels));
    Open& o = open[{e.kind, e.variant}];
    if (o.count > 0 && o.column != column) {
      emit(o);
      o.count = 0;
    }
    if (o.count == 0) {
      o.column = column;
      o.first = &e;
    }
    o.last = e.ts;
    ++o.count;
  }
  for (const auto& [kind, o] : open) {
    if (o.count > 0) {
      emit(o);
    }
  }
  return out;
}

// The alert lanes, each instance with its own start when it began before its first notice,
// and why the verdict does not count it, where it does not.
std::vector<AlertRow> alertRowsOf(const ScenarioReport& s) {
  std::vector<AlertRow> rows;
  double end = s.phases.last ? epochSeconds(*s.phases.last) : 0;
  auto t0 = faultTime(s);
  for (const AlertLane& lane : s.alerts) {
    AlertRow row;
    row.name = lane.name;
    for (const AlertSpan& sp : lane.spans) {
      AlertRow::Span span{epochSeconds(sp.from), sp.to ? epochSeconds(*sp.to) : end, !sp.to,
                          std::nullopt, ""};
      if (sp.starts_at && *sp.starts_at < sp.from - std::chrono::seconds(1)) {
        span.began = epochSeconds(*sp.starts_at);
      }
      if (t0 && !alertCounted(sp.from, sp.starts_at, *t0)) {
        span.not_counted = sp.from <= *t0 ? "not counted: before the fault"
                                          : "not counted: began before the fault";
      }
      row.spans.push_back(std::move(span));
    }
    row.repeats.reserve(lane.repeats.size());
    for (core::Time t : lane.repeats) {
      row.repeats.push_back(epochSeconds(t));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

TimeScale scenarioScale(const ScenarioReport& s) {
  // A label column wide enough for the alert names (within bounds); the plot gives up what
  // the column takes, so that the page keeps its width.
  size_t longest = 0;
  for (const AlertLane& lane : s.alerts) {
    longest = std::max(longest, lane.name.size());
  }
  double left = labelColumnWidth(longest);
  TimeScale scale{epochSeconds(s.from), epochSeconds(s.to), kPlotWidth - (left - 110), std::nullopt,
                  left};
  if (auto t0 = faultTime(s)) {
    scale.origin = epochSeconds(*t0);
  }
  return scale;
}

Timeline scenarioTimeline(const RunReport& r, const ScenarioReport& s, const TimeScale& scale) {
  Timeline tl;
  tl.bands = bandsOf(s);
  if (s.phases.acted) {
    tl.remedy = RemedyMark{epochSeconds(*s.phases.acted), "remedy: " + s.phases.action};
  }
  tl.figures = figuresOf(s);
  tl.checks = checksOf(s, r.judge_every);
  auto every_s = std::chrono::duration_cast<std::chrono::seconds>(r.judge_every).count();
  tl.checks_title = fmt::format(
      "the judge checks the objectives every {} s from the injection until they have "
      "recovered or the window has passed; these times follow from that interval",
      every_s);
  tl.alerts = alertRowsOf(s);
  tl.markers = markersOf(r, s, scale);
  tl.guides = guidesOf(s);
  return tl;
}

}  // namespace report
