// The state feed's period from a requested frequency.
#include "vela_mc/state_feed_period.h"

#include <cstdint>
#include <limits>

namespace vela {

std::optional<sysinterval_t> state_feed_period_ticks(units::frequency::hertz_t f) {
  const float hz = f.value();
  if (!(hz > 0.0f)) return TIME_INFINITE;
  if (hz > kMaxStateFeedFreqHz) return std::nullopt;
  const float microseconds = 1e6f / hz;
  if (!(microseconds < static_cast<float>(std::numeric_limits<std::int32_t>::max()))) {
    return TIME_INFINITE;
  }
  // 100 microseconds per tick.
  return static_cast<sysinterval_t>(static_cast<std::int32_t>(microseconds) / 100);
}

}  // namespace vela
