// Settings of the campaign runner, filled by the shell from the service configuration. The
// intervals are fixed in the service; tests shorten them.
#pragma once

#include "core/context.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace campaign {

struct RunnerSettings {
  // Observation window of a run that gives no observe_timeout_s.
  core::Duration observe_max = std::chrono::minutes(30);
  // Time between two SLO evaluations while a fault is observed.
  core::Duration judge_every = std::chrono::seconds(30);
  // Limits of the inject step (on the run's context) and the revert step (on a context that
  // an abort does not end).
  core::Duration inject_timeout = std::chrono::minutes(5);
  core::Duration revert_timeout = std::chrono::minutes(10);
  // How long a run's own write (event, injection row or clear, verdict, end of the run) is
  // kept and retried while the measurement database cannot be reached.
  core::Duration write_retry_for = std::chrono::minutes(10);
  // How often the executing run checks the session that holds its lock, and how often runs
  // left "running" by an instance that is gone are looked for (see RunManager).
  core::Duration lock_check_every = std::chrono::seconds(1);
  core::Duration recover_every = std::chrono::minutes(1);
  // The run's lease (see store/run_leases.h): how long it lasts after each renewal, how often
  // the owner renews it, how long another instance watches a lapsed lease stay unrenewed
  // before it takes the run over, and how long after a restart of the database an owner that
  // renewed before it is given to reconnect.
  core::Duration lease_ttl = std::chrono::seconds(20);
  core::Duration lease_renew_every = std::chrono::seconds(5);
  core::Duration takeover_confirm = std::chrono::seconds(10);
  core::Duration restart_grace = std::chrono::seconds(30);
  // Secret file with the experimenter's token. Empty: the run endpoints that change state are
  // open; set: they require "Authorization: Bearer <token>", and a missing or empty file
  // refuses every such request.
  std::string runs_token_file;
  // Secret file with the human operators' token, required to clear an injection by hand.
  std::string human_token_file;
};

}  // namespace campaign
