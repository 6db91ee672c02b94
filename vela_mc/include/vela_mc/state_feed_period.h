// The state feed's period from a requested frequency.
#pragma once

#include <optional>

#include "app_utils/units.h"
#include "mock/ChibiOS/ch.h"

namespace vela {

// The fastest periodic state feed.
inline constexpr float kMaxStateFeedFreqHz = 1000.0f;

// The feed thread's period in RTOS ticks for f: whole microseconds of 1 s / f (truncated),
// then whole ticks of 100 us (truncated). At most 0 Hz, NaN, or a period beyond a signed
// 32-bit microsecond count (below about 0.000466 Hz): TIME_INFINITE, the periodic feed off.
// Above 1000 Hz: no value, the request is ignored.
std::optional<sysinterval_t> state_feed_period_ticks(units::frequency::hertz_t f);

}  // namespace vela
