// The transport's connect lock: recursion by its holder, exclusion of other threads, and the
// waits that end without the lock on a stop request or when the waiter is told to give up.
#include "vela_comm/detail/stoppable_recursive_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>

#include "transport_test_support.h"

namespace vela::detail {
namespace {

using vela::testing::finished;

// Whether another thread can take the mutex now.
bool free_for_others(StoppableRecursiveMutex& mutex) {
  // The try needs a thread of its own: made on the caller's thread, it would succeed by recursion
  // whenever the caller holds the mutex. The lock ends with the lambda, so a successful try leaves
  // the mutex free again.
  return finished(std::async(std::launch::async,
                             [&mutex] {
                               const std::unique_lock lock(mutex, std::try_to_lock);
                               return lock.owns_lock();
                             }),
                  "another thread's try to take the mutex");
}

TEST(StoppableRecursiveMutex, ItsHolderLocksItAgainAndReleasesItAfterTheLastUnlock) {
  StoppableRecursiveMutex mutex;
  mutex.lock();
  // A successful try by the holder counts as a level like any lock. Three levels are taken here,
  // so two unlocks leave one and only the third frees the mutex.
  ASSERT_TRUE(mutex.try_lock());
  mutex.lock();
  EXPECT_FALSE(free_for_others(mutex));
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(free_for_others(mutex));
  mutex.unlock();
  EXPECT_TRUE(free_for_others(mutex));
}

TEST(StoppableRecursiveMutex, AWaiterTakesItWhenTheHolderReleasesIt) {
  StoppableRecursiveMutex mutex;
  std::unique_lock held(mutex);
  std::atomic<bool> waiting{false};
  auto blocking = std::async(std::launch::async, [&] {
    // Set before the lock call, so it shows that the thread runs, not that it already blocks; the
    // outcome must be the same either way.
    waiting = true;
    const std::lock_guard lock(mutex);
    return true;
  });
  auto stoppable = std::async(std::launch::async, [&] {
    // A default token can never be stopped and the predicate stays false, so only getting the
    // mutex ends this wait. True means the lock is held, and without the unlock below the other
    // waiter could block for good.
    const bool taken = mutex.lock_unless(std::stop_token(), [] { return false; });
    if (taken) {
      mutex.unlock();
    }
    return taken;
  });
  ASSERT_TRUE(vela::testing::eventually([&] { return waiting.load(); }));
  held.unlock();
  EXPECT_TRUE(finished(blocking, "the blocking waiter to take the mutex"));
  EXPECT_TRUE(finished(stoppable, "the stoppable waiter to take the mutex"));
}

TEST(StoppableRecursiveMutex, AStopRequestEndsAWaitWithoutTheLock) {
  StoppableRecursiveMutex mutex;
  const std::lock_guard held(mutex);
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return mutex.lock_unless(stop.get_token(), [] { return false; }); });
  // The request may come before the wait begins or during it; both must give false, since the
  // mutex stays held to the end of the test.
  stop.request_stop();
  EXPECT_FALSE(finished(waited, "the stop request to end the wait"));
  // A token already stopped ends the wait at once.
  auto at_once = std::async(std::launch::async, [&] { return mutex.lock_unless(stop.get_token(), [] { return false; }); });
  EXPECT_FALSE(finished(at_once, "the wait with a stopped token to end"));
}

TEST(StoppableRecursiveMutex, AWaiterToldToGiveUpEndsWithoutTheLock) {
  StoppableRecursiveMutex mutex;
  const std::lock_guard held(mutex);
  std::atomic<bool> give_up{false};
  auto waited = std::async(std::launch::async, [&] { return mutex.lock_unless(std::stop_token(), [&] { return give_up.load(); }); });
  // The flag must be set before the wake: a waiter woken first could still read false and go back
  // to waiting, with no further wake to come.
  give_up = true;
  mutex.wake_waiters();
  EXPECT_FALSE(finished(waited, "the waiter told to give up to end"));
}

}  // namespace
}  // namespace vela::detail
