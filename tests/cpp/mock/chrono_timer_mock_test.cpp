// The chrono counter of the simulated board: 280 MHz ticks of simulated time, exact however
// long the simulation has run, wrapping at 32 bits, and 0 while it is not started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "simulated_thread_runner.h"
#include "vela_mc/chrono_timer.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Sleeps to each time (since zero, in increasing order) and reads the counter there.
std::vector<std::uint32_t> ticks_at(const std::vector<microseconds>& times) {
  std::vector<std::uint32_t> ticks;
  mock_test::SimulatedThreadRunner runner;
  runner.run(
      [&] {
        chrono_timer::init();
        for (const microseconds t : times) {
          chThdSleepMicroseconds((t - mock_test::simNow()).count());
          ticks.push_back(chrono_timer::ticks_now());
        }
      },
      times.back() + 1s);
  EXPECT_FALSE(runner.error);
  return ticks;
}

TEST(ChronoTimerMock, CountsSimulatedTimeAt280MHz) {
  EXPECT_EQ(ticks_at({0us, 1us, 250us, 1s}),
            (std::vector<std::uint32_t>{0, 280, 70000, 280000000}));
}

TEST(ChronoTimerMock, CountWrapsAt32Bits) {
  // 2^32 ticks are 15,339,168.9 us: 256 ticks before the wrap, then 24 after it.
  EXPECT_EQ(ticks_at({15'339'168us, 15'339'169us}), (std::vector<std::uint32_t>{4294967040u, 24u}));
}

TEST(ChronoTimerMock, ShortIntervalsStayExactAfterHoursOfSimulatedTime) {
  // Through single precision these would read coarse steps of up to 65,536 ns, down to zero.
  struct case_t {
    microseconds start;
    microseconds interval;
  };
  const case_t cases[] = {{1000s, 1us}, {1800s, 250us}, {7200s, 1ms}, {7200s, 1us}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.start.count());
    const std::vector<std::uint32_t> ticks = ticks_at({c.start, c.start + c.interval});
    const std::uint32_t elapsed = ticks[1] - ticks[0];
    EXPECT_EQ(elapsed, static_cast<std::uint32_t>(c.interval.count() * 280));
    EXPECT_FLOAT_EQ(chrono_timer::time_elapsed(ticks[0], ticks[1]).value(),
                    static_cast<float>(c.interval.count()));
  }
}

TEST(ChronoTimerMock, ReadsZeroBeforeInitAndAfterDeinit) {
  std::vector<std::uint32_t> ticks;
  mock_test::SimulatedThreadRunner runner;
  runner.run([&] {
    chThdSleepMicroseconds(10);
    ticks.push_back(chrono_timer::ticks_now());
    chrono_timer::init();
    ticks.push_back(chrono_timer::ticks_now());
    chrono_timer::deinit();
    ticks.push_back(chrono_timer::ticks_now());
  });
  EXPECT_EQ(ticks, (std::vector<std::uint32_t>{0, 2800, 0}));
}

TEST(ChronoTimerMock, StopWatchMeasuresSimulatedTime) {
  std::vector<float> elapsed;
  mock_test::SimulatedThreadRunner runner;
  runner.run([&] {
    chrono_timer::init();
    chrono_timer::StopWatch watch;
    chThdSleepMicroseconds(250);
    elapsed.push_back(watch.time_elapsed().value());
    elapsed.push_back(watch.time_elapsed_reset().value());
    chThdSleepMicroseconds(40);
    elapsed.push_back(watch.time_elapsed().value());
    std::uint32_t tick = chrono_timer::ticks_now();
    chThdSleepMicroseconds(7);
    elapsed.push_back(chrono_timer::time_elapsed_update(tick).value());
    elapsed.push_back(chrono_timer::time_elapsed_since(tick).value());
  });
  ASSERT_EQ(elapsed.size(), 5u);
  EXPECT_FLOAT_EQ(elapsed[0], 250.0f);
  EXPECT_FLOAT_EQ(elapsed[1], 250.0f);
  EXPECT_FLOAT_EQ(elapsed[2], 40.0f);
  EXPECT_FLOAT_EQ(elapsed[3], 7.0f);
  EXPECT_FLOAT_EQ(elapsed[4], 0.0f);  // the update moved the tick to now
}

}  // namespace
