/*
 * Turns seconds into a duration, clamped to ±9223372036 so the nanoseconds fit 64 bits.
 */
#include "campaign/runner_settings.h"

#include <algorithm>
#include <cstdint>

namespace campaign {

core::Duration secondsDuration(int64_t n) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000;
  return std::chrono::seconds(std::clamp(n, -kMax, kMax));
}

}  // namespace campaign
