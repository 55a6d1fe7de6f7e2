/*
 * Reads fields from an action's JSON target and vets its counts. str and num are lenient: a
 * missing or wrongly typed field becomes an empty string or 0. checkCount is strict and must run
 * before num is relied on, since a missing "replicas" would otherwise read as 0 and scale the
 * deployment to nothing.
 */
#include "remediation/action_target.h"

#include "core/env.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace remediation {
namespace {

// The pointer leads into target, so it must not outlive it.
const core::Json* field(const core::Json& target, std::string_view key) {
  if (!target.is_object()) {
    return nullptr;
  }
  auto it = target.find(std::string(key));
  return it == target.end() ? nullptr : &*it;
}

}  // namespace

std::string str(const core::Json& target, std::string_view key) {
  const core::Json* v = field(target, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t num(const core::Json& target, std::string_view key) {
  const core::Json* v = field(target, key);
  if (v == nullptr || !v->is_number()) {
    return 0;
  }
  // Tested first because is_number_integer also holds for unsigned values; reading one above
  // int64's maximum as signed would wrap.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
  // Cuts toward zero, so -3.7 gives -3. The bounds below are 2^63, because int64's maximum, 2^63 -
  // 1, has no exact double; hence ">=".
  double d = std::trunc(v->get<double>());
  // Converting a double outside int64's range is undefined; clamp first.
  if (d >= 9.2233720368547758e18) {
    return std::numeric_limits<int64_t>::max();
  }
  if (d <= -9.2233720368547758e18) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

core::Status checkCount(std::string_view action_id, const core::Json& target) {
  std::string_view key;
  if (action_id == "k8s.scale") {
    key = "replicas";
  } else if (action_id == "mig.resize") {
    key = "size";
  } else {
    return {};
  }
  auto refuse = [&](std::string_view why) {
    return core::fail(core::ErrorKind::kInvalidArgument, fmt::format("target.{} {}", key, why));
  };
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const core::Json* v = field(target, key);
  // An explicit null counts as missing.
  if (v == nullptr || v->is_null()) {
    return refuse("is required for " + std::string(action_id));
  }
  const std::string range = fmt::format("must be an integer from 0 to {}", kMax);
  // Compared as unsigned, so a huge value cannot turn negative and slip under the limit.
  if (v->is_number_unsigned()) {
    return v->get<uint64_t>() <= uint64_t(kMax) ? core::Status{} : refuse(range);
  }
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    return n >= 0 && n <= kMax ? core::Status{} : refuse(range);
  }
  if (v->is_number_float()) {
    // A fraction is cut toward zero, as execution reads it (num): 3.7 asks for 3.
    const double d = v->get<double>();
    // The sign is tested before the cut, so -0.5 is refused although it would truncate to zero,
    // while 2147483647.5 passes as 2147483647.
    return std::isfinite(d) && d >= 0 && std::trunc(d) <= double(kMax) ? core::Status{}
                                                                       : refuse(range);
  }
  // Strings, booleans, arrays and objects end here: a quoted "3" is refused, where num would read
  // it as 0.
  return refuse(range);
}

std::string migName(const core::Json& target) {
  std::string mig = str(target, "mig");
  if (!mig.empty()) {
    return mig;
  }
  return core::env("LEGACY_MIG", "brackwin-legacy");
}

}  // namespace remediation
