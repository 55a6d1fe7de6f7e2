// The alert webhook's request body: the sender's alert list as this service reads it (the
// same fields in Grafana's and Alertmanager's bodies), and the alert payload built from each
// alert for events and diagnosis calls.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace alerts {

// Largest webhook body read; a longer one is refused as undecodable.
inline constexpr size_t kMaxWebhookBody = 1 << 20;

struct WebhookAlert {
  std::string status;
  core::Json labels;       // an object of strings, or null when absent
  core::Json annotations;  // an object of strings, or null when absent
  std::string starts_at;   // RFC 3339 in UTC as the JSON writer writes timestamps
  std::string fingerprint;

  // The label's value; empty when absent.
  std::string label(std::string_view key) const;
};

// Decodes the first JSON value of body. Keys match without regard to letter case; keys this
// service does not read are ignored. Every startsAt and endsAt must be an RFC 3339 time, and
// labels and annotations objects of strings. An alert without a fingerprint (old
// Alertmanager releases) gets one computed from its labels, so that distinct alerts never
// share one. Errors (kInvalidArgument) carry the decoder's text without a prefix.
[[nodiscard]] core::Result<std::vector<WebhookAlert>> decodeWebhook(std::string_view body);

// Whether text is an RFC 3339 date-time: "YYYY-MM-DDThh:mm:ss[.frac](Z|±hh:mm)", fields in
// their ranges ('t' and 'z' accepted as Go accepts them).
bool isRFC3339(std::string_view text);

// The alert payload: alertname, status, labels, annotations, startsAt, fingerprint, layer,
// signature, in that order; labels and annotations with their keys in byte order.
core::Json alertPayload(const WebhookAlert& a);

// For each of namespace, pod, deployment, node and instance whose label is not empty, that
// label; an object, empty when none is set.
core::Json targetFromLabels(const core::Json& labels);

// The fingerprint of a label set when the sender gave none: 16 hexadecimal digits of a hash
// over the labels in name order.
std::string labelsFingerprint(const core::Json& labels);

}  // namespace alerts
