// The simulated clock: conversions, sleeps that end on time, on their predicate or once the
// clock stood still for the real-time bound, and sleepers woken only when their target is
// reached or notified. The bound counts a real time that the tests move by hand, so no
// outcome depends on how soon a thread gets a core; every wait for a sleeper is bounded.
#include "mock/sim_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "manual_real_time.h"
#include "test_support/eventually.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using vela::sim_clock;
using vela::testing::eventually;
using vela::testing::manual_real_time;

sim_clock::time_point at(std::chrono::nanoseconds since_zero) {
  return sim_clock::time_point{since_zero};
}

constexpr std::chrono::nanoseconds kBound = 200ms;

// A clock whose bound counts real time moved by hand: no sleep ends by the bound unless the
// test moves that time, so a lost wake-up fails the bounded wait for the sleeper.
class SimClock : public ::testing::Test {
 protected:
  // Runs `sleep` on a thread of its own.
  void start(std::function<void()> sleep) { sleepers.emplace_back(std::move(sleep)); }

  // Bounded waits until `count` threads are inside a sleep, and until every sleeper returned.
  ::testing::AssertionResult sleeping(std::int64_t count, const char* what) const {
    if (eventually([&] { return clock.waiting_threads() >= count; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited in vain for " << what << " to sleep";
  }
  ::testing::AssertionResult allReturn(const char* what) {
    if (!eventually([&] { return clock.waiting_threads() == 0; })) {
      return ::testing::AssertionFailure() << "waited in vain for " << what << " to return";
    }
    for (std::thread& sleeper : sleepers) sleeper.join();
    sleepers.clear();
    return ::testing::AssertionSuccess();
  }

  // Moves the real time by d, then waits until every one of `count` sleepers has seen that
  // time and slept on; fails at once when one of them returned.
  ::testing::AssertionResult passAndSleepOn(std::chrono::nanoseconds d, std::int64_t count) {
    real_time.pass(d, clock);
    const auto since = real_time.now();
    const bool seen = eventually([&] {
      return clock.waiting_threads() < count || real_time.waiting_since(since) == static_cast<std::size_t>(count);
    });
    if (clock.waiting_threads() < count) {
      return ::testing::AssertionFailure() << "a sleep ended " << d.count() << " ns of real time later";
    }
    if (!seen) return ::testing::AssertionFailure() << "waited in vain for the sleepers to see the real time move";
    return ::testing::AssertionSuccess();
  }

  // A slow simulation of `steps` steps after `from`: each moves the clock a nanosecond, then
  // the real time by a whole bound, which every one of `count` sleepers sees run out on a clock
  // that moved. Returns the last time it set.
  sim_clock::time_point creep(sim_clock::time_point from, int steps, std::int64_t count) {
    sim_clock::time_point now = from;
    for (int step = 0; step < steps; ++step) {
      now += 1ns;
      clock.set_time(now);
      EXPECT_TRUE(passAndSleepOn(kBound, count)) << "step " << step;
    }
    return now;
  }

  // A sleeper left behind by a failed test is woken by its target.
  void TearDown() override {
    clock.set_time(sim_clock::time_point::max());
    for (std::thread& sleeper : sleepers) sleeper.join();
  }

  manual_real_time real_time;
  sim_clock clock{kBound, real_time};
  std::vector<std::thread> sleepers;
};

TEST_F(SimClock, ConversionsTruncateTowardZero) {
  EXPECT_EQ(clock.time_now(), at(0ns));
  EXPECT_EQ(clock.time_since_start(at(2999ns)), 2us);
  EXPECT_EQ(clock.time_diff(at(1000ns), at(1999ns)), 0us);
  EXPECT_EQ(clock.time_diff(at(0ns), at(1500ns)), -1us);
  EXPECT_EQ(clock.to_time_point(7us), at(7000ns));
  EXPECT_EQ(clock.time_since(at(-3000ns)), 3us);
}

TEST_F(SimClock, SetAndAdvanceMoveTheTimeEitherWay) {
  clock.set_time(at(5000ns));
  clock.advance_time(2us);
  EXPECT_EQ(clock.time_now(), at(7000ns));
  clock.set_time(at(0ns));
  EXPECT_EQ(clock.time_now(), at(0ns));
}

TEST_F(SimClock, SleepsWhoseTargetIsNotInTheFutureReturnAtOnce) {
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

TEST_F(SimClock, APredicateAlreadyTrueEndsTheSleepAtOnce) {
  EXPECT_TRUE(clock.sleep_for(1s, [] { return true; }));
}

TEST_F(SimClock, ASleeperWakesWhenTheTimeReachesItsTarget) {
  start([this] { clock.sleep_until(at(500us)); });
  ASSERT_TRUE(sleeping(1, "the sleeper"));
  clock.set_time(at(500us));
  ASSERT_TRUE(allReturn("the sleeper woken by its target"));
  EXPECT_EQ(clock.waiting_threads(), 0);
}

// Steps short of every sleeper's target must not wake anybody.
TEST_F(SimClock, StepsShortOfTheTargetWakeNobody) {
  std::atomic<int> calls{0};
  bool result = false;
  start([&] {
    result = clock.sleep_until(at(1000us), [&calls] {
      ++calls;
      return false;
    });
  });
  ASSERT_TRUE(sleeping(1, "the sleeper"));
  for (int us = 1; us < 1000; ++us) clock.set_time(at(microseconds{us}));
  const int calls_before_target = calls.load();
  clock.set_time(at(1000us));
  ASSERT_TRUE(allReturn("the sleeper woken by its target"));
  EXPECT_FALSE(result);
  EXPECT_LE(calls_before_target, 2);  // only the first test (spurious wake-ups aside)
}

TEST_F(SimClock, OnlySleepersWhoseTargetIsReachedStayAwake) {
  std::atomic<bool> early_done{false};
  std::atomic<bool> late_done{false};
  start([&] {
    clock.sleep_until(at(100us));
    early_done = true;
  });
  start([&] {
    clock.sleep_until(at(900us));
    late_done = true;
  });
  ASSERT_TRUE(sleeping(2, "both sleepers"));
  clock.set_time(at(100us));
  ASSERT_TRUE(eventually([&] { return early_done.load(); })) << "waited in vain for the early sleeper to wake";
  EXPECT_FALSE(late_done.load());
  EXPECT_EQ(clock.waiting_threads(), 1);
  clock.set_time(at(900us));
  ASSERT_TRUE(allReturn("the late sleeper woken by its target"));
  EXPECT_TRUE(late_done.load());
}

TEST_F(SimClock, MovingBackwardsKeepsSleepersWaiting) {
  clock.set_time(at(50us));
  std::atomic<bool> done{false};
  start([&] {
    clock.sleep_for(100us);  // until 150 us
    done = true;
  });
  ASSERT_TRUE(sleeping(1, "the sleeper"));
  clock.set_time(at(0ns));
  clock.set_time(at(149us));
  EXPECT_FALSE(done.load());
  clock.set_time(at(150us));
  ASSERT_TRUE(allReturn("the sleeper woken by its target"));
  EXPECT_TRUE(done.load());
}

TEST_F(SimClock, NotifyWakesASleeperWhosePredicateChanged) {
  bool flag = false;  // changed under the clock's lock, read by the predicate under it
  bool result = false;
  start([&] { result = clock.sleep_for(1s, [&flag] { return flag; }); });
  ASSERT_TRUE(sleeping(1, "the sleeper"));
  {
    const auto held = clock.make_lock();
    flag = true;
  }
  clock.notify_waiting_threads();
  ASSERT_TRUE(allReturn("the notified sleeper"));
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.time_now(), at(0ns));
}

// On the steady clock, as every simulation counts it: a sleep on a still clock ends, and not
// before the bound.
TEST_F(SimClock, TheRealTimeBoundEndsASleepOnAStillClock) {
  sim_clock still(20ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(still.sleep_for(1s, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
  still.sleep_until(at(1s));
  EXPECT_EQ(still.waiting_threads(), 0);
}

// The bound counts only real time in which the clock stands still: however long a moving
// clock takes to reach the target, both forms of the sleep wait for it.
TEST_F(SimClock, ASleepWaitsAsLongAsTheClockMoves) {
  sim_clock::time_point plain_woke_at;
  sim_clock::time_point predicate_woke_at;
  start([&] {
    clock.sleep_until(at(1s));
    plain_woke_at = clock.time_now();
  });
  start([&] {
    clock.sleep_until(at(1s), [] { return false; });
    predicate_woke_at = clock.time_now();
  });
  ASSERT_TRUE(sleeping(2, "both sleepers"));
  creep(at(0ns), 3, 2);
  clock.set_time(at(1s));
  ASSERT_TRUE(allReturn("both sleepers woken by their target"));
  EXPECT_EQ(plain_woke_at, at(1s));
  EXPECT_EQ(predicate_woke_at, at(1s));
}

TEST_F(SimClock, ASleepEndsOnceAMovingClockStandsStillForTheBound) {
  bool result = true;
  sim_clock::time_point woke_at;
  manual_real_time::time_point woke_real_time;
  start([&] {
    result = clock.sleep_until(at(1s), [] { return false; });
    woke_at = clock.time_now();
    woke_real_time = real_time.now();
  });
  ASSERT_TRUE(sleeping(1, "the sleeper"));
  const sim_clock::time_point stood_at = creep(at(0ns), 2, 1);
  const auto stood_real_time = real_time.now();
  ASSERT_TRUE(passAndSleepOn(kBound - 1ns, 1)) << "not before the whole bound";
  real_time.pass(1ns, clock);
  ASSERT_TRUE(allReturn("the sleeper ended by the bound"));
  EXPECT_FALSE(result);
  EXPECT_EQ(woke_at, stood_at);  // not before the clock stopped moving
  EXPECT_EQ(woke_real_time - stood_real_time, kBound);
}

}  // namespace
