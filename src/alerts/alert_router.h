// AlertRouter: intake of alert webhooks. Records every alert under the active run, keeps the
// set of firing alerts that blocks recovery in the SLO judgement, handles each alert instance
// (fingerprint and startsAt, ended by its resolved notification) once however often it is
// sent, dedupes diagnoses per alert name and scenario, observes layer-1 alerts through the
// runbook with an escalation timer, and hands alerts to the AI diagnosis service on tasks of
// their own.
#pragma once

#include "alerts/diagnosis_client.h"
#include "alerts/lru_table.h"
#include "alerts/webhook_body.h"
#include "campaign/active_run.h"
#include "campaign/slo_judge.h"
#include "core/context.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/task_group.h"
#include "core/time.h"
#include "core/timer_service.h"
#include "http/request.h"
#include "metrics/registry.h"
#include "scenario/scenario.h"
#include "store/store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace alerts {

// The active run, read once per webhook and once per diagnosis call.
class ActiveRunSource {
 public:
  virtual ~ActiveRunSource() = default;
  virtual std::optional<campaign::ActiveRun> current() const = 0;
};

// What a runbook action returned: its result object (null when none) and its error text
// (empty on success). Both can be set.
struct RunbookOutcome {
  core::Json result;
  std::string error;
};

// Runs the catalogue actions of runbook entries other than "observe".
class RunbookRunner {
 public:
  virtual ~RunbookRunner() = default;
  virtual RunbookOutcome executeAction(const core::Context& ctx, const std::string& action_id,
                                       const core::Json& target) = 0;
};

// Signature label to catalogue action id; "observe" leaves the recovery to the platform.
using Runbook = std::map<std::string, std::string>;
// The shipped table: pod_crashloop, legacy_unhealthy and gitops_drift, all "observe".
Runbook shippedRunbook();

struct AlertRouterSettings {
  // ALERT_DEDUPE_S: window in seconds in which a second firing alert of the same name (and
  // scenario) is not diagnosed again; 0 or less turns dedupe off.
  int64_t dedupe_s = 300;
  // WEBHOOK_TOKEN_FILE: when not empty, webhooks must present the file's token as a Bearer
  // token or as the Basic password. A missing or empty file refuses every webhook.
  std::string webhook_token_file;
  // Deadline of one diagnosis call, reading of the answer included.
  core::Duration diagnose_timeout = std::chrono::seconds(180);
  // Deadline of one runbook action.
  core::Duration action_timeout = std::chrono::minutes(10);
  // Most entries of each table that senders fill: the firing set, the alert instances
  // handled and the dedupe marks. Beyond it the least recently notified entry is forgotten.
  size_t max_alerts = 10000;
  // Most distinct alertname values of harness_alerts_received_total; later names are
  // counted as "other".
  size_t max_alertnames = 500;
  // Most diagnosis calls waiting for a thread. A diagnosis beyond it is not made: it is
  // recorded at once as failed ("skipped: diagnosis queue full") and counted in
  // harness_diagnoses_skipped_total. Escalations that fall due count as waiting calls too,
  // but are never skipped: there is at most one per alert fingerprint.
  size_t max_waiting_diagnoses = 1000;
};

class AlertRouter final : public campaign::FiringSource {
 public:
  // Every reference must outlive the router. actions may be null while no executor exists;
  // a runbook action then fails with an error. Time is the runtime's: the dedupe window runs
  // on its clock, escalation timers are entries of its timer service, and the contexts of
  // events, diagnosis calls and runbook actions derive from its root. What waits on other
  // services (diagnosis calls, escalations, runbook actions) runs as tasks of `pool`, which
  // should not be the pool that answers requests or fires timers.
  AlertRouter(AlertRouterSettings settings, store::Store& store,
              const scenario::ScenarioMap& scenarios, const ActiveRunSource& runs,
              DiagnosisClient& ai, RunbookRunner* actions, metrics::CounterFamily& received,
              const core::Runtime& rt, core::TaskPool& pool, Runbook runbook = shippedRunbook());
  // Cancels pending escalations and running diagnosis calls and waits for them.
  ~AlertRouter() override;
  // For a stop of the service: stops the pending escalations and cuts the diagnosis calls
  // short. Each call that could not finish, running or still waiting for a thread (also one
  // started later), is recorded as a failed diagnosis "cancelled: shutting down".
  void shutdown();
  // Waits until no diagnosis call or escalation runs or waits; false when `within` passed
  // first.
  bool waitIdle(core::Duration within);
  AlertRouter(const AlertRouter&) = delete;
  AlertRouter& operator=(const AlertRouter&) = delete;

  // POST /hooks/alert. Answers 401 without looking at the body when a token is configured and
  // not presented; 400 "payload: ..." for a body that does not decode (nothing handled); else
  // 200 {"received", "run_id", "scenario_id"}. The alerts' events are written before the
  // answer; diagnoses and runbook actions run after it.
  void handleWebhook(const http::Request& req, http::Response& w);

  // The distinct names of the firing set in byte order. Thread-safe.
  std::vector<std::string> firing() const override;
  // Puts the fingerprint into the firing set under name (on) or removes it (off).
  void setFiring(const std::string& fingerprint, const std::string& name, bool on);

  struct DedupeResult {
    core::Duration since{0};  // since the diagnosis that opened the window (duplicates only)
    bool duplicate = false;
  };
  // Whether a diagnosis of name (in scenario_id) started within the window; when not, the
  // window starts now.
  DedupeResult dedupe(const std::string& name, const std::optional<std::string>& scenario_id);
  // Forgets the window of name (in scenario_id) unless a fingerprint of that name still fires.
  void clearDedupe(const std::string& name, const std::optional<std::string>& scenario_id);

  // The runbook action of a signature; "observe" when the table has none.
  std::string runbookAction(const std::string& signature) const;
  // The escalation delay in seconds: the scenario's escalate_after_s when it is loaded and
  // positive, else 300.
  int64_t escalateAfter(const std::optional<std::string>& scenario_id) const;

  // Starts the one escalation timer of fingerprint, unless one is pending. When it runs out,
  // an "escalate" note is written and the alert diagnosed with the ids given here.
  void startEscalation(const std::string& fingerprint, const core::Json& alert,
                       const std::optional<std::string>& run_id,
                       const std::optional<std::string>& scenario_id);
  // Stops the pending escalation of fingerprint, if any.
  void cancelTimer(const std::string& fingerprint);

  // Asks the diagnosis service about alert and writes the "diagnosis" event, a failure as
  // {"error", "alertname", "root_cause_label": "unavailable"}; both name the alert instance
  // with the alert's "fingerprint" and "startsAt". The call ends with parent or after the
  // diagnosis deadline; the event is written in any case.
  void diagnose(const core::Context& parent, core::Json alert,
                const std::optional<std::string>& run_id,
                const std::optional<std::string>& scenario_id);

  // harness_diagnoses_skipped_total{reason}: diagnoses not made, by why ("queue_full"). The
  // service registers it with its metrics.
  const std::shared_ptr<metrics::CounterFamily>& skippedDiagnoses() const { return skipped_; }

  // Timers not yet run out or cancelled.
  size_t pendingEscalationsForTest() const;
  // Those, and escalation functions still running (their diagnosis call included).
  size_t escalationsInFlightForTest() const;

 private:
  struct Timer {
    core::TimerService::Id id = 0;
    uint64_t token = 0;  // tells this timer's callback from a later one of the fingerprint
  };

  // The escalation function of the timer `id` of fingerprint.
  void escalate(const std::string& fingerprint, uint64_t token, core::Json alert,
                const std::optional<std::string>& run_id,
                const std::optional<std::string>& scenario_id, int64_t delay_s);
  // Counts a timer callback as ended; mu_ held.
  void callbackEndedLocked();
  // Stops every pending timer and refuses new ones; mu_ held.
  void stopTimersLocked();
  // Starts diagnose on a task of the pool, counted until it ends. With max_waiting_diagnoses
  // calls waiting already, starts nothing and returns the event of the diagnosis not made,
  // for the caller to write.
  std::optional<store::NewEvent> spawnDiagnosis(core::Json alert,
                                                const std::optional<std::string>& run_id,
                                                const std::optional<std::string>& scenario_id);
  // Carries out a runbook action on a task of the pool and records its outcome.
  void spawnRunbookAction(std::string action, core::Json target,
                          const std::optional<std::string>& run_id,
                          const std::optional<std::string>& scenario_id);
  // Records a notification of the alert instance (fingerprint, startsAt); true when it
  // repeats one already handled: firing again while the instance fires, or resolved again.
  bool noteInstance(const WebhookAlert& a, bool firing);
  // The counter's label values: a bounded set of names, and firing, resolved or other.
  std::vector<std::string> counterLabels(const std::string& name, const std::string& status);
  std::string dedupeKey(const std::string& name,
                        const std::optional<std::string>& scenario_id) const;
  // A runbook action a webhook starts.
  struct RunbookCall {
    std::string action;
    core::Json target;
  };
  // What a webhook writes and starts once all its alerts are handled: the events go to the
  // store together (each still its own row and transaction), and the diagnoses and runbook
  // actions begin after them, so that an alert's event always comes before what it starts.
  struct WebhookWrites {
    std::vector<store::NewEvent> events;
    std::vector<core::Json> diagnoses;  // alert payloads for the AI service
    std::vector<RunbookCall> actions;
    bool shadow = false;  // the active run is a shadow run: runbook actions are only recorded
  };
  // Updates the firing set, dedupe marks and timers at once; adds the rest to writes.
  void handleAlert(const WebhookAlert& a, const std::optional<std::string>& run_id,
                   const std::optional<std::string>& scenario_id, WebhookWrites& writes);

  const AlertRouterSettings settings_;
  store::Store& store_;
  const scenario::ScenarioMap& scenarios_;
  const ActiveRunSource& runs_;
  DiagnosisClient& ai_;
  RunbookRunner* const actions_;
  metrics::CounterFamily& received_;
  // Its root is the context of the events written: they outlive the request, the diagnosis
  // deadline and the run they record.
  const core::Runtime& rt_;
  const Runbook runbook_;
  // Ends when the router goes away; runbook actions derive from it.
  const core::Context lifetime_;
  // Ends with lifetime_ or at shutdown(); diagnosis calls derive from it.
  const core::Context calls_;
  std::atomic<bool> shutting_down_{false};
  const std::shared_ptr<metrics::CounterFamily> skipped_;

  mutable std::mutex mu_;
  // Signalled when callbacks_ or diagnoses_ falls.
  std::condition_variable callbacks_cv_;
  std::unordered_map<std::string, Timer> timers_;  // guarded by mu_
  LruTable<std::string> firing_;                   // guarded by mu_; fingerprint -> name
  LruTable<core::SteadyTime> last_diag_;           // guarded by mu_
  // Alert instances handled: fingerprint and startsAt -> whether the last notification
  // resolved it.
  LruTable<bool> instances_;               // guarded by mu_
  std::unordered_set<std::string> names_;  // guarded by mu_; alertname label values in use
  bool firing_full_logged_ = false;        // guarded by mu_
  // Timer callbacks scheduled and neither cancelled nor ended.
  size_t callbacks_ = 0;  // guarded by mu_
  // Diagnosis tasks started and not yet ended.
  size_t diagnoses_ = 0;  // guarded by mu_
  // Diagnosis tasks and escalations handed to the pool that wait for a thread.
  size_t waiting_diagnoses_ = 0;  // guarded by mu_
  uint64_t next_token_ = 0;       // guarded by mu_
  bool stopping_ = false;         // guarded by mu_

  core::TaskGroup tasks_;  // last: stopped first, while the members its tasks use exist
};

}  // namespace alerts
