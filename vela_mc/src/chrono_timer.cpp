// Elapsed time between chrono ticks and the stopwatch on them.
#include "vela_mc/chrono_timer.h"

namespace chrono_timer {

units::time::microsecond_t time_elapsed(std::uint32_t start, std::uint32_t end) {
  // Unsigned subtraction stays right across one counter wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks.
  // Spans of 2^32 ticks or more lose their whole turns.
  const std::uint32_t ticks = end - start;
  return units::time::microsecond_t(static_cast<float>(ticks) /
                                    static_cast<float>(kTickFrequency) * 1e6f);
}

units::time::microsecond_t time_elapsed_since(std::uint32_t start) {
  return time_elapsed(start, ticks_now());
}

units::time::microsecond_t time_elapsed_update(std::uint32_t& tick) {
  // One reading serves as both the end of this interval and the start of the next, so no ticks are
  // lost between calls.
  const std::uint32_t now = ticks_now();
  const units::time::microsecond_t elapsed = time_elapsed(tick, now);
  tick = now;
  return elapsed;
}

StopWatch::StopWatch() : start_tick(ticks_now()) {}

units::time::microsecond_t StopWatch::time_elapsed() const {
  return time_elapsed_since(start_tick);
}

units::time::microsecond_t StopWatch::time_elapsed_reset() {
  return time_elapsed_update(start_tick);
}

}  // namespace chrono_timer
