// Events between fibers of a bound scheduler, from other threads, and after the fibers
// waiting on them have been released without being resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fiber/event.h"
#include "fiber/scheduler.h"
#include "fiber/tracked_allocator.h"
#include "replay_fixture.h"
#include "test_support/finished.h"

namespace marl::testing {
namespace {

using namespace std::chrono_literals;
using Fiber = Scheduler::Fiber;
using vela::testing::require_ended;

// The latest time at which a wait on the system clock for another thread has hung.
TimePoint hang_limit_from_now() { return std::chrono::system_clock::now() + vela::testing::kHangLimit; }

class EventTest : public BoundSchedulerTest {};

TEST_F(EventTest, SignalBeforeWaitReturnsAtOnceAndClearsTheEvent) {
  Event event;
  std::vector<bool> results;
  run({[&] {
    event.signal();
    event.signal();  // already set: nothing more to consume
    results.push_back(event.wait_for(1us));
    results.push_back(event.wait_for(1us));
  }});
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  // Only the second wait needed the clock.
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(1us)}));
}

TEST_F(EventTest, ClearForgetsASignalNobodyWaitedFor) {
  Event event;
  std::vector<bool> results;
  run({[&] {
    event.signal();
    event.clear();
    // The signal was taken back, so this wait runs into its deadline. The signal after the second
    // clear is the one that the last wait consumes.
    results.push_back(event.wait_for(1us));
    event.clear();  // clearing a clear event changes nothing
    event.signal();
    results.push_back(event.wait_for(1us));
  }});
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

TEST_F(EventTest, TimedWaitReachingItsDeadlineLeavesTheEventClear) {
  Event event;
  std::vector<bool> results;
  run({[&] {
    results.push_back(event.wait_for(3us));
    results.push_back(event.wait_for(2us));
  }});
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  // The second time-out counts from the moment the first one ended: 3us + 2us = 5us.
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(3us), at(5us)}));
}

TEST_F(EventTest, SignalAtTheDeadlineStaysForTheNextWait) {
  Event event;
  std::vector<bool> results;
  // The hook moves the replayed clock itself and returns true to let the run go on. Signalling
  // here puts the signal at exactly 10us, the waiter's deadline.
  replay.onStep = [&](TimePoint next) {
    replay.now = next;
    event.signal();  // at the very deadline of the waiting fiber
    return true;
  };
  run({[&] {
    results.push_back(event.wait_for(10us));
    results.push_back(event.wait_for(10us));
  }});
  // The deadline wins the tie: the first wait reports a time-out and does not consume the signal.
  // The second finds the event set and returns without another step of the clock.
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(10us)}));
}

TEST_F(EventTest, TimeOutBeyondTheClocksRangeWaitsForTheSignal) {
  Event event;
  std::vector<bool> results;
  // Adding the largest duration to the current time would overflow. The wait must behave as one
  // without a deadline, so the sleep until 1us is the sole step recorded.
  run({
      [&] { results.push_back(event.wait_for(std::chrono::microseconds::max())); },
      [&] {
        sleepUntil(at(1us));
        event.signal();
      },
  });
  EXPECT_EQ(results, (std::vector<bool>{true}));
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(1us)}));
}

TEST_F(EventTest, AutoSignalWakesTheMostRecentWaiter) {
  Event event;
  std::vector<std::string> woke;
  run({
      [&] {
        event.wait();
        woke.push_back("first");
      },
      [&] {
        event.wait();
        woke.push_back("second");
      },
      [&] {
        sleepUntil(at(1us));
        event.signal();
        // Sleeping between the signals lets the fiber woken by the first one run. An auto event
        // releases one waiter per signal, so the second signal is needed for the other.
        sleepUntil(at(2us));
        event.signal();
      },
  });
  EXPECT_EQ(woke, (std::vector<std::string>{"second", "first"}));
}

TEST_F(EventTest, ManualSignalWakesEveryWaiterAndStaysSet) {
  Event event(Event::Mode::Manual);
  std::vector<std::string> woke;
  run({
      [&] {
        event.wait();
        woke.push_back("first");
      },
      [&] {
        event.wait();
        woke.push_back("second");
      },
      [&] {
        sleepUntil(at(1us));
        event.signal();
      },
  });
  // A single signal releases both, again with the latest waiter first.
  EXPECT_EQ(woke, (std::vector<std::string>{"second", "first"}));
  std::vector<bool> later;
  // A new run on the same scheduler finds the event still set, because the waits before did not
  // clear it.
  run({[&] { later.push_back(event.wait_for(1us)); }});
  EXPECT_EQ(later, std::vector<bool>{true});
}

TEST_F(EventTest, TwoFibersPingPongAMillionTimes) {
  constexpr int64_t kRounds = 1'000'000;
  Event ping;
  Event pong;
  int64_t hits = 0;
  int64_t outOfTurn = 0;
  run({
      [&] {
        for (int64_t i = 0; i < kRounds; ++i) {
          // The two fibers add one hit in turn, so this one should see 0, 2, 4 and the other 1, 3,
          // 5. Mismatches are counted and checked once at the end, which avoids up to two million
          // separate failures.
          if (hits != 2 * i) ++outOfTurn;
          ++hits;
          ping.signal();
          pong.wait();
        }
      },
      [&] {
        for (int64_t i = 0; i < kRounds; ++i) {
          ping.wait();
          if (hits != 2 * i + 1) ++outOfTurn;
          ++hits;
          pong.signal();
        }
      },
  });
  EXPECT_EQ(hits, 2 * kRounds);
  EXPECT_EQ(outOfTurn, 0);
  // Some fiber was ready at any moment, so the replayed clock had no reason to move.
  EXPECT_TRUE(replay.steps.empty());
}

// Counts every block requested, so that a steady state that allocates shows up.
class CountingAllocator : public Allocator {
 public:
  MemoryBlock allocate(const MemoryRequest& request) override {
    ++allocations;
    return Allocator::Default->allocate(request);
  }
  void free(const MemoryBlock& block) override { Allocator::Default->free(block); }
  std::atomic<int64_t> allocations{0};
};

// A base class and not a member, because bases are built in the order they are listed: the
// allocator exists before the scheduler fixture receives its address and is destroyed after it. A
// member would be built too late.
struct CountingAllocatorHolder {
  CountingAllocator counting;
};

class SteadyStateTest : public CountingAllocatorHolder, public BoundSchedulerTest {
 protected:
  SteadyStateTest() : BoundSchedulerTest(&counting) {}
};

TEST_F(SteadyStateTest, WaitsSignalsAndSleepsAllocateNothingOnceWarm) {
  // The events get the counting allocator as well, so that blocks they request are counted
  // together with those of the scheduler.
  Event ping(Event::Mode::Auto, false, &counting);
  Event pong(Event::Mode::Auto, false, &counting);
  int64_t warm = -1;
  constexpr int kWarmUp = 100;
  constexpr int kRounds = 10'000;
  run({
      [&] {
        for (int i = 0; i < kWarmUp + kRounds; ++i) {
          // The count is taken from inside the running fiber after 100 rounds, when stacks and
          // containers have had time to reach their working size. From here on the total may not
          // rise by a single block.
          if (i == kWarmUp) warm = counting.allocations.load();
          ping.signal();
          // The result is ignored on purpose: whether the signal or the deadline ends the wait,
          // the path must not allocate.
          pong.wait_for(5us);
          sleepUntil(replay.now + 1us);
        }
      },
      [&] {
        for (int i = 0; i < kWarmUp + kRounds; ++i) {
          ping.wait_for(5us);
          pong.signal();
          sleepUntil(replay.now + 1us);
        }
      },
  });
  // A value of -1 would mean that the warm-up was not completed, and the comparison below would
  // then say nothing.
  ASSERT_GE(warm, 0);
  EXPECT_EQ(counting.allocations.load(), warm);
  // The sleeps force the clock on, so this many steps prove that timed waits really took place in
  // the measured rounds.
  EXPECT_GE(replay.steps.size(), static_cast<size_t>(kRounds));
}

// Must be listed ahead of the scheduler fixture, for the same reason as CountingAllocatorHolder:
// its tracked allocator has to outlive the scheduler that uses it.
struct TrackedAllocatorHolder {
  TrackedAllocator tracked{Allocator::Default};
};

class TeardownTest : public TrackedAllocatorHolder, public BoundSchedulerTest {
 protected:
  TeardownTest() : BoundSchedulerTest(&tracked) {}
};

TEST_F(TeardownTest, SignallingAfterBlockedFibersWereReleasedTouchesNothingOfThem) {
  Event autoEvent;
  Event manualEvent(Event::Mode::Manual);
  // The use count shows whether the task that captured this was destroyed along with its fiber.
  auto captured = std::make_shared<int>(7);
  // Returning false ends the run at the first step of the clock, which leaves the fibers suspended
  // in the middle of their waits.
  replay.onStep = [](TimePoint) { return false; };
  // Covers waits with and without a deadline in both modes, plus a plain sleep. The sleep until
  // 10us has the earliest deadline, so that is the one step recorded, and all five stacks are
  // still in use afterwards.
  run({
      [&autoEvent, captured] { autoEvent.wait(); },
      [&autoEvent] { autoEvent.wait_for(50us); },
      [&manualEvent] { manualEvent.wait(); },
      [&manualEvent] { manualEvent.wait_for(60us); },
      [] { sleepUntil(at(10us)); },
  });
  ASSERT_EQ(replay.steps, (std::vector<TimePoint>{at(10us)}));
  EXPECT_EQ(tracked.stats().of(MemoryUse::FiberStack).count, 5);
  teardown();

  // Every fiber, stack and worker went back, with what the blocked task captured.
  EXPECT_EQ(tracked.stats().of(MemoryUse::FiberStack).count, 0);
  EXPECT_EQ(tracked.stats().of(MemoryUse::Object).count, 0);
  EXPECT_EQ(captured.use_count(), 1);

  // The events outlive the fibers: their waiter lists must be empty now.
  autoEvent.signal();
  manualEvent.signal();
  // With no waiter to take it, the signal stays in the auto event: the first wait consumes it and
  // the second finds it clear. The manual event stays set.
  EXPECT_TRUE(autoEvent.wait_for(0us));
  EXPECT_FALSE(autoEvent.wait_for(0us));
  EXPECT_TRUE(manualEvent.wait_for(0us));
}

TEST_F(TeardownTest, EventDestroyedBeforeItsBlockedFibersAreReleased) {
  {
    // The opposite order to the test above: the event goes first while a fiber is still suspended
    // in its wait, so the release of that fiber in teardown must not use the event any more.
    Event shortLived;
    run({[&shortLived] { shortLived.wait(); }});
  }
  teardown();
  EXPECT_EQ(tracked.stats().of(MemoryUse::FiberStack).count, 0);
}

// Without a replay controller the bound thread sleeps on its worker's condition until
// another thread makes one of its fibers ready.
class WallClockSchedulerTest : public ::testing::Test {
 protected:
  // Binding makes the test's own thread part of the scheduler. It is undone in the destructor
  // body, before the scheduler member is destroyed.
  WallClockSchedulerTest() : scheduler(Scheduler::Config{}) { scheduler.bind(); }
  ~WallClockSchedulerTest() override { scheduler.unbind(); }
  Scheduler scheduler;
};

TEST_F(WallClockSchedulerTest, FiberWokenFromAnotherThread) {
  // Taken before the task is queued, because inside the task the current fiber is another one. The
  // task needs this pointer to wake the test's thread.
  Fiber* const threadFiber = Fiber::current();
  std::mutex mutex;
  bool released = false;
  std::thread host;
  std::vector<std::string> steps;
  scheduler.enqueue(Task([&] {
    Fiber* const self = Fiber::current();
    // Held before the host thread starts and given up by the wait. The host therefore cannot set
    // the flag and notify in the gap before the fiber suspends, which would lose the wake-up.
    lock held(mutex);
    // The host can take the mutex only once this fiber is committed to suspending.
    host = std::thread([&] {
      std::lock_guard<std::mutex> hostHeld(mutex);
      released = true;
      self->notify();
    });
    // The predicate is what counts, not the notification: the fiber goes on once released is true,
    // which is read under the mutex.
    self->wait(held, [&] { return released; });
    steps.push_back("woken by host");
    threadFiber->notify();
  }));
  const TimePoint limit = hang_limit_from_now();
  // Waiting here suspends the thread's own fiber, which lets the queued task run on this thread.
  // It ends by the task's notify, or as a failure at the limit.
  require_ended(threadFiber->worker->wait(&limit), "the fiber woken by the host to hand back");
  // The host thread uses the mutex and the flag by reference, so it has to end before these locals
  // go.
  host.join();
  EXPECT_EQ(steps, std::vector<std::string>{"woken by host"});
}

TEST_F(WallClockSchedulerTest, EventSignalledByAPlainThreadWakesTheFiber) {
  Fiber* const threadFiber = Fiber::current();
  Event event;
  std::thread host;
  bool woke = false;
  scheduler.enqueue(Task([&] {
    // The signal may come before or after the wait below. Both orders must work: an early signal
    // stays set in the event, and a late one wakes the suspended fiber from outside the scheduler.
    host = std::thread([&] { event.signal(); });
    event.wait();
    woke = true;
    threadFiber->notify();
  }));
  const TimePoint limit = hang_limit_from_now();
  require_ended(threadFiber->worker->wait(&limit), "the fiber woken by the event to hand back");
  host.join();
  EXPECT_TRUE(woke);
}

TEST(EventOnPlainThreads, FiberlessThreadsWaitOnTheSystemClock) {
  Event event;
  // The waiting thread has no scheduler bound, so it blocks as a thread. It does not matter
  // whether it starts waiting before or after the signal, since the event keeps the signal until
  // it is consumed.
  auto waiter = std::async(std::launch::async, [&] { event.wait(); });
  event.signal();
  vela::testing::finished(waiter, "the waiter to be woken by the signal");
  // The waiter used up the one signal, so nothing is left for a second wait. A time-out of zero
  // makes this a poll that does not block.
  EXPECT_FALSE(event.wait_for(0us));
  event.signal();
  EXPECT_TRUE(event.wait_for(0us));
}

TEST(EventOnPlainThreads, ReadingTheFlagLeavesItAsItIs) {
  for (const Event::Mode mode : {Event::Mode::Auto, Event::Mode::Manual}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Event event(mode, false);
    EXPECT_FALSE(event.isSignalled());
    event.signal();
    EXPECT_TRUE(event.isSignalled());
    // Reading twice shows that the first reading did not consume the signal.
    EXPECT_TRUE(event.isSignalled());
    EXPECT_TRUE(event.wait_for(0us));
    // The successful wait is what separates the modes: it clears an auto event and leaves a manual
    // one set.
    EXPECT_EQ(event.isSignalled(), mode == Event::Mode::Manual);
  }
}

}  // namespace
}  // namespace marl::testing
