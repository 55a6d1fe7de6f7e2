#include "shell/config.h"

#include "core/env.h"
#include "core/text.h"
#include "effectors/aws_sts.h"
#include "pg/pool_config.h"

#include <algorithm>

namespace shell {

Config loadConfig() {
  Config c;
  c.Addr = core::env("HARNESS_ADDR", ":8080");
  c.MeasureDSN =
      core::env("MEASURE_DSN", "postgres://harness@measure-db:5432/harness?sslmode=disable");
  c.MimirURL = core::env("MIMIR_URL", "http://mimir:9009/prometheus");
  c.ALBDNS = core::env("ALB_DNS", "");
  c.K8sAPI = core::env("K8S_API", "https://k8s-api:6443");
  c.K8sTokenFile = core::env("K8S_TOKEN_FILE", "/run/secrets/k8s-token");
  c.K8sCAFile = core::env("K8S_CA_FILE", "/run/secrets/k8s-ca.crt");
  c.AWSRoleARN = core::env("AWS_ROLE_ARN", "");
  c.AWSRegion = core::env("AWS_REGION", "ap-northeast-1");
  c.GCPProject = core::env("GCP_PROJECT", "");
  c.GCPComputeURL = core::env("GCP_COMPUTE_URL", "https://compute.googleapis.com/compute/v1/");
  c.GCEMetadataHost = core::env("GCE_METADATA_HOST", "metadata.google.internal");
  c.GoogleCredFile = core::env("GOOGLE_APPLICATION_CREDENTIALS", "");
  c.STSEndpoint = effectors::stsEndpointFromEnv();
  c.SSHUser = core::env("SSH_USER", "harness");
  c.SSHKeyFile = core::env("SSH_KEY_FILE", "/run/secrets/vm-ssh-key");
  c.DBPassFile = core::env("DB_PASSWORD_FILE", "/run/secrets/db-password");
  c.HumanTokFile = core::env("HUMAN_TOKEN_FILE", "/run/secrets/harness-token");
  c.AIDiagnoseURL = core::env("AI_DIAGNOSE_URL", "http://ai-diagnose:8080/diagnose");
  c.AlertDedupeS = core::envInt("ALERT_DEDUPE_S", 300);
  c.ScenarioDir = core::env("SCENARIO_DIR", "/etc/harness/scenarios");
  c.RunsTokenFile = core::env("RUNS_TOKEN_FILE", "");
  c.AgentTokenFile = core::env("AGENT_TOKEN_FILE", "");
  c.DBSSLRootCert = core::env("DB_SSL_ROOT_CERT", "");
  c.ShutdownGraceS = core::envInt("SHUTDOWN_GRACE_S", 25);
  c.MeasureWriteRetryS = core::envInt("MEASURE_WRITE_RETRY_S", 600);
  c.WebhookTokenFile = core::env("WEBHOOK_TOKEN_FILE", "");
  if (int64_t n = core::envInt("HARNESS_MAX_THREADS", c.MaxThreads); n >= 1) {
    c.MaxThreads = n;
  }
  c.RestoreWindow = core::env("RESTORE_WINDOW", c.RestoreWindow);
  return c;
}

core::Result<std::chrono::seconds> restoreWindow(const Config& c) {
  const std::string& text = c.RestoreWindow;
  auto bad = [&] {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "RESTORE_WINDOW must be a duration of whole seconds, at least 10s, got " +
                          core::quote(text));
  };
  core::Duration d{0};
  if (!text.empty() && std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    if (text.size() > 9) {
      return bad();
    }
    d = std::chrono::seconds(std::stoll(text));
  } else if (auto parsed = pg::parseDuration(text)) {
    d = *parsed;
  } else {
    return bad();
  }
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (whole != d || whole < std::chrono::seconds(10)) {
    return bad();
  }
  return whole;
}

core::Status checkConfig(const Config& c) {
  constexpr std::string_view kHttps = "https://";
  const std::string_view api = c.K8sAPI;
  const bool https = api.size() > kHttps.size() &&
                     core::equalFold(api.substr(0, kHttps.size()), kHttps) &&
                     api[kHttps.size()] != '/';
  if (!https) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "K8S_API must be an https URL, got " + core::quote(c.K8sAPI));
  }
  if (auto w = restoreWindow(c); !w) {
    return std::unexpected(w.error());
  }
  return {};
}

}  // namespace shell
