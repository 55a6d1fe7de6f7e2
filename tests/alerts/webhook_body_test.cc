/*
 * Checks how the body of an alert webhook becomes WebhookAlert values, and how those become
 * payload JSON, label fingerprints and action targets. A body goes through decodeWebhook, which
 * yields either a list of alerts or an error. The tests assert success or refusal before they read
 * the list or the message, since only one of the two exists. Time syntax and target selection are
 * also checked directly, without a body around them.
 */
#include "alerts/webhook_body.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace alerts {
namespace {

// A file that cannot be opened gives an empty string, not a failure here: nothing is copied from
// the closed buffer. The mistake then surfaces at the caller's ASSERT_TRUE as a decode error,
// because an empty body is refused.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(ALERTS_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DecodeWebhook, GrafanaBody) {
  auto got = decodeWebhook(readFixture("grafana_webhook.json"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // A reference into the list held by got, so got must outlive it.
  const WebhookAlert& a = (*got)[0];
  EXPECT_EQ(a.status, "firing");
  EXPECT_EQ(a.fingerprint, "3c9e0b71d2a4f865");
  // The payload: fields in their order, label keys sorted, startsAt in UTC.
  EXPECT_EQ(core::toJSON(alertPayload(a)),
            R"({"alertname":"CheckoutErrors","status":"firing",)"
            R"("labels":{"alertname":"CheckoutErrors","grafana_folder":"Lab","layer":"2",)"
            R"("service":"checkout"},"annotations":{"summary":"5xx ratio above 5 %"},)"
            R"("startsAt":"2026-12-17T08:15:30.123456789Z","fingerprint":"3c9e0b71d2a4f865",)"
            R"("layer":"2","signature":""})");
  EXPECT_EQ((*got)[1].status, "resolved");
  EXPECT_EQ((*got)[1].starts_at, "2026-12-17T08:05:30Z");
}

TEST(DecodeWebhook, AlertmanagerBody) {
  auto got = decodeWebhook(readFixture("alertmanager_webhook.json"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const WebhookAlert& a = (*got)[0];
  EXPECT_EQ(a.label("signature"), "pod_crashloop");
  // An absent label reads as an empty string, so label() alone cannot tell a missing label from an
  // empty one.
  EXPECT_EQ(a.label("absent"), "");
  EXPECT_EQ(a.starts_at, "2026-12-17T09:00:00.5Z");
  // The signature label read above does not appear here: only labels that locate the target are
  // taken over.
  EXPECT_EQ(core::toJSON(targetFromLabels(a.labels)),
            R"({"namespace":"demo","pod":"checkout-7d9f8b6c5-x2x9q"})");
}

TEST(DecodeWebhook, LowerCaseTimesAreStoredInTheCanonicalForm) {
  struct Case {
    const char* starts_at;
    const char* want;
  };
  // The stored form has capital T and Z, UTC and no trailing zeros in the fraction: .50 becomes
  // .5, and 10:00 at +01:00 becomes 09:00Z.
  constexpr Case kCases[] = {
      {"2026-12-17t09:00:00.50z", "2026-12-17T09:00:00.5Z"},
      {"2026-12-17t10:00:00+01:00", "2026-12-17T09:00:00Z"},
      {"0001-01-01t00:00:00z", "0001-01-01T00:00:00Z"},  // beyond core::Time
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.starts_at);
    // Doubled braces are literal braces to fmt; only the single pair inside the quotes takes the
    // time.
    auto got = decodeWebhook(fmt::format(R"({{"alerts":[{{"startsAt":"{}"}}]}})", c.starts_at));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].starts_at, c.want);
  }
}

TEST(DecodeWebhook, KeysWithoutRegardToCaseAndMissingParts) {
  // The first alert has keys in mixed case, the second nothing but a status, so one body covers
  // both rules.
  auto got = decodeWebhook(
      R"({"ALERTS":[{"Status":"firing","LABELS":{"alertname":"X"},"StartsAt":"2026-01-02T03:04:05Z"},)"
      R"({"status":"firing"}]} trailing text is ignored)");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].status, "firing");
  EXPECT_EQ((*got)[0].label("alertname"), "X");
  // No labels, no annotations, no times: nulls, the zero time, the empty name.
  core::Json p = alertPayload((*got)[1]);
  EXPECT_TRUE(p["labels"].is_null());
  EXPECT_TRUE(p["annotations"].is_null());
  EXPECT_EQ(p["startsAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(p["alertname"], "");
  // Alerts without a fingerprint get one from their labels: equal labels, equal
  // fingerprints; different labels, different ones.
  EXPECT_EQ((*got)[0].fingerprint.size(), 16u);
  EXPECT_NE((*got)[0].fingerprint, (*got)[1].fingerprint);
  EXPECT_EQ(labelsFingerprint(core::Json::parse(R"({"a":"1","b":"2"})")),
            labelsFingerprint(core::Json::parse(R"({"b":"2","a":"1"})")));
  // The values of both sets run together to "12", so a fingerprint over joined values alone would
  // be equal here; label names and boundaries have to count.
  EXPECT_NE(labelsFingerprint(core::Json::parse(R"({"a":"1","b":"2"})")),
            labelsFingerprint(core::Json::parse(R"({"a":"12"})")));

  // An empty list is a success with no alerts, not an error.
  auto empty = decodeWebhook(R"({"receiver":"r","alerts":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DecodeWebhook, RefusesTheWholeBody) {
  struct Case {
    const char* name;
    const char* body;
    // Text the message must contain. An empty string is found in any message, so that case checks
    // the refusal alone.
    const char* error_part;
  };
  // One bad alert refuses the body even after a good one: no partial list comes back.
  constexpr Case kCases[] = {
      {.name = "not JSON", .body = "{", .error_part = ""},
      {.name = "empty", .body = "", .error_part = "EOF"},
      {.name = "alerts not a list", .body = R"({"alerts":{}})", .error_part = "alerts"},
      {.name = "alert not an object", .body = R"({"alerts":[1]})", .error_part = "alerts"},
      {.name = "bad startsAt in the second alert",
       .body = R"({"alerts":[{"status":"firing"},{"startsAt":"yesterday"}]})",
       .error_part = "startsAt"},
      {.name = "endsAt without zone",
       .body = R"({"alerts":[{"endsAt":"2026-01-02T03:04:05"}]})",
       .error_part = "endsAt"},
      {.name = "startsAt a number",
       .body = R"({"alerts":[{"startsAt":5}]})",
       .error_part = "startsAt"},
      {.name = "label not a string",
       .body = R"({"alerts":[{"labels":{"layer":1}}]})",
       .error_part = "labels"},
      {.name = "annotations a list",
       .body = R"({"alerts":[{"annotations":[]}]})",
       .error_part = "annotations"},
      {.name = "status a number", .body = R"({"alerts":[{"status":1}]})", .error_part = "status"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeWebhook(c.body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << got.error().message();
  }
}

TEST(IsRFC3339, Forms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The calendar counts as well as the shape: 29 February passes in 2024, a leap year, and fails
  // in 2023. A lower-case t may separate date and time but a space may not, and an offset needs
  // its colon.
  constexpr Case kCases[] = {
      {"2024-05-02T10:15:30Z", true},
      {"2024-05-02T10:15:30.123456789Z", true},
      {"2024-05-02t10:15:30z", true},
      {"2024-05-02T10:15:30+05:30", true},
      {"2024-05-02T10:15:30.5-08:00", true},
      {"0001-01-01T00:00:00Z", true},
      {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"2024-05-02 10:15:30Z", false},
      {"2024-05-02T10:15:30", false},
      {"2024-05-02T10:15:30+0530", false},
      {"2024-05-02T24:00:00Z", false},
      {"2024-13-02T10:15:30Z", false},
      {"2024-05-02T10:15:30.Z", false},
      {"2024-05-02T10:15:30ZZ", false},
      {"2024-5-2T10:15:30Z", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isRFC3339(c.text), c.ok);
  }
}

TEST(TargetFromLabels, OnlyNonEmptyTargetKeys) {
  // The empty pod is dropped as if absent, and alertname is no target key. Comparing serialised
  // text also fixes the key order, which is not alphabetical.
  EXPECT_EQ(core::toJSON(targetFromLabels(
                core::Json::parse(R"({"namespace":"demo","pod":"","deployment":"web","node":"n1",)"
                                  R"("instance":"legacy-3","alertname":"X"})"))),
            R"({"namespace":"demo","deployment":"web","node":"n1","instance":"legacy-3"})");
  // Null labels give an empty object, not a null or an error.
  EXPECT_EQ(core::toJSON(targetFromLabels(nullptr)), "{}");
}

}  // namespace
}  // namespace alerts
