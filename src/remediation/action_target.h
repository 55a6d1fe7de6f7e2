// Reading an action's target: a generic JSON object whose keys each action reads as it needs.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace remediation {

// The value under key when it is a JSON string, else "". A null or non-object target reads
// like an empty object.
std::string str(const core::Json& target, std::string_view key);

// The value under key as an integer when it is a number (a fraction cut toward zero,
// saturating at the ends of int64), else 0.
int64_t num(const core::Json& target, std::string_view key);

// Refuses a target whose count the action needs is unusable: "replicas" of k8s.scale and
// "size" of mig.resize must be present and numbers from 0 to 2^31-1 once a fraction is cut
// toward zero (3.7 counts as 3, -0.5 is refused as negative). Other actions take no count.
// kInvalidArgument with a message naming the field.
core::Status checkCount(std::string_view action_id, const core::Json& target);

// The managed instance group an action names: the target's "mig", else the environment
// variable LEGACY_MIG (read at each call), else "brackwin-legacy".
std::string migName(const core::Json& target);

}  // namespace remediation
