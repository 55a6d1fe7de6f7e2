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
  std::string Addr;           // HARNESS_ADDR: listen address of the HTTP server
  std::string MeasureDSN;     // MEASURE_DSN: measurement database connection URL
  std::string MimirURL;       // MIMIR_URL: base of the Prometheus query API
  std::string ALBDNS;         // ALB_DNS: load balancer DNS name; empty means none
  std::string K8sAPI;         // K8S_API: cluster API endpoint
  std::string K8sTokenFile;   // K8S_TOKEN_FILE: bearer token for the cluster API
  std::string K8sCAFile;      // K8S_CA_FILE: CA certificate of the cluster API server
  std::string AWSRoleARN;     // AWS_ROLE_ARN: role the harness assumes
  std::string AWSRegion;      // AWS_REGION
  std::string GCPProject;     // GCP_PROJECT: Compute Engine project
  std::string GCPComputeURL;  // GCP_COMPUTE_URL: base of the Compute Engine API (".../compute/v1/")
  std::string GCEMetadataHost;  // GCE_METADATA_HOST: host[:port] of the metadata server
  std::string
      GoogleCredFile;       // GOOGLE_APPLICATION_CREDENTIALS: service-account key; empty = metadata
  std::string STSEndpoint;  // AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL; empty = regional STS
  std::string SSHUser;      // SSH_USER: user for remote commands on virtual machines
  std::string SSHKeyFile;   // SSH_KEY_FILE: SSH private key
  std::string DBPassFile;   // DB_PASSWORD_FILE: password for SQL steps
  std::string HumanTokFile;    // HUMAN_TOKEN_FILE: the human operators' token
  std::string AIDiagnoseURL;   // AI_DIAGNOSE_URL: diagnosis endpoint
  int64_t AlertDedupeS = 300;  // ALERT_DEDUPE_S: dedupe window for diagnoses, in seconds
  std::string ScenarioDir;     // SCENARIO_DIR: directory of scenario files
  std::string RunsTokenFile;   // RUNS_TOKEN_FILE: token for the run endpoints; empty = unset
  // AGENT_TOKEN_FILE: the AI agent's token for proposals; empty = unset
  std::string AgentTokenFile;
  std::string DBSSLRootCert;  // DB_SSL_ROOT_CERT: CA bundle for SQL step servers; empty = unset
  // SHUTDOWN_GRACE_S: on SIGTERM or SIGINT, how long the active run gets to revert, clear
  // and be recorded before the process exits
  int64_t ShutdownGraceS = 25;
  // MEASURE_WRITE_RETRY_S: how long a run's own write is kept and retried while the
  // measurement database cannot be reached
  int64_t MeasureWriteRetryS = 600;
  std::string WebhookTokenFile;  // WEBHOOK_TOKEN_FILE: token for the alert webhook; empty = unset
  // HARNESS_MAX_THREADS: most threads that run handlers and other tasks at once; beyond it
  // tasks wait for a free thread. Values below 1 mean the default.
  int64_t MaxThreads = 256;
  // RESTORE_WINDOW: look-back window of the short signals that measure the time to restore,
  // as written ("30s", "1m", or plain seconds); see restoreWindow().
  std::string RestoreWindow = "30s";

  // Fixed intervals; no variable changes them.
  core::Duration JudgeEvery = std::chrono::seconds(30);  // between two SLO evaluations
  core::Duration ObserveMax = std::chrono::minutes(30);  // observation window by default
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
