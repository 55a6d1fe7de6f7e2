#include "alerts/alert_router.h"

#include "core/log.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "http/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace alerts {
namespace {

constexpr int64_t kDefaultEscalateS = 300;
// Longest escalation delay scheduled (about 100 years), so that a huge escalate_after_s never
// overflows the timer's time point.
constexpr int64_t kMaxEscalateS = int64_t{100} * 365 * 24 * 3600;
constexpr size_t kMaxErrorBody = 500;
// The error of a diagnosis call that a stop of the service cut short or never let start.
constexpr const char* kShutdownError = "cancelled: shutting down";
constexpr const char* kQueueFullError = "skipped: diagnosis queue full";

core::Json idJSON(const std::optional<std::string>& id) { return core::optJSON(id); }

std::string alertName(const core::Json& alert) {
  auto it = alert.find("alertname");
  return it != alert.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Names the alert instance a diagnosis is about with the alert's fingerprint and startsAt,
// so that the verdict can tell a diagnosis of an alert older than the fault.
void nameInstance(core::Json& out, const core::Json& alert) {
  for (const char* key : {"fingerprint", "startsAt"}) {
    if (auto it = alert.find(key); it != alert.end() && it->is_string()) {
      out[key] = *it;
    }
  }
}

}  // namespace

Runbook shippedRunbook() {
  return {
      {"pod_crashloop", "observe"},
      {"legacy_unhealthy", "observe"},
      {"gitops_drift", "observe"},
  };
}

AlertRouter::AlertRouter(AlertRouterSettings settings, store::Store& store,
                         const scenario::ScenarioMap& scenarios, const ActiveRunSource& runs,
                         DiagnosisClient& ai, RunbookRunner* actions,
                         metrics::CounterFamily& received, const core::Runtime& rt,
                         core::TaskPool& pool, Runbook runbook)
    : settings_(std::move(settings)),
      store_(store),
      scenarios_(scenarios),
      runs_(runs),
      ai_(ai),
      actions_(actions),
      received_(received),
      rt_(rt),
      runbook_(std::move(runbook)),
      lifetime_(rt.background().withCancel()),
      calls_(lifetime_.withCancel()),
      skipped_(std::make_shared<metrics::CounterFamily>(
          "harness_diagnoses_skipped_total",
          "Diagnoses not made because too many calls waited, by reason",
          std::vector<std::string>{"reason"})),
      firing_(settings_.max_alerts),
      last_diag_(settings_.max_alerts),
      instances_(settings_.max_alerts),
      tasks_(pool, rt.background()) {
  skipped_->add({"queue_full"}, 0);
}

AlertRouter::~AlertRouter() {
  {
    std::lock_guard lock(mu_);
    stopTimersLocked();
  }
  lifetime_.cancel();
  {
    std::unique_lock lock(mu_);
    callbacks_cv_.wait(lock, [this] { return callbacks_ == 0; });
  }
  tasks_.stop();
}

void AlertRouter::stopTimersLocked() {
  stopping_ = true;
  for (const auto& [fingerprint, timer] : timers_) {
    if (rt_.timers().cancel(timer.id)) {
      --callbacks_;
    }
  }
  timers_.clear();
  if (callbacks_ == 0) {
    callbacks_cv_.notify_all();
  }
}

void AlertRouter::shutdown() {
  shutting_down_ = true;
  {
    std::lock_guard lock(mu_);
    stopTimersLocked();
  }
  calls_.cancel();
}

bool AlertRouter::waitIdle(core::Duration within) {
  std::unique_lock lock(mu_);
  return callbacks_cv_.wait_for(lock, within,
                                [this] { return callbacks_ == 0 && diagnoses_ == 0; });
}

void AlertRouter::handleWebhook(const http::Request& req, http::Response& w) {
  // The sender is checked before anything of the body is looked at.
  const std::string& token_file = settings_.webhook_token_file;
  if (!token_file.empty() && !http::bearerMatches(req, token_file) &&
      !http::basicPasswordMatches(req, token_file)) {
    http::writeError(w, core::unauthorized("webhook token required"));
    // The webhook also takes the token as a Basic password, so the challenge names both.
    http::setAuthChallenge(w, /*basic_too=*/true);
    return;
  }
  if (req.body_too_large || req.body.size() > kMaxWebhookBody) {
    http::writeError(
        w, core::invalidArgument(fmt::format("payload: body exceeds {} bytes", kMaxWebhookBody)));
    return;
  }
  auto alerts = decodeWebhook(req.body);
  if (!alerts) {
    http::writeError(w, core::Error::wrap("payload", alerts.error()));
    return;
  }

  // The ids of every event of this webhook, and of the diagnoses and timers it starts.
  std::optional<std::string> run_id, scenario_id;
  WebhookWrites writes;
  if (auto active = runs_.current()) {
    run_id = active->run_id;
    scenario_id = store::nz(active->scenario_id);
    writes.shadow = active->shadow;
  }
  for (const WebhookAlert& a : *alerts) {
    handleAlert(a, run_id, scenario_id, writes);
  }
  // The events first: their time is the alerts' arrival, whatever comes after them.
  store_.eventBatch(rt_.background(), writes.events);
  std::vector<store::NewEvent> skipped;
  for (core::Json& alert : writes.diagnoses) {
    if (auto not_made = spawnDiagnosis(std::move(alert), run_id, scenario_id)) {
      skipped.push_back(std::move(*not_made));
    }
  }
  if (!skipped.empty()) {
    store_.eventBatch(rt_.background(), skipped);
  }
  for (RunbookCall& call : writes.actions) {
    spawnRunbookAction(std::move(call.action), std::move(call.target), run_id, scenario_id);
  }
  http::writeJSON(w, 200,
                  core::jsonMap({{"received", alerts->size()},
                                 {"run_id", idJSON(run_id)},
                                 {"scenario_id", idJSON(scenario_id)}}));
}

void AlertRouter::handleAlert(const WebhookAlert& a, const std::optional<std::string>& run_id,
                              const std::optional<std::string>& scenario_id,
                              WebhookWrites& writes) {
  auto event = [&](std::string kind, std::string actor, core::Json payload) {
    writes.events.push_back({.run_id = run_id,
                             .scenario_id = scenario_id,
                             .kind = std::move(kind),
                             .actor = std::move(actor),
                             .payload = std::move(payload)});
  };
  const std::string name = a.label("alertname");
  received_.inc(counterLabels(name, a.status));
  core::Json payload = alertPayload(a);
  const std::string signature = a.label("signature");
  const bool firing = a.status == "firing";

  // Senders notify an alert again and again (each repeat interval, whenever its group
  // changes, once per member of a redundant pair); one instance is handled once.
  if (noteInstance(a, firing)) {
    payload["repeat"] = true;
    event("alert", "grafana", std::move(payload));
    // A firing alert still blocks recovery, however old.
    if (firing && signature.empty()) {
      setFiring(a.fingerprint, name, true);
    }
    return;
  }
  event("alert", "grafana", payload);

  setFiring(a.fingerprint, name, firing && signature.empty());
  if (!firing) {
    cancelTimer(a.fingerprint);
    clearDedupe(name, scenario_id);
    return;
  }

  if (!signature.empty()) {
    const std::string action = runbookAction(signature);
    event("action", "platform",
          core::jsonMap(
              {{"action_id", action},
               {"signature", signature},
               {"alertname", name},
               {"note", "layer 1: platform mechanism owns the recovery; harness observes"}}));
    if (action != "observe" && writes.shadow) {
      // A shadow run carries nothing out on the platform; what would have run is recorded.
      event("action", "runbook",
            core::jsonMap({{"action_id", action},
                           {"executed", false},
                           {"shadow", true},
                           {"signature", signature},
                           {"target", targetFromLabels(a.labels)}}));
    } else if (action != "observe") {
      writes.actions.push_back({.action = action, .target = targetFromLabels(a.labels)});
    }
    startEscalation(a.fingerprint, payload, run_id, scenario_id);
    return;
  }

  DedupeResult d = dedupe(name, scenario_id);
  if (d.duplicate) {
    event("note", "runner",
          core::jsonMap({{"phase", "dedupe"},
                         {"alertname", name},
                         {"fingerprint", a.fingerprint},
                         {"since_last_diagnosis_s", core::seconds(d.since)},
                         {"note",
                          "same alert name already under diagnosis; no second "
                          "/diagnose"}}));
    return;
  }
  writes.diagnoses.push_back(std::move(payload));
}

bool AlertRouter::noteInstance(const WebhookAlert& a, bool firing) {
  const std::string key = a.fingerprint + "\n" + a.starts_at;
  std::lock_guard lock(mu_);
  bool repeat = false;
  if (const bool* resolved = instances_.find(key)) {
    // A firing notification of an instance still firing is a repeat, and so is a resolved
    // one of an instance already resolved. A resolved notification ends the instance: a
    // firing one after it begins a new instance, also under the same startsAt (a sender
    // that gives none sends the zero time every time).
    repeat = firing != *resolved;
  }
  instances_.put(key, !firing);
  return repeat;
}

std::vector<std::string> AlertRouter::counterLabels(const std::string& name,
                                                    const std::string& status) {
  std::string status_label = status == "firing" || status == "resolved" ? status : "other";
  std::lock_guard lock(mu_);
  if (!names_.contains(name)) {
    if (names_.size() >= settings_.max_alertnames) {
      return {"other", std::move(status_label)};
    }
    names_.insert(name);
  }
  return {name, std::move(status_label)};
}

std::optional<store::NewEvent> AlertRouter::spawnDiagnosis(
    core::Json alert, const std::optional<std::string>& run_id,
    const std::optional<std::string>& scenario_id) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = waiting_diagnoses_ < settings_.max_waiting_diagnoses;
    if (queued) {
      ++waiting_diagnoses_;
      ++diagnoses_;
    }
  }
  if (!queued) {
    // Recorded now, as a diagnosis that failed: the call would wait behind too many others
    // for an answer that can no longer count.
    core::Json payload = core::jsonMap({{"error", kQueueFullError},
                                        {"alertname", alertName(alert)},
                                        {"root_cause_label", "unavailable"}});
    nameInstance(payload, alert);
    skipped_->inc({"queue_full"});
    return store::NewEvent{.run_id = run_id,
                           .scenario_id = scenario_id,
                           .kind = "diagnosis",
                           .actor = "ai",
                           .payload = std::move(payload)};
  }
  // Owned by the task from here on; the webhook does not wait for it.
  tasks_.spawn([this, alert = std::move(alert), run_id, scenario_id](const core::Context&) {
    {
      std::lock_guard lock(mu_);
      --waiting_diagnoses_;
    }
    core::ScopeExit ended([this] {
      std::lock_guard lock(mu_);
      if (--diagnoses_ == 0) {
        callbacks_cv_.notify_all();
      }
    });
    diagnose(calls_, alert, run_id, scenario_id);
  });
  return std::nullopt;
}

void AlertRouter::spawnRunbookAction(std::string action, core::Json target,
                                     const std::optional<std::string>& run_id,
                                     const std::optional<std::string>& scenario_id) {
  tasks_.spawn([this, action = std::move(action), target = std::move(target), run_id,
                scenario_id](const core::Context&) {
    core::Context ctx = lifetime_.withTimeout(settings_.action_timeout);
    RunbookOutcome out =
        actions_ != nullptr
            ? actions_->executeAction(ctx, action, target)
            : RunbookOutcome{.result = nullptr, .error = "no action executor is configured"};
    ctx.cancel();  // releases the deadline's timer
    store_.event(
        rt_.background(), run_id, scenario_id, "action", "runbook",
        core::jsonMap({{"action_id", action}, {"result", out.result}, {"error", out.error}}));
  });
}

std::vector<std::string> AlertRouter::firing() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names.reserve(firing_.size());
    firing_.forEach([&](const std::string&, const std::string& name) { names.push_back(name); });
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void AlertRouter::setFiring(const std::string& fingerprint, const std::string& name, bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    firing_.erase(fingerprint);
    return;
  }
  if (firing_.put(fingerprint, name) && !firing_full_logged_) {
    firing_full_logged_ = true;
    core::logf(
        "alert router: {} alerts fire at once; the least recently notified are forgotten "
        "(set WEBHOOK_TOKEN_FILE to accept alerts only from known senders)",
        settings_.max_alerts);
  }
}

std::string AlertRouter::dedupeKey(const std::string& name,
                                   const std::optional<std::string>& scenario_id) const {
  return scenario_id ? name + "|" + *scenario_id : name;
}

AlertRouter::DedupeResult AlertRouter::dedupe(const std::string& name,
                                              const std::optional<std::string>& scenario_id) {
  if (settings_.dedupe_s <= 0) {
    return {};
  }
  const std::string key = dedupeKey(name, scenario_id);
  const core::Duration window = core::secondsDuration(settings_.dedupe_s);
  std::lock_guard lock(mu_);
  const core::SteadyTime now = rt_.clock().now();
  if (const auto* last = last_diag_.find(key)) {
    const core::Duration since = now - *last;
    if (since < window) {
      // The window runs from the diagnosis that was started, not from this duplicate.
      return {.since = since, .duplicate = true};
    }
  }
  last_diag_.put(key, now);
  return {};
}

void AlertRouter::clearDedupe(const std::string& name,
                              const std::optional<std::string>& scenario_id) {
  const std::string key = dedupeKey(name, scenario_id);
  std::lock_guard lock(mu_);
  bool still_firing = false;
  firing_.forEach([&](const std::string&, const std::string& firing_name) {
    still_firing = still_firing || firing_name == name;
  });
  if (!still_firing) {
    last_diag_.erase(key);
  }
}

std::string AlertRouter::runbookAction(const std::string& signature) const {
  auto it = runbook_.find(signature);
  return it != runbook_.end() ? it->second : "observe";
}

int64_t AlertRouter::escalateAfter(const std::optional<std::string>& scenario_id) const {
  if (scenario_id) {
    auto it = scenarios_.find(*scenario_id);
    if (it != scenarios_.end() && it->second.escalate_after_s > 0) {
      return std::min(it->second.escalate_after_s, kMaxEscalateS);
    }
  }
  return kDefaultEscalateS;
}

void AlertRouter::startEscalation(const std::string& fingerprint, const core::Json& alert,
                                  const std::optional<std::string>& run_id,
                                  const std::optional<std::string>& scenario_id) {
  const int64_t delay_s = escalateAfter(scenario_id);
  const core::Duration delay = std::chrono::seconds(delay_s);

  std::lock_guard lock(mu_);
  // Repeated notifications of one alert neither start a second timer nor restart the first.
  if (stopping_ || timers_.contains(fingerprint)) {
    return;
  }
  Timer& timer = timers_[fingerprint];
  ++callbacks_;
  // The entry is looked up again by the callback: it escalates only when its entry is still
  // the one this call made (a resolved notification may have removed it after it fell due).
  const uint64_t token = ++next_token_;
  timer.token = token;
  // A pending timer keeps the payload as its compact text: one allocation instead of a tree
  // of them, which keeps ten thousand pending timers to a few MiB.
  // The timer's thread only hands the escalation to the pool: its note and diagnosis call
  // wait on other services.
  timer.id = rt_.timers().after(
      delay, [this, fingerprint, token, text = core::toJSON(alert), run_id, scenario_id, delay_s] {
        {
          std::lock_guard queue_lock(mu_);
          ++waiting_diagnoses_;
        }
        tasks_.spawn(
            [this, fingerprint, token, text, run_id, scenario_id, delay_s](const core::Context&) {
              {
                std::lock_guard started_lock(mu_);
                --waiting_diagnoses_;
              }
              auto parsed = core::parseJSON(text);
              escalate(fingerprint, token, parsed ? std::move(*parsed) : core::Json::object(),
                       run_id, scenario_id, delay_s);
            });
      });
}

void AlertRouter::cancelTimer(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(fingerprint);
  if (it == timers_.end()) {
    return;
  }
  // When the timer has already fallen due, its callback finds its entry gone and ends.
  if (rt_.timers().cancel(it->second.id)) {
    callbackEndedLocked();
  }
  timers_.erase(it);
}

void AlertRouter::callbackEndedLocked() {
  if (--callbacks_ == 0) {
    callbacks_cv_.notify_all();
  }
}

void AlertRouter::escalate(const std::string& fingerprint, uint64_t token, core::Json alert,
                           const std::optional<std::string>& run_id,
                           const std::optional<std::string>& scenario_id, int64_t delay_s) {
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(fingerprint);
    const bool mine = it != timers_.end() && it->second.token == token;
    if (mine) {
      timers_.erase(it);
    }
    if (!mine || stopping_) {
      callbackEndedLocked();
      return;
    }
  }
  // Counts this callback as ended on every way out, exceptions included.
  core::ScopeExit ended([this] {
    std::lock_guard lock(mu_);
    callbackEndedLocked();
  });

  const std::string name = alertName(alert);
  alert["escalated_after_s"] = static_cast<double>(delay_s);
  store_.event(
      rt_.background(), run_id, scenario_id, "note", "runner",
      core::jsonMap({{"phase", "escalate"}, {"fingerprint", fingerprint}, {"alertname", name}}));
  diagnose(calls_, std::move(alert), run_id, scenario_id);
}

void AlertRouter::diagnose(const core::Context& parent, core::Json alert,
                           const std::optional<std::string>& run_id,
                           const std::optional<std::string>& scenario_id) {
  const core::Context ctx = parent.withTimeout(settings_.diagnose_timeout);
  const std::string name = alertName(alert);

  core::Json body = core::Json::object();
  body["alert"] = std::move(alert);
  body["run_id"] = idJSON(run_id);
  body["scenario_id"] = idJSON(scenario_id);
  // The model of the run that is active now, and only when that is the run the alert arrived
  // under.
  if (auto active = runs_.current();
      active && run_id && active->run_id == *run_id && !active->model.empty()) {
    body["model"] = active->model;
  }

  auto failed = [&](const std::string& error) {
    core::Json payload =
        core::jsonMap({{"error", error}, {"alertname", name}, {"root_cause_label", "unavailable"}});
    nameInstance(payload, body["alert"]);
    store_.event(rt_.background(), run_id, scenario_id, "diagnosis", "ai", payload);
  };
  if (shutting_down_) {
    failed(kShutdownError);
    return;
  }

  auto reply = ai_.post(ctx, core::toJSON(body));
  if (!reply) {
    if (shutting_down_) {
      failed(kShutdownError);
      return;
    }
    core::logf("diagnose: {}", reply.error().message());
    failed(reply.error().message());
    return;
  }
  core::Result<core::Json> answer = core::fail("not decoded");
  if (reply->status == 200) {
    answer = core::decodeFirstValue(reply->body);
  }
  if (reply->status != 200 || !answer || !answer->is_object()) {
    failed(fmt::format("status {}: {}", reply->status, core::truncate(reply->body, kMaxErrorBody)));
    return;
  }
  (*answer)["alertname"] = name;
  nameInstance(*answer, body["alert"]);
  store_.event(rt_.background(), run_id, scenario_id, "diagnosis", "ai", *answer);
}

size_t AlertRouter::pendingEscalationsForTest() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

size_t AlertRouter::escalationsInFlightForTest() const {
  std::lock_guard lock(mu_);
  return callbacks_;
}

}  // namespace alerts
