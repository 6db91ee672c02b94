// Threads owned by one object: stop requests, joins by others, a thread that stops itself,
// and predecessors that are retired instead of joined.
#include "vela_comm/detail/owned_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app_utils/exception.h"
#include "transport_test_support.h"

namespace vela::detail {
namespace {

using namespace std::chrono_literals;

// Runs until asked to stop.
void until_stopped(std::stop_token stop) {
  // Polling every 100 microseconds keeps the thread busy with nothing but its token, so it ends
  // soon after a stop request and not before one.
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(100us);
  }
}

TEST(OwnedThread, StopAndJoinEndsTheThread) {
  OwnedThread thread;
  EXPECT_FALSE(thread.held());
  EXPECT_TRUE(thread.stop_and_join());  // nothing to join
  thread.start(until_stopped);
  EXPECT_TRUE(thread.held());
  EXPECT_TRUE(thread.active());
  EXPECT_FALSE(thread.is_current());
  // The join runs on a thread of its own, which leaves this one free to watch the future.
  EXPECT_TRUE(vela::testing::finished(std::async(std::launch::async, [&] { return thread.stop_and_join(); }),
                                      "the stop and join of the running thread"));
  EXPECT_FALSE(thread.held());
  EXPECT_FALSE(thread.active());
}

// The body may run before start() has returned to the caller, yet the object must already
// recognise the thread as its own.
TEST(OwnedThread, KnowsItselfFromItsFirstStep) {
  OwnedThread thread;
  std::promise<bool> knew;
  thread.start([&](std::stop_token) { knew.set_value(thread.is_current() && thread.started_this_thread()); });
  EXPECT_TRUE(vela::testing::finished(knew.get_future(), "the thread's first step"));
  thread.stop_and_join();
}

// A thread cannot wait for its own end, so stop_and_join() called from inside only requests the
// stop and returns false. The object still holds the thread until another one joins it.
TEST(OwnedThread, ThreadThatStopsItselfIsJoinedLater) {
  OwnedThread thread;
  std::promise<bool> joined_itself;
  thread.start([&](std::stop_token stop) {
    joined_itself.set_value(thread.stop_and_join());
    EXPECT_TRUE(stop.stop_requested());
  });
  EXPECT_FALSE(vela::testing::finished(joined_itself.get_future(), "the thread's own stop and join"));
  EXPECT_TRUE(thread.held());
  EXPECT_TRUE(thread.stop_and_join());
  EXPECT_FALSE(thread.held());
}

TEST(OwnedThread, CannotStartItsOwnSuccessor) {
  OwnedThread thread;
  std::promise<bool> refused;
  thread.start([&](std::stop_token) {
    // The refusal is caught here because an exception leaving a thread's function would end the
    // whole program. Both paths fulfil the promise, so the test gets an answer either way.
    try {
      thread.start(until_stopped);
      refused.set_value(false);
    } catch (const app_utils::Exception&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(vela::testing::finished(refused.get_future(), "the thread's start of its successor"));
  thread.stop_and_join();
}

TEST(OwnedThread, RetiredPredecessorRunsOnUntilJoined) {
  OwnedThread thread;
  std::atomic<bool> release{false};
  std::atomic<bool> first_ended{false};
  // The body never looks at its stop token, so only `release` can end it; a start that joined its
  // predecessor would wait forever.
  thread.start([&](std::stop_token) {
    while (!release.load()) {
      std::this_thread::sleep_for(100us);
    }
    first_ended = true;
  });
  // The first thread ignores its stop request until released; the second starts anyway.
  thread.start(until_stopped, OwnedThread::Predecessor::Retire);
  EXPECT_TRUE(thread.active());
  EXPECT_FALSE(first_ended.load());
  // This call blocks until the first thread ends, so it needs another thread while the test still
  // has to set `release`.
  auto joined = std::async(std::launch::async, [&] { return thread.stop_and_join(); });
  // The join lets go of the second thread once it has ended, then waits for the first.
  ASSERT_TRUE(vela::testing::eventually([&] { return !thread.held(); }));
  // held() is already false although the join has not returned, because it no longer covers the
  // retired thread that the join is waiting for.
  EXPECT_NE(joined.wait_for(0s), std::future_status::ready);
  release = true;
  EXPECT_TRUE(vela::testing::finished(joined, "the join of the released predecessor"));
  EXPECT_TRUE(first_ended.load());
}

TEST(OwnedThread, RetiredThreadStillCountsAsStartedHere) {
  OwnedThread thread;
  std::atomic<bool> release{false};
  std::promise<bool> counted;
  thread.start([&](std::stop_token) {
    while (!release.load()) {
      std::this_thread::sleep_for(100us);
    }
    // After retirement is_current() refers to the successor, while started_this_thread() still
    // includes this thread. `release` is set only after the second start, so the look cannot come
    // too early.
    counted.set_value(thread.started_this_thread() && !thread.is_current());
  });
  thread.start(until_stopped, OwnedThread::Predecessor::Retire);
  release = true;
  EXPECT_TRUE(vela::testing::finished(counted.get_future(), "the retired thread's look at itself"));
  thread.stop_and_join();
}

TEST(OwnedThread, DestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    OwnedThread thread;
    thread.start([&](std::stop_token stop) {
      until_stopped(stop);
      ended = true;
    });
  }
  // `ended` is set after the stop is seen, so finding it true shows that the destructor waited for
  // the body and did not merely request the stop. It is declared outside the block to outlive the
  // thread.
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace vela::detail
