/*
 * Turns a webhook body into checked alerts, and a checked alert into the JSON sent onward.
 * decodeWebhook takes the list out of the body and gives each element to decodeAlert, which reads
 * the fields, checks label maps and times, and computes a fingerprint where none was sent. The
 * first bad element fails the whole body, so a caller gets the full list or an error. The payload,
 * target and fingerprint builders report no errors and treat a label that is missing or not a
 * string as empty.
 */
#include "alerts/webhook_body.h"

#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace alerts {
namespace {

// Reads exactly n decimal digits from pos, so "07" gives 7. The length test comes before any
// indexing, which lets isRFC3339 call this on text of any length. After a false return, out must
// not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// null stays null; an object must hold strings only.
core::Status checkStringMap(const core::Json& v, std::string_view field) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        fmt::format("alert.{}: expected an object of strings, got {}", field, v.type_name()));
  }
  for (const auto& [k, value] : v.items()) {
    if (!value.is_string()) {
      return core::fail(
          core::ErrorKind::kInvalidArgument,
          fmt::format("alert.{}.{}: expected a string, got {}", field, k, value.type_name()));
    }
  }
  return {};
}

// A time field: absent or null reads as the zero time; a text must be RFC 3339.
core::Status checkTime(const core::Json& alert, std::string_view key, std::string& out) {
  std::string text;
  // Read as raw JSON so that null, a wrong type and a malformed text can each be handled
  // differently below.
  core::Json raw;
  core::FieldReader f(alert, "alert");
  f.read(key, raw);
  RETURN_IF_ERROR(f.status());
  if (raw.is_null()) {
    out = std::string(core::kZeroTimeText);
    return {};
  }
  if (!raw.is_string()) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        fmt::format("alert.{}: expected an RFC 3339 time, got {}", key, raw.type_name()));
  }
  text = raw.get<std::string>();
  // Syntax has to be settled here, because a parseTime failure further down is not an error: it
  // means the time is out of range and its text is kept.
  if (!isRFC3339(text)) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        fmt::format("alert.{}: cannot parse {} as an RFC 3339 time", key, core::quote(text)));
  }
  // Written in UTC like every timestamp of this service. The zero time that senders put in
  // endsAt lies outside the range of core::Time; such times keep their text, with the
  // letters written in upper case like every other.
  if (auto t = core::parseTime(text)) {
    out = core::formatTime(*t);
  } else {
    out = text;
    // Replacing across the whole text is harmless, since T and Z are the only letters a valid time
    // can contain.
    std::replace(out.begin(), out.end(), 't', 'T');
    std::replace(out.begin(), out.end(), 'z', 'Z');
  }
  return {};
}

core::Result<WebhookAlert> decodeAlert(const core::Json& v) {
  if (!v.is_object() && !v.is_null()) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "alerts: expected objects, got " + std::string(v.type_name()));
  }
  WebhookAlert a;
  core::FieldReader f(v, "alert");
  f.read("status", a.status)
      .read("labels", a.labels)
      .read("annotations", a.annotations)
      .read("fingerprint", a.fingerprint);
  RETURN_IF_ERROR(f.status());
  // The maps must be checked before the fingerprint is computed: labelsFingerprint hashes a
  // non-string value as empty text, so differing labels could otherwise get the same fingerprint.
  RETURN_IF_ERROR(checkStringMap(a.labels, "labels"));
  RETURN_IF_ERROR(checkStringMap(a.annotations, "annotations"));
  RETURN_IF_ERROR(checkTime(v, "startsAt", a.starts_at));
  // The end time is validated and then discarded; WebhookAlert has no field for it.
  std::string ends_at;
  RETURN_IF_ERROR(checkTime(v, "endsAt", ends_at));
  if (a.fingerprint.empty()) {
    a.fingerprint = labelsFingerprint(a.labels);
  }
  return a;
}

}  // namespace

std::string WebhookAlert::label(std::string_view key) const {
  if (!labels.is_object()) {
    return {};
  }
  auto it = labels.find(key);
  if (it == labels.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

core::Result<std::vector<WebhookAlert>> decodeWebhook(std::string_view body) {
  ASSIGN_OR_RETURN(core::Json doc, core::decodeFirstValue(body));
  core::Json list;
  core::FieldReader f(doc, "grafanaWebhook");
  f.read("alerts", list);
  RETURN_IF_ERROR(f.status());
  std::vector<WebhookAlert> out;
  // A missing or null list is a valid body with no alerts, while any other non-list is an error.
  if (list.is_null()) {
    return out;
  }
  if (!list.is_array()) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        "grafanaWebhook.alerts: expected a list, got " + std::string(list.type_name()));
  }
  out.reserve(list.size());
  for (const core::Json& v : list) {
    ASSIGN_OR_RETURN(WebhookAlert a, decodeAlert(v));
    out.push_back(std::move(a));
  }
  return out;
}

bool isRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test must precede the direct indexing that follows. 20 is the length of the shortest
  // valid form, such as "2024-05-01T12:00:00Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return false;
  }
  using namespace std::chrono;
  // The calendar check knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does
  // not. A leap second written as :60 is refused.
  if (!year_month_day{year(y), month(unsigned(mo)), day(unsigned(d))}.ok() || h > 23 || mi > 59 ||
      sec > 59) {
    return false;
  }
  // Index 19 is the first character after the seconds. In "2024-05-01T12:00:00.25Z" the digits
  // start at 20 and the loop stops at 22, on the Z; a dot without digits is refused.
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
    }
    if (i == start) {
      return false;
    }
  }
  if (i >= s.size()) {
    return false;
  }
  if (s[i] == 'Z' || s[i] == 'z') {
    return i + 1 == s.size();
  }
  int oh, om;
  // Requiring exactly six remaining characters, as in "+02:00", keeps s[i + 3] in range and rules
  // out trailing text.
  return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && digits(s, i + 1, 2, oh) &&
         s[i + 3] == ':' && digits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

core::Json alertPayload(const WebhookAlert& a) {
  core::Json p = core::Json::object();
  // label() gives an empty string for a missing label, so alertname, layer and signature are
  // present in every payload.
  p["alertname"] = a.label("alertname");
  p["status"] = a.status;
  p["labels"] = core::sortKeys(a.labels);
  p["annotations"] = core::sortKeys(a.annotations);
  p["startsAt"] = a.starts_at;
  p["fingerprint"] = a.fingerprint;
  p["layer"] = a.label("layer");
  p["signature"] = a.label("signature");
  return p;
}

core::Json targetFromLabels(const core::Json& labels) {
  core::Json out = core::Json::object();
  if (!labels.is_object()) {
    return out;
  }
  for (const char* key : {"namespace", "pod", "deployment", "node", "instance"}) {
    auto it = labels.find(key);
    // Empty and non-string labels are left out, so a key present in the result has a usable value.
    if (it != labels.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out[key] = *it;
    }
  }
  return out;
}

std::string labelsFingerprint(const core::Json& labels) {
  // FNV-1a over "name\xffvalue\xff" in name order; stable across restarts and hosts.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    // The unsigned type matters: a signed char above 127 would be sign-extended and change the
    // upper bits of the hash. The multiplication wraps modulo 2^64 by design of the hash.
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // The closing byte marks where each text ends, so "ab" then "c" hashes differently from "a"
    // then "bc".
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  // Sorting first makes the result independent of the order in which the sender wrote the labels.
  const core::Json sorted = core::sortKeys(labels);
  if (sorted.is_object()) {
    for (const auto& [k, v] : sorted.items()) {
      mix(k);
      mix(v.is_string() ? v.get_ref<const std::string&>() : std::string());
    }
  }
  return fmt::format("{:016x}", h);
}

}  // namespace alerts
