/*
 * Builds the service's settings from the environment and checks the ones that can stop it from
 * starting. loadConfig() does not judge the values it reads, apart from the thread count, so
 * checkConfig() has to run on its result before the settings are relied on. RESTORE_WINDOW stays
 * text in Config; restoreWindow() parses it, both for that check and for callers that need the
 * duration.
 */
#include "shell/config.h"

#include "clients/aws_sts.h"
#include "core/env.h"
#include "core/text.h"
#include "pg/pool_config.h"

#include <algorithm>

namespace shell {

Config loadConfig() {
  Config c;
  c.addr = core::env("HARNESS_ADDR", ":8080");
  c.measure_dsn =
      core::env("MEASURE_DSN", "postgres://harness@measure-db:5432/harness?sslmode=disable");
  c.mimir_url = core::env("MIMIR_URL", "http://mimir:9009/prometheus");
  c.albdns = core::env("ALB_DNS", "");
  c.k8s_api = core::env("K8S_API", "https://k8s-api:6443");
  c.k8s_token_file = core::env("K8S_TOKEN_FILE", "/run/secrets/k8s-token");
  c.k8s_ca_file = core::env("K8S_CA_FILE", "/run/secrets/k8s-ca.crt");
  c.aws_role_arn = core::env("AWS_ROLE_ARN", "");
  c.aws_region = core::env("AWS_REGION", "ap-northeast-1");
  c.gcp_project = core::env("GCP_PROJECT", "");
  c.gcp_compute_url = core::env("GCP_COMPUTE_URL", "https://compute.googleapis.com/compute/v1/");
  c.gce_metadata_host = core::env("GCE_METADATA_HOST", "metadata.google.internal");
  c.google_cred_file = core::env("GOOGLE_APPLICATION_CREDENTIALS", "");
  c.sts_endpoint = clients::stsEndpointFromEnv();
  c.ssh_user = core::env("SSH_USER", "harness");
  c.ssh_key_file = core::env("SSH_KEY_FILE", "/run/secrets/vm-ssh-key");
  c.db_pass_file = core::env("DB_PASSWORD_FILE", "/run/secrets/db-password");
  c.human_token_file = core::env("HUMAN_TOKEN_FILE", "/run/secrets/harness-token");
  c.ai_diagnose_url = core::env("AI_DIAGNOSE_URL", "http://ai-diagnose:8080/diagnose");
  // The 300 here, like the 25 and 600 below, is also an initialiser in Config, and the value
  // passed here wins. Change both together.
  c.alert_dedupe_s = core::envInt("ALERT_DEDUPE_S", 300);
  c.scenario_dir = core::env("SCENARIO_DIR", "/etc/harness/scenarios");
  c.runs_token_file = core::env("RUNS_TOKEN_FILE", "");
  c.agent_token_file = core::env("AGENT_TOKEN_FILE", "");
  c.dbssl_root_cert = core::env("DB_SSL_ROOT_CERT", "");
  c.shutdown_grace_s = core::envInt("SHUTDOWN_GRACE_S", 25);
  c.measure_write_retry_s = core::envInt("MEASURE_WRITE_RETRY_S", 600);
  c.webhook_token_file = core::env("WEBHOOK_TOKEN_FILE", "");
  // 0 or a negative number leaves the default of 64 in place instead of failing.
  if (int64_t n = core::envInt("HARNESS_MAX_THREADS", c.max_threads); n >= 1) {
    c.max_threads = n;
  }
  c.restore_window = core::env("RESTORE_WINDOW", c.restore_window);
  c.objectives_file = core::env("OBJECTIVES_FILE", "");
  return c;
}

core::Result<std::chrono::seconds> restoreWindow(const Config& c) {
  const std::string& text = c.restore_window;
  auto bad = [&] {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "RESTORE_WINDOW must be a duration of whole seconds, at least 10s, got " +
                          core::quote(text));
  };
  core::Duration d{0};
  // all_of is true for an empty range, so without the empty() test "" would reach stoll, which
  // throws on it.
  if (!text.empty() && std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // Nine digits cannot overflow stoll, and 999999999 s is under 10^18 ns, which a 64-bit
    // nanosecond count holds. The limit is on digits, so "0000000030" is refused too.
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
  // The cast truncates: 10.5 s becomes 10 s, differs from d and is refused.
  if (whole != d || whole < std::chrono::seconds(10)) {
    return bad();
  }
  return whole;
}

core::Status checkConfig(const Config& c) {
  constexpr std::string_view kHttps = "https://";
  const std::string_view api = c.k8s_api;
  const bool https = api.size() > kHttps.size() &&
                     core::equalFold(api.substr(0, kHttps.size()), kHttps) &&
                     api[kHttps.size()] != '/';
  if (!https) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "K8S_API must be an https URL, got " + core::quote(c.k8s_api));
  }
  if (auto w = restoreWindow(c); !w) {
    return std::unexpected(w.error());
  }
  return {};
}

}  // namespace shell
