// The reply waits' condition: a spin ends on the next notification and returns with the lock
// held, and a spin whose time is over neither waits nor lets the lock go.
#include "vela_comm/detail/spinnable_condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "transport_test_support.h"

namespace vela::detail {
namespace {

using clock = SpinnableCondition::clock;

TEST(SpinnableCondition, ASpinEndsOnTheNextNotificationWithTheLockHeld) {
  std::mutex mutex;
  SpinnableCondition changed;
  int value = 0;  // mutex
  std::atomic<bool> locked{false};
  auto spun = std::async(std::launch::async, [&] {
    std::unique_lock lock(mutex);
    locked = true;
    // A spin that outlasts the hang limit: only the notification ends it in time.
    const bool result = changed.spin_for_notification(lock, clock::now() + 2 * vela::testing::kHangLimit);
    return result && lock.owns_lock() && value == 1;
  });
  ASSERT_TRUE(vela::testing::eventually([&] { return locked.load(); }));
  {
    const std::lock_guard guard(mutex);  // taken once the spin lets it go
    value = 1;
  }
  changed.notify_all();
  ASSERT_TRUE(vela::testing::finishes(spun));
  EXPECT_TRUE(spun.get());
}

TEST(SpinnableCondition, ASpinWhoseTimeIsOverKeepsTheLock) {
  std::mutex mutex;
  SpinnableCondition changed;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(changed.spin_for_notification(lock, clock::now()));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
}

}  // namespace
}  // namespace vela::detail
