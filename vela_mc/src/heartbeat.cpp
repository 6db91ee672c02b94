// The command heartbeat and its nested widening.
#include "vela_mc/heartbeat.h"

#include <limits>

#include "mock/ChibiOS/ch.h"

namespace vela {

// Checks that the last pulse is no older than a time-out in milliseconds, where zero disables the
// check. Nested widen() calls are counted; the outermost saves and replaces the time-out, so
// configure() meanwhile writes saved_timeout, which the last restore() puts back.
void heartbeat_t::configure(std::int64_t timeout_ms) {
  if (widenings > 0) {
    saved_timeout = timeout_ms;
  } else {
    timeout = timeout_ms;
  }
}

void heartbeat_t::reset() { last_pulse = chVTGetSystemTime(); }

bool heartbeat_t::is_valid() const {
  if (timeout == 0) return true;
  const float ticks = static_cast<float>(timeout) / 1000.0f * 10000.0f;
  // Clamped so the conversion stays defined for any time-out.
  std::uint32_t limit = 0;
  if (ticks >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
    limit = std::numeric_limits<std::uint32_t>::max();
  } else if (ticks > 0.0f) {
    limit = static_cast<std::uint32_t>(ticks);
  }
  return chVTTimeElapsedSinceX(last_pulse) <= limit;
}

void heartbeat_t::widen() {
  if (widenings++ == 0) {
    saved_timeout = timeout;
    timeout = kWideTimeoutMs;
    reset();
  }
}

void heartbeat_t::restore() {
  if (widenings == 0) return;
  if (--widenings == 0) {
    // The pulse is renewed first, so the restored time-out never meets an age built up under the
    // wide one.
    reset();
    timeout = saved_timeout;
  }
}

}  // namespace vela
