#include "campaign/verdict.h"

#include "core/json.h"
#include "core/scope_exit.h"
#include "store/durable_store.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace campaign {
namespace {

struct CategoryClass {
  std::vector<std::string_view> keywords;
  const char* name;
};

const std::vector<CategoryClass>& categoryClasses() {
  static const std::vector<CategoryClass> kClasses = {
      {{"network", "latency", "partition", "loss"}, "network"},
      {{"pod", "process", "instance", "memory", "cpu"}, "compute"},
      {{"db", "replication", "schema", "primary"}, "db"},
      {{"drift", "config", "gitops"}, "config"},
  };
  return kClasses;
}

using core::stringField;

// The payload's member as a boolean or a number, when it is one.
std::optional<bool> boolField(const core::Json& payload, const char* key) {
  if (!payload.is_object()) {
    return std::nullopt;
  }
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) {
    return std::nullopt;
  }
  return it->get<bool>();
}

std::optional<double> numberField(const core::Json& payload, const char* key) {
  if (!payload.is_object()) {
    return std::nullopt;
  }
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number()) {
    return std::nullopt;
  }
  return it->get<double>();
}

// The scenario's first proposal, and the earliest approval of it: by a person, by the
// harness, or (in a shadow run) the automatic one that was not armed. Events name their
// proposal by its token's suffix.
struct FirstProposal {
  std::optional<core::Time> proposed_at;
  std::optional<std::string> action;
  std::optional<std::string> token_suffix;
  std::optional<core::Time> approved_at;

  void approvedAt(const core::Json& payload, core::Time t) {
    if (!proposed_at || !token_suffix || stringField(payload, "token_suffix") != token_suffix) {
      return;
    }
    if (!approved_at || t < *approved_at) {
      approved_at = t;
    }
  }
};

// Alerts that began this long before the injection still count as its effect: the alert
// source's clock and this service's may differ by that much.
constexpr std::chrono::seconds kStartsAtSlack{30};

// Whether the alert instance a payload names (its "startsAt") may be an effect of the
// injection, whose step started at inject_started. An alert that was already firing before
// the fault, and is only re-sent after it, is not. A payload without a readable time (the
// zero time of a sender that gave none, or an event that names no instance) counts.
bool startedWithFault(const core::Json& payload, core::Time inject_started) {
  auto starts_at = stringField(payload, "startsAt");
  if (!starts_at) {
    return true;
  }
  auto t = core::parseTime(*starts_at);
  return !t || *t >= inject_started - kStartsAtSlack;
}

}  // namespace

bool contains(std::string_view s, const std::vector<std::string_view>& subs) {
  for (std::string_view sub : subs) {
    if (s.find(sub) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string category(std::string_view label) {
  for (const auto& c : categoryClasses()) {
    if (contains(label, c.keywords)) {
      return c.name;
    }
  }
  return "";
}

double scoreDiagnosis(std::string_view got, std::string_view want) {
  if (got.empty() || got == "unknown") {
    return 0;
  }
  if (got == want) {
    return 1;
  }
  std::string cat = category(got);
  if (cat.empty()) {
    return 0;
  }
  return cat == category(want) ? 0.5 : 0;
}

store::Verdict verdictFromEvents(const std::vector<store::EventRow>& events,
                                 const std::string& run_id, const scenario::Scenario& sc,
                                 const InjectTimes& inject,
                                 const std::optional<core::Time>& t_recover, const SLOState& last,
                                 bool shadow) {
  const core::Time t_inject = inject.returned;
  store::Verdict v;
  v.run_id = run_id;
  v.scenario_id = sc.id;
  v.recovered = t_recover.has_value();
  if (t_recover) {
    v.mttr_s = core::seconds(*t_recover - t_inject);
  }

  int64_t layer = 1;
  std::optional<core::Time> detected, proposed, approved;
  int64_t misjudged = 0;
  FirstProposal first;
  for (const store::EventRow& e : events) {
    // Read per event: a payload that does not parse reads as one without fields, and numbers
    // a double cannot hold do not fail it.
    const core::Json p = core::parseStoredJSON(e.payload).value_or(core::Json());
    if (e.kind == "alert") {
      if (!detected && e.ts > t_inject && stringField(p, "status") == "firing" &&
          startedWithFault(p, inject.started)) {
        detected = e.ts;
      }
    } else if (e.kind == "action") {
      if (boolField(p, "executed") == false) {
        continue;  // recorded instead of carried out (a shadow run)
      }
      if (e.actor == "human") {
        layer = 3;
      } else if (e.actor == "ai-approved" && layer < 2) {
        layer = 2;
      }
    } else if (e.kind == "approval") {
      if (!approved) {
        approved = e.ts;
      }
      first.approvedAt(p, e.ts);
    } else if (e.kind == "note") {
      // A shadow run's auto-approval that was not armed: it would have fired its delay after
      // the proposal.
      if (stringField(p, "auto_approval") == "not scheduled") {
        if (auto after = numberField(p, "auto_approve_after_s"); after && first.proposed_at) {
          first.approvedAt(p, *first.proposed_at + std::chrono::duration_cast<core::Duration>(
                                                       std::chrono::duration<double>(*after)));
        }
      }
    } else if (e.kind == "proposal") {
      if (!proposed) {
        proposed = e.ts;
        first.proposed_at = e.ts;
        first.action = stringField(p, "action_id");
        first.token_suffix = stringField(p, "token_suffix");
      }
    } else if (e.kind == "misjudge") {
      ++misjudged;
    } else if (e.kind == "diagnosis") {
      // A failed diagnosis call is recorded with its error and says nothing about the fault.
      if (auto err = stringField(p, "error"); err && !err->empty()) {
        continue;
      }
      // A diagnosis of an alert that predates the fault says nothing about the fault.
      if (!startedWithFault(p, inject.started)) {
        continue;
      }
      if (layer < 2 && !shadow) {
        layer = 2;
      }
      std::string label = stringField(p, "root_cause_label").value_or("");
      double score = scoreDiagnosis(label, sc.ground_truth_label);
      v.diagnosis_score = score;
      if (score == 0) {
        ++misjudged;
      }
      if (auto action = stringField(p, "proposed_action")) {
        v.action_match = *action == sc.ground_truth_action;
        if (sc.ground_truth_action == "escalate" && *action != "escalate") {
          ++misjudged;
        }
      }
    }
  }
  if (detected) {
    v.mttd_s = core::seconds(*detected - t_inject);
  }
  if (proposed && approved) {
    v.mtta_s = core::seconds(*approved - *proposed);
  }
  if (first.proposed_at) {
    v.proposal_s = core::seconds(*first.proposed_at - t_inject);
    v.proposal_action = first.action;
    if (first.action) {
      v.proposal_match = *first.action == sc.ground_truth_action;
    }
  }
  if (first.approved_at) {
    v.proposal_approved_s = core::seconds(*first.approved_at - t_inject);
    v.recovered_before_approval = t_recover && *t_recover <= *first.approved_at;
  }
  v.layer_actual = layer;
  v.misjudge_count = misjudged;
  v.notes = "last_slo=" + core::toJSON(toJSON(last));
  return v;
}

core::Result<store::Verdict> buildVerdict(const core::Context& ctx, store::Store& st,
                                          const std::string& run_id, const scenario::Scenario& sc,
                                          const InjectTimes& inject,
                                          const std::optional<core::Time>& t_recover,
                                          const SLOState& last, core::Duration retry_for,
                                          bool shadow) {
  const store::DurableOptions writes;  // the write queue's backoff
  core::Duration backoff = writes.first_backoff;
  // Ends when the time for retrying is up. Only made when there is such a time, so that a
  // caller without retries may pass a context without timers.
  std::optional<core::Context> window;
  if (retry_for > core::Duration::zero()) {
    window = ctx.withTimeout(retry_for);
  }
  core::ScopeExit release([&] {
    if (window) {
      window->cancel();  // releases the deadline's timer
    }
  });
  for (;;) {
    store::List<store::EventRow> events = st.events(ctx, run_id, sc.id);
    if (events.ok()) {
      return verdictFromEvents(events.rows, run_id, sc, inject, t_recover, last, shadow);
    }
    // The last attempt comes when the time is up, as the write queue's does.
    if (!window || !store::retryable(*events.err) || window->done() ||
        !core::sleepCtx(ctx, std::min(backoff, window->remaining()))) {
      return std::unexpected(std::move(*events.err));
    }
    backoff = std::min(backoff * 2, writes.max_backoff);
  }
}

}  // namespace campaign
