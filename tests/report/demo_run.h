// An in-memory run of two lab scenarios, as the runner, the alert intake, the AI path and the
// judge record them, with its objectives' series: the report tests draw its pages, and
// report_sample_pages writes them for a look without a lab.
//
// lab-demo-latency (expects layer 1) clears itself: the platform records that it owns the
// recovery ("observe", no action), an alert that began ten minutes before the fault is
// re-sent after it and is not counted, the error ratio has no series before the first 5xx,
// and the objectives stay within their thresholds but for the error ratio.
// lab-replica-replay-pause (expects layer 2) is remedied through the AI path: diagnosis,
// proposal, auto-approval and the catalogue action db.replay_resume, carried out while the
// fault is live; its p95 fails.
#pragma once

#include "core/time.h"
#include "report/campaign_report.h"
#include "report/run_report.h"
#include "store/store.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace reporttest {

// The run starts here, 2026-12-17 03:33:20 UTC (seconds since the epoch).
inline constexpr int64_t kDemoT0 = 1797478400;

inline core::Time demoAt(double seconds_after_t0) {
  return core::Time(std::chrono::seconds(kDemoT0)) +
         std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds_after_t0 * 1e9)));
}

inline std::string demoTime(double seconds_after_t0) {
  return core::formatTime(demoAt(seconds_after_t0));
}

inline store::RunRow demoRunRow(const std::string& id = "run-20261217-033320-5e1f09ab",
                                const std::string& model = "lab-rules") {
  store::RunRow r;
  r.run_id = id;
  r.campaign = "lab-demo";
  r.started_at = demoAt(0);
  r.finished_at = demoAt(760);
  r.status = "finished";
  r.model = model;
  r.git_sha = "3c9e1d2";
  r.auto_approve = 5;
  return r;
}

// The rows of the demo run.
inline report::RunRows demoRunRows() {
  report::RunRows rows{demoRunRow(), {}, {}, {}};
  auto add = [&](const std::string& sc, double t, const char* kind, const char* actor,
                 const std::string& payload) {
    store::EventRow e;
    e.id = static_cast<int64_t>(rows.events.rows.size()) + 1;
    e.run_id = rows.run.run_id;
    e.scenario_id = sc;
    e.ts = demoAt(t);
    e.kind = kind;
    e.actor = actor;
    e.payload = payload;
    rows.events.rows.push_back(e);
  };
  auto inject = [&](const std::string& sc, double at) {
    add(sc, at - 60, "note", "runner", R"({"phase":"baseline","seconds":60})");
    add(sc, at + 0.4, "note", "runner",
        R"({"phase":"inject","started_at":")" + demoTime(at - 1.6) + R"(","returned_at":")" +
            demoTime(at + 0.4) + R"(","t_inject":")" + demoTime(at) + R"("})");
  };
  auto alert = [&](const std::string& sc, double t, const std::string& name,
                   const std::string& status, double starts, bool repeat = false) {
    add(sc, t, "alert", "grafana",
        R"({"alertname":")" + name + R"(","annotations":{"summary":")" + name +
            R"( on the lab database: the replica is behind its primary by more than the limit of the lab's objective"},"fingerprint":"9f1c2b7a","labels":{"alertname":")" +
            name +
            R"(","instance":"127.0.0.4:5432","severity":"page"},"layer":"","signature":"","startsAt":")" +
            demoTime(starts) + R"(","status":")" + status + "\"" +
            (repeat ? R"(,"repeat":true)" : "") + "}");
  };

  // lab-demo-latency: the fault at +60, the platform's observe record at T+27 s.
  const std::string lat = "lab-demo-latency";
  inject(lat, 60);
  alert(lat, 65, "PostgresReplicationLagHigh", "firing", 60 - 600);
  alert(lat, 75, "HighLatencyP95", "firing", 70);
  add(lat, 87, "action", "platform",
      R"({"action_id":"observe","alertname":"HighLatencyP95","note":"layer 1: platform mechanism owns the recovery; harness observes","signature":"latency_spike"})");
  alert(lat, 95, "PostgresReplicationLagHigh", "firing", 60 - 600, true);
  alert(lat, 140, "HighLatencyP95", "resolved", 70);
  add(lat, 180, "recovered", "judge", R"({"recovered":true})");
  add(lat, 190, "note", "runner", R"({"phase":"revert"})");
  alert(lat, 200, "PostgresReplicationLagHigh", "resolved", 60 - 600);

  // lab-replica-replay-pause: the fault at +460, remedied at +500.
  const std::string rep = "lab-replica-replay-pause";
  inject(rep, 460);
  alert(rep, 472, "ReplicaReplayPaused", "firing", 468);
  add(rep, 476, "diagnosis", "ai",
      R"({"alertname":"ReplicaReplayPaused","confidence":0.82,"model":"lab-rules","proposed_action":"db.replay_resume","root_cause_label":"replication_replay_paused","startsAt":")" +
          demoTime(468) + R"(","summary":"WAL replay is paused on the replica"})");
  add(rep, 477, "proposal", "ai",
      R"({"action_id":"db.replay_resume","target":{"instance":"127.0.0.4:5432"},"token_suffix":"4be1"})");
  add(rep, 482, "approval", "auto",
      R"({"action_id":"db.replay_resume","auto_approve_after_s":5,"token_suffix":"4be1"})");
  add(rep, 483, "action", "ai-approved",
      R"({"action_id":"db.replay_resume","error":"","note":"auto-approved","result":{"rows":1},"target":{"instance":"127.0.0.4:5432"}})");
  alert(rep, 530, "ReplicaReplayPaused", "resolved", 468);
  add(rep, 640, "recovered", "judge", R"({"recovered":true})");
  add(rep, 650, "note", "runner", R"({"phase":"revert"})");

  for (const auto& [sc, at] : {std::pair{lat, 60.0}, std::pair{rep, 460.0}}) {
    store::InjectionRow inj;
    inj.id = static_cast<int64_t>(rows.injections.rows.size()) + 1;
    inj.scenario_id = sc;
    inj.t_inject = demoAt(at);
    inj.t_clear = demoAt(at + 131);
    inj.method = "psql";
    rows.injections.rows.push_back(inj);
  }
  store::Verdict v;
  v.run_id = rows.run.run_id;
  v.scenario_id = lat;
  v.layer_actual = 1;
  v.recovered = true;
  v.mttd_s = 15;
  v.mttr_s = 120;
  v.ttr_s = 91.6;
  v.impaired_from = demoAt(61);
  v.restored_at = demoAt(150);
  v.notes = R"(last_slo={"at":")" + demoTime(180) +
            R"(","probe_min_3m":1,"p95_s":0.0031,"p95_1m_s":0.0029,"error_ratio":0,)"
            R"("probe_ok":true,"latency_ok":true,"latency_1m_ok":true,"errors_ok":true,)"
            R"("alerts_ok":true,"recovered":true})";
  rows.verdicts.rows.push_back(v);
  v.scenario_id = rep;
  v.layer_actual = 2;
  v.mttd_s = 12;
  v.mtta_s = 5;
  v.mttr_s = 180;
  v.ttr_s = 72;
  v.impaired_from = demoAt(462);
  v.restored_at = demoAt(530);
  v.diagnosis_score = 1;
  v.action_match = true;
  v.notes = R"(last_slo={"at":")" + demoTime(640) +
            R"(","probe_min_3m":1,"p95_s":0.21,"p95_1m_s":0.2,"error_ratio":0,)"
            R"("probe_ok":true,"latency_ok":true,"latency_1m_ok":true,"errors_ok":true,)"
            R"("alerts_ok":true,"recovered":true})";
  rows.verdicts.rows.push_back(v);
  return rows;
}

// The expected layers of the lab's scenarios.
inline report::ExpectedLayers demoExpectedLayers() {
  return {{"lab-demo-latency", 1}, {"lab-replica-replay-pause", 2}};
}

// The demo run folded, with its objectives' series every 5 s over each scenario's span.
inline report::RunReport demoRunReport() {
  report::RunReport r = report::assembleRunReport(demoRunRows());
  r.expected_layers = demoExpectedLayers();
  for (report::ScenarioReport& s : r.scenarios) {
    const bool latency = s.id == "lab-demo-latency";
    const double fault = latency ? 60 : 460;
    const double from = std::chrono::duration<double>(s.from.time_since_epoch()).count();
    const double to = std::chrono::duration<double>(s.to.time_since_epoch()).count();
    std::vector<metricsquery::Sample> probe, p95, errors;
    for (double t = from; t <= to; t += 5) {
      double rel = t - kDemoT0 - fault;  // seconds from the fault
      bool impaired = rel > 0 && rel < (latency ? 90 : 70);
      probe.push_back({t, 1});
      p95.push_back({t, impaired ? (latency ? 0.0048 - 0.00002 * rel : 0.55 + 0.004 * rel)
                                 : 0.0021 + 0.0002 * std::sin(t)});
      // No 5xx series before the first 5xx, 15 s after the fault.
      if (!latency || rel >= 15) {
        errors.push_back({t, impaired && latency ? 0.012 + 0.0001 * rel : 0});
      }
    }
    s.series = {
        {"probe", "min_over_time(probe_success[3m])", 1, probe, std::nullopt, 5},
        {"p95",
         "histogram_quantile(0.95, sum by (le) (rate(http_request_duration_seconds_bucket[5m])))",
         0.5, p95, std::nullopt, 5},
        {"errors",
         "sum(rate(http_requests_total{code=~\"5..\"}[5m])) / sum(rate(http_requests_total[5m]))",
         0.01, errors, std::nullopt, 5},
    };
  }
  return r;
}

// The demo run beside two others of the campaign, under two models.
inline report::CampaignRuns demoCampaign() {
  report::CampaignRuns c;
  c.expected_layers = demoExpectedLayers();
  report::RunRows rows = demoRunRows();
  c.runs.push_back({rows.run, rows.verdicts.rows});
  std::vector<store::Verdict> second = rows.verdicts.rows;
  second[0].mttd_s = 22.5;
  second[1].mttd_s = 30;
  second[1].layer_actual = 3;
  c.runs.push_back({demoRunRow("run-20261217-050000-77c2d4e0", "lab-rules"), second});
  std::vector<store::Verdict> third = rows.verdicts.rows;
  third[0].mttd_s = 18;
  third[1].mttd_s = 9;
  third[1].mtta_s = 40;
  c.runs.push_back({demoRunRow("run-20261217-061500-0b8a3f52", "model-b"), third});
  return c;
}

}  // namespace reporttest
