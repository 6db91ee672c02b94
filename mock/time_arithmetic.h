// Deadlines and duration conversions of the simulation that saturate at the ends of the 64-bit
// nanosecond range instead of overflowing: a firmware sleep of absurd length waits "forever".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace mock {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Whether now + d, in nanoseconds, lies beyond the largest time point.
inline bool deadlineSaturates(TimePoint now, std::chrono::microseconds d) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (d.count() <= 0) return false;
  if (d.count() > kMax / 1000) return true;
  const std::int64_t since_zero = now.time_since_epoch().count();
  return since_zero > 0 && d.count() * 1000 > kMax - since_zero;
}

// now + d; the largest time point when that lies beyond it. A negative d reaching below the
// smallest time point gives the smallest.
inline TimePoint deadlineAfter(TimePoint now, std::chrono::microseconds d) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (deadlineSaturates(now, d)) return TimePoint::max();
  if (d.count() < 0) {
    const std::int64_t since_zero = now.time_since_epoch().count();
    const std::int64_t lowest = kMin - std::min<std::int64_t>(since_zero, 0);
    if (d.count() < kMin / 1000 || d.count() * 1000 < lowest) {
      return TimePoint::min();
    }
  }
  return now + d;
}

// count * unit_in_us microseconds, clamped to the 64-bit microsecond range.
inline std::chrono::microseconds saturatingMicroseconds(std::int64_t count,
                                                       std::int64_t unit_in_us) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (count > kMax / unit_in_us) return std::chrono::microseconds::max();
  if (count < -(kMax / unit_in_us)) return -std::chrono::microseconds::max();
  return std::chrono::microseconds{count * unit_in_us};
}

}  // namespace mock
