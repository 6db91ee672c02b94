// The command heartbeat: its expiry in RTOS ticks and the nested widening of long operations.
#include "vela_mc/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "mock/ChibiOS/ch.h"

namespace {

using mock_test::SimulatedThreadRunner;
using namespace std::chrono_literals;

// Runs the script on a simulated thread with a fresh heartbeat (1000 ms, no pulse yet); the
// validity its checks saw, in order.
std::vector<bool> validity_seen(
    const std::function<void(vela::heartbeat_t&, std::vector<bool>&)>& script,
    std::chrono::microseconds limit) {
  SimulatedThreadRunner runner;
  std::vector<bool> seen;
  runner.run(
      [&] {
        vela::heartbeat_t heartbeat;
        script(heartbeat, seen);
      },
      limit);
  EXPECT_FALSE(runner.error);
  return seen;
}

TEST(Heartbeat, StartsWithOneSecondAndNoPulse) {
  const vela::heartbeat_t heartbeat;
  EXPECT_EQ(heartbeat.get_timeout(), 1000);
  EXPECT_EQ(heartbeat.last_pulse, 0u);
}

TEST(Heartbeat, ExpiresOnTheFirstTickPastTheTimeOut) {
  const std::vector<bool> valid = validity_seen(
      [](vela::heartbeat_t& heartbeat, std::vector<bool>& seen) {
        heartbeat.configure(1000);
        chThdSleepMicroseconds(500);
        heartbeat.reset();
        chThdSleepMilliseconds(1000);
        seen.push_back(heartbeat.is_valid());  // exactly 10000 ticks
        chThdSleepMicroseconds(100);
        seen.push_back(heartbeat.is_valid());  // 10001 ticks
        heartbeat.reset();
        seen.push_back(heartbeat.is_valid());
      },
      5s);
  EXPECT_EQ(valid, (std::vector<bool>{true, false, true}));
}

TEST(Heartbeat, ATimeOutOfZeroNeverExpiresAndANegativeOneAlwaysHas) {
  const std::vector<bool> valid = validity_seen(
      [](vela::heartbeat_t& heartbeat, std::vector<bool>& seen) {
        heartbeat.reset();
        chThdSleepMicroseconds(100);
        heartbeat.configure(0);
        chThdSleepMilliseconds(2000);
        seen.push_back(heartbeat.is_valid());
        heartbeat.configure(-5);
        seen.push_back(heartbeat.is_valid());
      },
      5s);
  EXPECT_EQ(valid, (std::vector<bool>{true, false}));
}

// A widening is a window of its own: started long after the last pulse, it still gives its
// whole minute.
TEST(Heartbeat, AWideningCountsItsMinuteFromItsStart) {
  const std::vector<bool> valid = validity_seen(
      [](vela::heartbeat_t& heartbeat, std::vector<bool>& seen) {
        heartbeat.reset();
        chThdSleepSeconds(61);
        heartbeat.widen();
        seen.push_back(heartbeat.is_valid());
        chThdSleepMilliseconds(60000);
        seen.push_back(heartbeat.is_valid());  // exactly 600000 ticks
        chThdSleepMicroseconds(100);
        seen.push_back(heartbeat.is_valid());
      },
      200s);
  EXPECT_EQ(valid, (std::vector<bool>{true, true, false}));
}

TEST(Heartbeat, OverlappingWideningsRestoreOnlyAtTheLastAndPulse) {
  SimulatedThreadRunner runner;
  std::vector<long long> timeouts;
  std::uint32_t pulse_after_restore = 0;
  std::uint32_t now_at_restore = 0;
  runner.run([&] {
    vela::heartbeat_t heartbeat;
    heartbeat.configure(250);
    heartbeat.widen();  // a store
    timeouts.push_back(heartbeat.get_timeout());
    heartbeat.widen();  // an input lock during the store
    heartbeat.restore();  // the store ends first
    timeouts.push_back(heartbeat.get_timeout());
    chThdSleepMicroseconds(700);
    now_at_restore = chVTGetSystemTime();
    heartbeat.restore();  // the lock ends
    timeouts.push_back(heartbeat.get_timeout());
    pulse_after_restore = heartbeat.last_pulse;
    heartbeat.restore();  // an unmatched restore changes nothing
    timeouts.push_back(heartbeat.get_timeout());
  });
  EXPECT_FALSE(runner.error);
  EXPECT_EQ(timeouts, (std::vector<long long>{60000, 60000, 250, 250}));
  EXPECT_EQ(pulse_after_restore, now_at_restore);
  EXPECT_GT(now_at_restore, 0u);
}

TEST(Heartbeat, ConfiguringWhileWidenedTakesEffectAtTheRestore) {
  SimulatedThreadRunner runner;
  std::vector<long long> timeouts;
  runner.run([&] {
    vela::heartbeat_t heartbeat;
    heartbeat.widen();
    heartbeat.configure(300);
    timeouts.push_back(heartbeat.get_timeout());
    heartbeat.restore();
    timeouts.push_back(heartbeat.get_timeout());
  });
  EXPECT_FALSE(runner.error);
  EXPECT_EQ(timeouts, (std::vector<long long>{60000, 300}));
}

}  // namespace
