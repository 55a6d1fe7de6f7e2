#include "remediation/action_target.h"

#include "core/env.h"

#include <cmath>
#include <limits>

namespace remediation {
namespace {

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
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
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

std::string migName(const core::Json& target) {
  std::string mig = str(target, "mig");
  if (!mig.empty()) {
    return mig;
  }
  return core::env("LEGACY_MIG", "brackwin-legacy");
}

}  // namespace remediation
