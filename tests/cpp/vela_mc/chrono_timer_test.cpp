// Elapsed time between chrono ticks: 280 MHz, modulo 2^32.
#include "vela_mc/chrono_timer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ChronoTimer, ElapsedTimeIsTheModularTickDifferenceAt280MHz) {
  const struct {
    std::uint32_t start;
    std::uint32_t end;
    float us;
  } cases[] = {
      {0, 280, 1.0f},
      {1000, 71000, 250.0f},
      {0xFFFFFFF0u, 16, 32.0f / 280.0f},  // across the wrap: 32 ticks, not a huge value
      {16, 0xFFFFFFF0u + 16u, 4294967280.0f / 280.0f},
      {5, 5, 0.0f},
      {0, 280000000u, 1e6f},  // one second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_FLOAT_EQ(chrono_timer::time_elapsed(c.start, c.end).value(), c.us);
  }
}

TEST(ChronoTimer, StoppedCounterMeasuresToTickZero) {
  // The counter reads 0 while it is not started.
  EXPECT_FLOAT_EQ(chrono_timer::time_elapsed_since(0xFFFFFF00u).value(), 256.0f / 280.0f);
  chrono_timer::StopWatch watch;
  EXPECT_EQ(watch.time_elapsed().value(), 0.0f);
  std::uint32_t tick = 280;
  EXPECT_FLOAT_EQ(chrono_timer::time_elapsed_update(tick).value(),
                  (4294967296.0f - 280.0f) / 280.0f);
  EXPECT_EQ(tick, 0u);
}

}  // namespace
