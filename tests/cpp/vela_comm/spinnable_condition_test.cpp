// The reply waits' condition: a spin ends on the next notification and returns with the lock
// held, and a spin whose time is over, or that the spin gate stops, neither waits nor lets
// the lock go.
#include "vela_comm/detail/spinnable_condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "transport_test_support.h"

namespace vela::detail {
namespace {

using clock = SpinnableCondition::clock;

TEST(SpinnableCondition, ASpinEndsOnTheNextNotificationWithTheLockHeld) {
  std::mutex mutex;
  SpinnableCondition changed;
  // The process's gate closes whenever the machine has no core to spare, and a closed gate
  // ends the spin before the notification; this check is about a spin that runs.
  SpinGate gate = SpinGate::never_closing();
  int value = 0;  // mutex
  std::atomic<bool> locked{false};
  auto spun = std::async(std::launch::async, [&] {
    std::unique_lock lock(mutex);
    locked = true;
    // A spin that outlasts the hang limit: only the notification ends it in time.
    const bool result = changed.spin_for_notification(lock, clock::now() + 2 * vela::testing::kHangLimit, gate);
    return result && lock.owns_lock() && value == 1;
  });
  ASSERT_TRUE(vela::testing::eventually([&] { return locked.load(); }));
  {
    const std::lock_guard guard(mutex);  // taken once the spin lets it go
    value = 1;
  }
  changed.notify_all();
  EXPECT_TRUE(vela::testing::finished(spun, "the spin to end on the notification"));
}

// A spin that cannot run (its time is over, or the machine has no core to spare) returns at
// once with the lock still held, so that the waiter blocks rather than loops.
class SpinnableConditionNoSpin : public ::testing::TestWithParam<bool> {};

TEST_P(SpinnableConditionNoSpin, KeepsTheLockAndSaysNoSpinRan) {
  const bool gate_closed = GetParam();
  std::mutex mutex;
  SpinnableCondition changed;
  SpinGate gate;
  const clock::time_point later = clock::now() + std::chrono::hours(1);
  if (gate_closed) {
    gate.round_ended(later, later + SpinGate::kLostCore);  // closed for the test's whole run
  }
  std::unique_lock lock(mutex);
  EXPECT_FALSE(changed.spin_for_notification(lock, gate_closed ? later : clock::now(), gate));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
}

INSTANTIATE_TEST_SUITE_P(TimeOverOrGateClosed, SpinnableConditionNoSpin, ::testing::Bool());

}  // namespace
}  // namespace vela::detail
