// Real-time pacing: what a step does for a given lead or lag, the lag warnings, the real-time
// reading and the statistics line.
#include "mock/real_time_pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "test_simulations.h"
#include "test_support/eventually.h"

namespace mock_test {
namespace {

using std::chrono::nanoseconds;

// One row: the first three times go into plan_pacing, the last three fields are the step expected
// back.
struct PacingCase {
  const char* name;
  microseconds next;
  microseconds real;
  // Warnings are spaced by more than 3 s of `next`, not of `real`: with 3500 ms here, `next` at
  // 6500 ms stays quiet although `real` is already 3150 ms later, and 6501 ms warns.
  nanoseconds last_warning;
  microseconds sleep;
  bool warn;
  // Nonzero only in rows that warn, as `real` - `next`: 6700 - 6501 = 199 ms. A lag that goes
  // unreported is expected as 0.
  microseconds lag;
};

TEST(RealTimePacing, EachLeadOrLagGetsItsStep) {
  const PacingCase cases[] = {
      {"250 ms ahead sleeps 250 ms", 250ms, 0us, 0ns, 250ms, false, 0us},
      {"in step", 1s, 1s, 0ns, 0us, false, 0us},
      {"50 ms behind goes on", 1s, 1050ms, 0ns, 0us, false, 0us},
      {"exactly 100 ms behind goes on", 5s, 5100ms, 0ns, 0us, false, 0us},
      {"150 ms behind within the first 3 s", 2s, 2150ms, 0ns, 0us, false, 0us},
      {"150 ms behind at 3.5 s warns", 3500ms, 3650ms, 0ns, 0us, true, 150ms},
      {"next warning not before 6.5 s", 6500ms, 6650ms, 3500ms, 0us, false, 0us},
      {"after 6.5 s it warns again", 6501ms, 6700ms, 3500ms, 0us, true, 199ms},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const vela::pacing_step_t step = vela::plan_pacing(c.next, c.real, c.last_warning);
    EXPECT_EQ(step.sleep, c.sleep);
    EXPECT_EQ(step.warn, c.warn);
    EXPECT_EQ(step.lag, c.lag);
  }
}

TEST(RealTimePacing, AStopEndsAPacingSleepAtOnce) {
  // The firmware idles for an hour: the first step sleeps an hour of real time.
  TickingSimulation sim(std::chrono::hours(1));
  sim.set_track_real_time(true);
  sim.start();
  sim.resume(false);
  // Stopping before the first step would leave the pacing sleep untested.
  ASSERT_TRUE(vela::testing::eventually([&] { return sim.simulated_steps() != 0; }))
      << "waited in vain for the first step";
  sim.stop();
  EXPECT_FALSE(sim.is_running());
  // Still zero because the stop cut the idle hour short.
  EXPECT_EQ(sim.ticks.load(), 0);
}

TEST(RealTimePacing, RealTimeIsZeroUntilTheStartUpIsDone) {
  TickingSimulation sim;
  sim.set_track_real_time(true);
  // Tracking is switched on but the simulation was never started, so there is no real time to
  // report yet.
  EXPECT_EQ(sim.real_time(), 0us);
  EXPECT_TRUE(sim.is_tracking_real_time());
}

TEST(RealTimePacing, SwitchingPacingIsLoggedWithItsValue) {
  TickingSimulation sim;
  sim.set_verbose(1);
  testing::internal::CaptureStdout();
  sim.set_track_real_time(true);
  sim.set_track_real_time(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[sim] true\n[sim] false\n");
  sim.set_verbose(0);
}

TEST(RealTimePacing, StatisticsOfAnUnpacedSimulationAreOneLineEndingInABlank) {
  TickingSimulation sim(100us);
  sim.run(std::uint64_t{10});
  testing::internal::CaptureStdout();
  sim.print_sim_stats();
  const std::string out = testing::internal::GetCapturedStdout();
  // 10 steps of 100 us make the 1 ms; the text after "in " varies by run, so only both ends are
  // compared.
  EXPECT_TRUE(out.starts_with("[sim] Simulated 1ms / 10 steps in ")) << out;
  EXPECT_TRUE(out.ends_with(" \n")) << out;
  // The first newline is also the last character. Empty output would pass here too (npos on both
  // sides), but the prefix check fails on it.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

}  // namespace
}  // namespace mock_test
