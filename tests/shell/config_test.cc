/*
 * Checks how settings are read from environment variables, which defaults replace missing or
 * unusable values and which values a later check refuses. The loading tests set process-wide
 * variables, call loadConfig anew for each case and compare the returned Config, so a value read
 * once and kept would fail. Loading itself returns no error: an unusable number gives its default,
 * while a bad URL or duration surfaces in checkConfig or restoreWindow. Because the environment
 * belongs to the whole process, the fixture empties the listed variables before a test and puts
 * them back after it.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {
namespace {

// The variables the fixture saves and clears. One that is missing here would let the caller's
// environment reach the test of the defaults.
constexpr const char* kVars[] = {
    "HARNESS_ADDR",   "MEASURE_DSN",  "MIMIR_URL",        "ALB_DNS",          "K8S_API",
    "K8S_TOKEN_FILE", "K8S_CA_FILE",  "AWS_ROLE_ARN",     "AWS_REGION",       "GCP_PROJECT",
    "SSH_USER",       "SSH_KEY_FILE", "DB_PASSWORD_FILE", "HUMAN_TOKEN_FILE", "AI_DIAGNOSE_URL",
    "ALERT_DEDUPE_S", "SCENARIO_DIR", "RUNS_TOKEN_FILE",  "DB_SSL_ROOT_CERT", "AGENT_TOKEN_FILE",
    "RESTORE_WINDOW",
};

// Clears every configuration variable for the test and restores the old values afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kVars) {
      const char* v = std::getenv(k);
      // The value is copied into a string before unsetenv runs, because a pointer from getenv can
      // become invalid when the environment changes. nullopt keeps "unset" apart from "set to
      // empty", so that either state can be restored.
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(k);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        // The 1 makes setenv overwrite what the test left behind; with 0 the test's value would
        // stay.
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One string setting: its variable, the Config member it lands in and its default. The pointer to
// member lets the tests loop over the table and read each setting through c.*f.member.
struct Field {
  const char* var;
  std::string Config::* member;
  const char* default_value;
};

const Field kStringFields[] = {
    {"HARNESS_ADDR", &Config::addr, ":8080"},
    {"MEASURE_DSN", &Config::measure_dsn,
     "postgres://harness@measure-db:5432/harness?sslmode=disable"},
    {"MIMIR_URL", &Config::mimir_url, "http://mimir:9009/prometheus"},
    {"ALB_DNS", &Config::albdns, ""},
    {"K8S_API", &Config::k8s_api, "https://k8s-api:6443"},
    {"K8S_TOKEN_FILE", &Config::k8s_token_file, "/run/secrets/k8s-token"},
    {"K8S_CA_FILE", &Config::k8s_ca_file, "/run/secrets/k8s-ca.crt"},
    {"AWS_ROLE_ARN", &Config::aws_role_arn, ""},
    {"AWS_REGION", &Config::aws_region, "ap-northeast-1"},
    {"GCP_PROJECT", &Config::gcp_project, ""},
    {"SSH_USER", &Config::ssh_user, "harness"},
    {"SSH_KEY_FILE", &Config::ssh_key_file, "/run/secrets/vm-ssh-key"},
    {"DB_PASSWORD_FILE", &Config::db_pass_file, "/run/secrets/db-password"},
    {"HUMAN_TOKEN_FILE", &Config::human_token_file, "/run/secrets/harness-token"},
    {"AI_DIAGNOSE_URL", &Config::ai_diagnose_url, "http://ai-diagnose:8080/diagnose"},
    {"SCENARIO_DIR", &Config::scenario_dir, "/etc/harness/scenarios"},
    {"RUNS_TOKEN_FILE", &Config::runs_token_file, ""},
    {"DB_SSL_ROOT_CERT", &Config::dbssl_root_cert, ""},
};

TEST_F(ConfigEnv, DefaultsWhenUnsetOrEmpty) {
  // The first pass has the variables unset, the second has them set to an empty string, which must
  // give the same defaults. The order matters, since the second pass leaves the variables set.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "set to empty" : "unset");
    if (empty) {
      for (const char* k : kVars) {
        setenv(k, "", 1);
      }
    }
    Config c = loadConfig();
    for (const Field& f : kStringFields) {
      SCOPED_TRACE(f.var);
      EXPECT_EQ(c.*f.member, f.default_value);
    }
    EXPECT_EQ(c.alert_dedupe_s, 300);
    EXPECT_EQ(c.judge_every, std::chrono::seconds(30));
    EXPECT_EQ(c.observe_max, std::chrono::seconds(1800));
  }
}

TEST_F(ConfigEnv, EveryVariableOverrides) {
  for (const Field& f : kStringFields) {
    // Each value contains the name of its own variable, so a variable wired to the wrong member is
    // caught; one value shared by all would hide such a swap.
    setenv(f.var, (std::string("value-of-") + f.var).c_str(), 1);
  }
  setenv("ALERT_DEDUPE_S", "45", 1);
  Config c = loadConfig();
  for (const Field& f : kStringFields) {
    SCOPED_TRACE(f.var);
    EXPECT_EQ(c.*f.member, std::string("value-of-") + f.var);
  }
  EXPECT_EQ(c.alert_dedupe_s, 45);
  // The fixed intervals have no variable.
  EXPECT_EQ(c.judge_every, std::chrono::seconds(30));
  EXPECT_EQ(c.observe_max, std::chrono::minutes(30));
}

// The whole text has to be one decimal integer that fits int64_t, with at most one sign; otherwise
// the default of 300 is used. A blank on either side, a fraction or a 0x prefix thus gives 300,
// and so does INT64_MAX + 1, which is neither wrapped nor clamped. Zero and negative numbers are
// taken as they stand.
TEST_F(ConfigEnv, AlertDedupeParsing) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {
      {"abc", 300},
      {" 5", 300},
      {"5 ", 300},
      {"", 300},
      {"-5", -5},
      {"+60", 60},
      {"0", 0},
      {"1.5", 300},
      {"+-1", 300},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 300},
      {"-9223372036854775808", INT64_MIN},
      {"0x10", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ALERT_DEDUPE_S=\"") + c.value + "\"");
    setenv("ALERT_DEDUPE_S", c.value, 1);
    EXPECT_EQ(loadConfig().alert_dedupe_s, c.want);
  }
}

// Unlike the dedupe time, the thread limit must be positive: 0 and -3 are valid integers but still
// give the default of 64, and 1 is accepted.
TEST_F(ConfigEnv, MaxThreads) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  };
  constexpr Case kCases[] = {
      {.value = nullptr, .want = 64}, {.value = "256", .want = 256}, {.value = "1", .want = 1},
      {.value = "0", .want = 64},     {.value = "-3", .want = 64},   {.value = "x", .want = 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("HARNESS_MAX_THREADS", c.value, 1);
    } else {
      unsetenv("HARNESS_MAX_THREADS");
    }
    EXPECT_EQ(loadConfig().max_threads, c.want);
  }
  // This variable is not in the fixture's list, so the last case's "x" would otherwise stay set
  // for later tests.
  unsetenv("HARNESS_MAX_THREADS");
}

TEST(CheckConfig, ClusterApiMustBeHttps) {
  struct Case {
    const char* k8s_api;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"https://k8s-api:6443", true}, {"HTTPS://10.0.0.1", true}, {"http://k8s-api:6443", false},
      {"k8s-api:6443", false},        {"https://", false},        {"https:///path", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.k8s_api);
    Config cfg;
    cfg.k8s_api = c.k8s_api;
    auto st = checkConfig(cfg);
    EXPECT_EQ(st.has_value(), c.ok);
    // st.error() may be read only when st holds no value, so a wrongly accepted URL stops at the
    // expectation above and does not get here.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(),
                std::string("K8S_API must be an https URL, got \"") + c.k8s_api + "\"");
    }
  }
}

// restoreWindow and checkConfig have to agree on each value. A bare number means seconds, and
// units add up: 1m30s is 60 + 30 = 90. The lower bound is inclusive, so 10s passes and 9s does
// not. Fractions, signs, inner blanks and numbers too large to hold are refused and not replaced
// by the default of 30, which serves just an unset or empty variable.
TEST_F(ConfigEnv, RestoreWindowForms) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want_s;     // 0: refused
  };
  constexpr Case kCases[] = {
      {.value = nullptr, .want_s = 30}, {.value = "", .want_s = 30},
      {.value = "45", .want_s = 45},    {.value = "45s", .want_s = 45},
      {.value = "1m", .want_s = 60},    {.value = "1m30s", .want_s = 90},
      {.value = "10s", .want_s = 10},   {.value = "9s", .want_s = 0},
      {.value = "9", .want_s = 0},      {.value = "0", .want_s = 0},
      {.value = "10.5s", .want_s = 0},  {.value = "500ms", .want_s = 0},
      {.value = "-30s", .want_s = 0},   {.value = "30 s", .want_s = 0},
      {.value = "abc", .want_s = 0},    {.value = "99999999999999999999", .want_s = 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("RESTORE_WINDOW", c.value, 1);
    } else {
      unsetenv("RESTORE_WINDOW");
    }
    Config cfg = loadConfig();
    auto w = restoreWindow(cfg);
    auto st = checkConfig(cfg);
    // 0 can stand for "refused" because no accepted window is shorter than 10 s. c.value is not
    // null in this branch, as the one nullptr case expects 30, so it can be joined into the
    // message.
    if (c.want_s == 0) {
      ASSERT_FALSE(w);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                std::string("RESTORE_WINDOW must be a duration of whole seconds, at least 10s, "
                            "got \"") +
                    c.value + "\"");
    } else {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(*w, std::chrono::seconds(c.want_s));
      EXPECT_TRUE(st);
    }
  }
}

}  // namespace
}  // namespace shell
