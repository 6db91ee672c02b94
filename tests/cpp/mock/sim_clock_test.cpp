// The simulated clock: conversions, sleeps that end on time, on their predicate or once the
// clock stood still for the real-time bound, and sleepers woken only when their target is
// reached or notified.
#include "mock/sim_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using vela::sim_clock;

sim_clock::time_point at(std::chrono::nanoseconds since_zero) {
  return sim_clock::time_point{since_zero};
}

// A bound this long never ends a sleep in a test: a lost wake-up hangs the test instead of
// passing after the bound.
constexpr std::chrono::nanoseconds kNoBound = std::chrono::hours(1);

void waitUntilSleeping(const sim_clock& clock, std::int64_t sleepers = 1) {
  while (clock.waiting_threads() < sleepers) std::this_thread::yield();
}

TEST(SimClock, ConversionsTruncateTowardZero) {
  const sim_clock clock;
  EXPECT_EQ(clock.time_now(), at(0ns));
  EXPECT_EQ(clock.time_since_start(at(2999ns)), 2us);
  EXPECT_EQ(clock.time_diff(at(1000ns), at(1999ns)), 0us);
  EXPECT_EQ(clock.time_diff(at(0ns), at(1500ns)), -1us);
  EXPECT_EQ(clock.to_time_point(7us), at(7000ns));
  EXPECT_EQ(clock.time_since(at(-3000ns)), 3us);
}

TEST(SimClock, SetAndAdvanceMoveTheTimeEitherWay) {
  sim_clock clock;
  clock.set_time(at(5000ns));
  clock.advance_time(2us);
  EXPECT_EQ(clock.time_now(), at(7000ns));
  clock.set_time(at(0ns));
  EXPECT_EQ(clock.time_now(), at(0ns));
}

TEST(SimClock, SleepsWhoseTargetIsNotInTheFutureReturnAtOnce) {
  sim_clock clock(kNoBound);
  clock.set_time(at(10us));
  clock.sleep_for(-5us);
  clock.sleep_for(0us);
  clock.sleep_until(at(3us));
  int calls = 0;
  EXPECT_FALSE(clock.sleep_until(at(10us), [&calls] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);  // the time test comes first: only the final value is asked for
  EXPECT_EQ(clock.waiting_threads(), 0);
}

TEST(SimClock, APredicateAlreadyTrueEndsTheSleepAtOnce) {
  sim_clock clock(kNoBound);
  EXPECT_TRUE(clock.sleep_for(1s, [] { return true; }));
}

TEST(SimClock, ASleeperWakesWhenTheTimeReachesItsTarget) {
  sim_clock clock(kNoBound);
  std::thread sleeper([&clock] { clock.sleep_until(at(500us)); });
  waitUntilSleeping(clock);
  clock.set_time(at(500us));
  sleeper.join();
  EXPECT_EQ(clock.waiting_threads(), 0);
}

// Steps short of every sleeper's target must not wake anybody.
TEST(SimClock, StepsShortOfTheTargetWakeNobody) {
  sim_clock clock(kNoBound);
  std::atomic<int> calls{0};
  bool result = false;
  std::thread sleeper([&] {
    result = clock.sleep_until(at(1000us), [&calls] {
      ++calls;
      return false;
    });
  });
  waitUntilSleeping(clock);
  for (int us = 1; us < 1000; ++us) clock.set_time(at(microseconds{us}));
  const int calls_before_target = calls.load();
  clock.set_time(at(1000us));
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_LE(calls_before_target, 2);  // only the first test (spurious wake-ups aside)
}

TEST(SimClock, OnlySleepersWhoseTargetIsReachedStayAwake) {
  sim_clock clock(kNoBound);
  std::atomic<bool> early_done{false};
  std::atomic<bool> late_done{false};
  std::thread early([&] {
    clock.sleep_until(at(100us));
    early_done = true;
  });
  std::thread late([&] {
    clock.sleep_until(at(900us));
    late_done = true;
  });
  waitUntilSleeping(clock, 2);
  clock.set_time(at(100us));
  early.join();
  EXPECT_TRUE(early_done.load());
  waitUntilSleeping(clock, 1);
  EXPECT_FALSE(late_done.load());
  clock.set_time(at(900us));
  late.join();
  EXPECT_TRUE(late_done.load());
}

TEST(SimClock, MovingBackwardsKeepsSleepersWaiting) {
  sim_clock clock(kNoBound);
  clock.set_time(at(50us));
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.sleep_for(100us);  // until 150 us
    done = true;
  });
  waitUntilSleeping(clock);
  clock.set_time(at(0ns));
  clock.set_time(at(149us));
  EXPECT_FALSE(done.load());
  clock.set_time(at(150us));
  sleeper.join();
  EXPECT_TRUE(done.load());
}

TEST(SimClock, NotifyWakesASleeperWhosePredicateChanged) {
  sim_clock clock(kNoBound);
  bool flag = false;  // changed under the clock's lock, read by the predicate under it
  bool result = false;
  std::thread sleeper([&] { result = clock.sleep_for(1s, [&flag] { return flag; }); });
  waitUntilSleeping(clock);
  {
    const auto held = clock.make_lock();
    flag = true;
  }
  clock.notify_waiting_threads();
  sleeper.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.time_now(), at(0ns));
}

TEST(SimClock, TheRealTimeBoundEndsASleepOnAStillClock) {
  sim_clock clock(20ms);
  EXPECT_FALSE(clock.sleep_for(1s, [] { return false; }));
  clock.sleep_until(at(1s));
  EXPECT_EQ(clock.waiting_threads(), 0);
}

// A slow simulation: moves the clock a nanosecond per millisecond of real time, from `from`,
// for `creep` of real time, and returns the last time it set.
sim_clock::time_point creep(sim_clock& clock, sim_clock::time_point from,
                            std::chrono::steady_clock::duration creep) {
  const auto end = std::chrono::steady_clock::now() + creep;
  sim_clock::time_point now = from;
  while (std::chrono::steady_clock::now() < end) {
    now += 1ns;
    clock.set_time(now);
    std::this_thread::sleep_for(1ms);
  }
  return now;
}

// The bound counts only real time in which the clock stands still: however long a moving
// clock takes to reach the target, both forms of the sleep wait for it.
TEST(SimClock, ASleepWaitsAsLongAsTheClockMoves) {
  constexpr auto bound = 200ms;
  sim_clock clock(bound);
  sim_clock::time_point plain_woke_at;
  sim_clock::time_point predicate_woke_at;
  std::thread plain([&] {
    clock.sleep_until(at(1s));
    plain_woke_at = clock.time_now();
  });
  std::thread with_predicate([&] {
    clock.sleep_until(at(1s), [] { return false; });
    predicate_woke_at = clock.time_now();
  });
  waitUntilSleeping(clock, 2);
  creep(clock, at(0ns), 3 * bound);
  clock.set_time(at(1s));
  plain.join();
  with_predicate.join();
  EXPECT_EQ(plain_woke_at, at(1s));
  EXPECT_EQ(predicate_woke_at, at(1s));
}

TEST(SimClock, ASleepEndsOnceAMovingClockStandsStillForTheBound) {
  constexpr auto bound = 200ms;
  sim_clock clock(bound);
  bool result = true;
  sim_clock::time_point woke_at;
  std::thread sleeper([&] {
    result = clock.sleep_until(at(1s), [] { return false; });
    woke_at = clock.time_now();
  });
  waitUntilSleeping(clock);
  const sim_clock::time_point stood_at = creep(clock, at(0ns), 2 * bound);
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(woke_at, stood_at);  // not before the clock stopped moving
}

}  // namespace
