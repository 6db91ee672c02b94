// The longest duration the packet transport adds to a clock's time points. Time-outs,
// periods and floors come from callers (Python's timedelta reaches millions of years), and
// the clocks' nanosecond time points overflow long before a duration's own limit.
#pragma once

#include <algorithm>
#include <chrono>

namespace vela::detail {

// A hundred years: longer than any wait means, short enough to add to any present time.
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// d, cut to at most kLongestWait either way.
constexpr std::chrono::milliseconds bounded_wait(std::chrono::milliseconds d) {
  return std::clamp(d, -kLongestWait, kLongestWait);
}

}  // namespace vela::detail
