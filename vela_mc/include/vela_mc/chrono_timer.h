// Elapsed time on the free-running 32-bit chrono counter of 280 MHz: differences of two tick
// counts, and a stopwatch. The counter wraps every 2^32 ticks (about 15.34 s), so intervals
// measured with it must be shorter than that. The counter itself is the board's (the
// simulated board counts simulated time, mock/vela_mc/chrono_timer_mock.cpp).
#pragma once

#include <cstdint>

#include "app_utils/units.h"

namespace chrono_timer {

// Ticks per second: the 27.5 MHz reference rounded up to whole megahertz (28), times ten.
inline constexpr std::uint32_t kTickFrequency = 28u * 10'000'000u;

// ---- Counter hardware -------------------------------------------------------------------------

void init();
void deinit();
// The tick count; 0 while the counter is not started.
std::uint32_t ticks_now();

// ---- Elapsed time -----------------------------------------------------------------------------

// (end - start) modulo 2^32, in microseconds: one wrap between the two is harmless.
units::time::microsecond_t time_elapsed(std::uint32_t start, std::uint32_t end);
units::time::microsecond_t time_elapsed_since(std::uint32_t start);
// The time since tick, which then becomes the current tick.
units::time::microsecond_t time_elapsed_update(std::uint32_t& tick);

// Measures from its construction or its last reset.
class StopWatch {
 public:
  StopWatch();
  units::time::microsecond_t time_elapsed() const;
  // The time since the start; the stopwatch then restarts at the current tick.
  units::time::microsecond_t time_elapsed_reset();

 private:
  std::uint32_t start_tick;
};

}  // namespace chrono_timer
