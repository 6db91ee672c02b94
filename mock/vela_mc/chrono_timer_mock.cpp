// The chrono counter of the simulated board: simulated time since zero in ticks of 280 MHz.
#include <cstdint>

#include "mock/thread_sim.h"
#include "vela_mc/chrono_timer.h"

namespace chrono_timer {

constinit thread_local bool _is_started = false;

void init() { _is_started = true; }

void deinit() { _is_started = false; }

std::uint32_t ticks_now() {
  if (!_is_started) return 0;
  const std::int64_t ns =
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch().count();
  if (ns <= 0) return 0;
  // ns * 280e6 / 1e9 = ns * 7 / 25, in integers: a count through single precision would grow
  // coarse as simulated time passes (65,536 ns steps around 1000 s) until short intervals
  // measured zero. Split so the product cannot overflow.
  const std::int64_t ticks = ns / 25 * 7 + ns % 25 * 7 / 25;
  return static_cast<std::uint32_t>(ticks);
}

}  // namespace chrono_timer
