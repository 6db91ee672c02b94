// Taking a mutex with a bounded try first: the taker owns the mutex when it returns, whether
// the holder let it go within the try or only after it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "transport_test_support.h"
#include "vela_comm/detail/spin_wait.h"

namespace vela::detail {
namespace {

TEST(LockSpinning, AFreeMutexIsTakenAndHeld) {
  std::mutex mutex;
  const auto lock = lock_spinning(mutex);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
}

class LockSpinningHeld : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(LockSpinningHeld, TheTakerOwnsTheMutexOnceTheHolderLetsItGo) {
  std::mutex mutex;
  int value = 0;  // mutex
  std::unique_lock held(mutex);
  auto taken = std::async(std::launch::async, [&] {
    const auto lock = lock_spinning(mutex);
    return lock.owns_lock() && value == 1;
  });
  std::this_thread::sleep_for(GetParam());
  value = 1;
  held.unlock();
  EXPECT_TRUE(vela::testing::finished(taken, "the spinning taker to own the mutex"));
}

// Let go at once (within the try, mostly) and well after any try.
INSTANTIATE_TEST_SUITE_P(HoldTimes, LockSpinningHeld,
                         ::testing::Values(std::chrono::milliseconds(0), std::chrono::milliseconds(50)));

}  // namespace
}  // namespace vela::detail
