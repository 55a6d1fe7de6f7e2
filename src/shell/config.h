// The service's configuration, read once from the environment at start.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace shell {

// Filled once by loadConfig() and never changed afterwards. Fields holding a path to a
// secret file name the file only; secrets are read at each use, never here.
struct Config {
  std::string addr;            // HARNESS_ADDR: listen address of the HTTP server
  std::string measure_dsn;     // MEASURE_DSN: measurement database connection URL
  std::string mimir_url;       // MIMIR_URL: base of the Prometheus query API
  std::string albdns;          // ALB_DNS: load balancer DNS name; empty means none
  std::string k8s_api;         // K8S_API: cluster API endpoint
  std::string k8s_token_file;  // K8S_TOKEN_FILE: bearer token for the cluster API
  std::string k8s_ca_file;     // K8S_CA_FILE: CA certificate of the cluster API server
  std::string aws_role_arn;    // AWS_ROLE_ARN: role the harness assumes
  std::string aws_region;      // AWS_REGION
  std::string gcp_project;     // GCP_PROJECT: Compute Engine project
  std::string
      gcp_compute_url;  // GCP_COMPUTE_URL: base of the Compute Engine API (".../compute/v1/")
  std::string gce_metadata_host;  // GCE_METADATA_HOST: host[:port] of the metadata server
  std::string
      google_cred_file;  // GOOGLE_APPLICATION_CREDENTIALS: service-account key; empty = metadata
  std::string sts_endpoint;  // AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL; empty = regional STS
  std::string ssh_user;      // SSH_USER: user for remote commands on virtual machines
  std::string ssh_key_file;  // SSH_KEY_FILE: SSH private key
  std::string db_pass_file;  // DB_PASSWORD_FILE: password for SQL steps
  std::string human_token_file;  // HUMAN_TOKEN_FILE: the human operators' token
  std::string ai_diagnose_url;   // AI_DIAGNOSE_URL: diagnosis endpoint
  int64_t alert_dedupe_s = 300;  // ALERT_DEDUPE_S: dedupe window for diagnoses, in seconds
  std::string scenario_dir;      // SCENARIO_DIR: directory of scenario files
  std::string runs_token_file;   // RUNS_TOKEN_FILE: token for the run endpoints; empty = unset
  // AGENT_TOKEN_FILE: the AI agent's token for proposals; empty = unset
  std::string agent_token_file;
  std::string dbssl_root_cert;  // DB_SSL_ROOT_CERT: CA bundle for SQL step servers; empty = unset
  // SHUTDOWN_GRACE_S: on SIGTERM or SIGINT, how long the active run gets to revert, clear
  // and be recorded before the process exits
  int64_t shutdown_grace_s = 25;
  // MEASURE_WRITE_RETRY_S: how long a run's own write is kept and retried while the
  // measurement database cannot be reached
  int64_t measure_write_retry_s = 600;
  std::string webhook_token_file;  // WEBHOOK_TOKEN_FILE: token for the alert webhook; empty = unset
  // HARNESS_MAX_THREADS: most threads that run handlers and other tasks at once; beyond it
  // tasks wait for a free thread. Values below 1 mean the default. Timer callbacks run there
  // too, and a burst of them falling due grows the pool to its maximum: the maximum is what
  // such a burst costs in thread stacks and malloc caches.
  int64_t max_threads = 64;
  // RESTORE_WINDOW: look-back window of the short signals that measure the time to restore,
  // as written ("30s", "1m", or plain seconds); see restoreWindow().
  std::string restore_window = "30s";
  // OBJECTIVES_FILE: YAML file of the service-level objectives; empty means the built-in set
  std::string objectives_file;

  // Fixed intervals; no variable changes them.
  core::Duration judge_every = std::chrono::seconds(30);  // between two SLO evaluations
  core::Duration observe_max = std::chrono::minutes(30);  // observation window by default
};

// Reads every setting through core::env / core::envInt; unset and empty mean the default.
Config loadConfig();

// The settings the service refuses to start with. K8S_API must be an https URL with a host:
// every request to it carries the cluster's bearer token. Error: "K8S_API must be an https
// URL, got %q".
// RESTORE_WINDOW must be a whole number of seconds, at least 10 s. Error: "RESTORE_WINDOW
// must be ...".
[[nodiscard]] core::Status checkConfig(const Config& c);

// RESTORE_WINDOW as a duration: a plain number of seconds or a duration with units ("45s",
// "1m", "1m30s"); a whole number of seconds of at least 10 s. Error (kInvalidArgument):
// "RESTORE_WINDOW must be a duration of whole seconds, at least 10s, got %q".
[[nodiscard]] core::Result<std::chrono::seconds> restoreWindow(const Config& c);

}  // namespace shell
