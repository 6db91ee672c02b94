// Holds on the simulated clock: a thread that sleeps held (a host's reader) keeps the writer,
// once the time reached its target, from moving on until it sleeps again, ends its hold, or its
// bound of real time runs out; the writer's steps end at the holders' targets. The bound counts
// a real time that the tests move by hand, so no outcome depends on how soon a thread runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manual_real_time.h"
#include "mock/sim_clock.h"
#include "test_support/eventually.h"

namespace {

using namespace std::chrono_literals;
using vela::sim_clock;
using vela::testing::eventually;
using vela::testing::manual_real_time;

sim_clock::time_point at(std::chrono::nanoseconds since_zero) { return sim_clock::time_point{since_zero}; }

constexpr std::chrono::nanoseconds kBound = 200ms;
constexpr std::chrono::nanoseconds kHoldBound = 1s;
const std::function<bool()> kNever = [] { return false; };

// A thread that sleeps held until `first`, then does what the test tells it, once.
class holder_thread {
 public:
  enum class step { none, sleep_again, end_hold, leave };

  holder_thread(const sim_clock& clock, sim_clock::time_point first, sim_clock::time_point again)
      : thread([this, &clock, first, again] {
          clock.sleep_until_held(first, kNever, kHoldBound);
          woke = true;
          eventually([this] { return told.load() != step::none; });
          if (told.load() == step::sleep_again) clock.sleep_until_held(again, kNever, kHoldBound);
          if (told.load() == step::end_hold) clock.end_hold();
        }) {}
  ~holder_thread() { thread.join(); }

  bool awake() const { return woke.load(); }
  void tell(step s) { told = s; }

 private:
  std::atomic<bool> woke{false};
  std::atomic<step> told{step::none};
  std::thread thread;
};

class SimClockHold : public ::testing::Test {
 protected:
  // The writer's step to `next` on a thread of its own.
  void step_to(sim_clock::time_point next) {
    writer = std::thread([this, next] { stepped_to = clock.hold_step(next, give_up); });
  }
  std::optional<sim_clock::time_point> step_end() {
    writer.join();
    return stepped_to;
  }
  // The writer waits on the real time (nothing else does meanwhile).
  ::testing::AssertionResult writer_waits() const {
    if (eventually([&] { return real_time.waiting_since(real_time.now()) == 1; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the writer never waited for the holder";
  }

  // A holder left behind by a failed test is woken by its target.
  void TearDown() override {
    give_up = true;
    clock.wake_writer();
    if (writer.joinable()) writer.join();
    clock.set_time(sim_clock::time_point::max());
  }

  manual_real_time real_time;
  sim_clock clock{kBound, real_time};
  std::atomic<bool> give_up{false};
  std::thread writer;
  std::optional<sim_clock::time_point> stepped_to;
};

TEST_F(SimClockHold, StepsWithNoHolderAreNeitherHeldNorCut) {
  EXPECT_EQ(clock.hold_step(at(5us), give_up), at(5us));
}

TEST_F(SimClockHold, TheWriterWaitsForEveryHolderThatReachedItsTargetAndStopsAtTheNextTarget) {
  holder_thread first(clock, at(1us), at(2us));
  holder_thread second(clock, at(1us), at(3us));
  ASSERT_TRUE(eventually([&] { return clock.waiting_threads() == 2; })) << "the holders never slept";
  EXPECT_EQ(clock.hold_step(at(5us), give_up), at(1us)) << "a step past the holders' target";
  clock.set_time(at(1us));
  ASSERT_TRUE(eventually([&] { return first.awake() && second.awake(); })) << "the holders never woke";
  step_to(at(5us));
  first.tell(holder_thread::step::sleep_again);
  second.tell(holder_thread::step::sleep_again);
  // Returned before both slept again, the step would end at the one still due (1 us).
  EXPECT_EQ(step_end(), at(2us));
  clock.set_time(at(3us));
}

struct release_case {
  std::string name;
  holder_thread::step holder_step;  // what the holder does once the writer waits
  bool bound_runs_out;              // the test moves the real time by the holder's bound
  bool writer_gives_up;             // the writer's own stop
};

class SimClockHoldRelease : public SimClockHold, public ::testing::WithParamInterface<release_case> {};

TEST_P(SimClockHoldRelease, TheWriterMovesOnToItsWholeStep) {
  const release_case& c = GetParam();
  {
    holder_thread held(clock, at(1us), at(2us));
    ASSERT_TRUE(eventually([&] { return clock.waiting_threads() == 1; })) << "the holder never slept";
    clock.set_time(at(1us));
    ASSERT_TRUE(eventually([&] { return held.awake(); })) << "the holder never woke";
    step_to(at(5us));
    ASSERT_TRUE(writer_waits());
    held.tell(c.holder_step);
  }
  if (c.bound_runs_out) {
    real_time.pass(kHoldBound - 1ns, clock);
    ASSERT_TRUE(writer_waits()) << "not before the whole bound";
    real_time.pass(1ns, clock);
  }
  if (c.writer_gives_up) {
    give_up = true;
    clock.wake_writer();
  }
  EXPECT_EQ(step_end(), at(5us));
  if (!c.writer_gives_up) {
    EXPECT_EQ(clock.hold_step(at(6us), give_up), at(6us)) << "a holder gone still held the clock";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SimClockHoldRelease,
    ::testing::Values(release_case{"its_hold_ended", holder_thread::step::end_hold, false, false},
                      release_case{"its_bound_ran_out", holder_thread::step::leave, true, false},
                      release_case{"the_writer_gave_up", holder_thread::step::leave, false, true}),
    [](const ::testing::TestParamInfo<release_case>& info) { return info.param.name; });


// A sleeper on a clock that a holder keeps still: the writer waits to move it, so the clock is
// held, not stopped, and the sleep's bound for a still clock must not end the sleep meanwhile.
class SimClockHeldSleep : public SimClockHold {
 protected:
  // The holder has reached its target at 1 us and does not act; the sleeper sleeps until 4 us;
  // the writer waits to step to 5 us.
  void SetUp() override {
    holder.emplace(clock, at(1us), at(2us));
    ASSERT_TRUE(eventually([&] { return clock.waiting_threads() == 1; })) << "the holder never slept";
    clock.set_time(at(1us));
    ASSERT_TRUE(eventually([&] { return holder->awake(); })) << "the holder never woke";
    sleeper = std::thread([this] {
      clock.sleep_for(3us);
      slept_until = clock.time_now();
      slept = true;
    });
    step_to(at(5us));
    ASSERT_TRUE(both_wait_since(real_time.now())) << "the writer and the sleeper never waited";
  }

  void TearDown() override {
    if (holder && !told) holder->tell(holder_thread::step::leave);
    holder.reset();
    SimClockHold::TearDown();
    sleeper.join();
  }

  void tell_holder(holder_thread::step s) {
    holder->tell(s);
    told = true;
  }

  // Moves the real time by d, then waits until the `waiters` (the sleeper, and the writer while
  // it waits) have seen that time and wait on; fails at once when the sleep ended.
  ::testing::AssertionResult pass_and_sleep_on(std::chrono::nanoseconds d, std::size_t waiters) {
    real_time.pass(d, clock);
    const auto since = real_time.now();
    const bool seen = eventually([&] { return slept.load() || real_time.waiting_since(since) == waiters; });
    if (slept.load()) {
      return ::testing::AssertionFailure() << "the sleep ended at " << slept_until.load().time_since_epoch().count()
                                           << " ns of simulated time, short of its 4000 ns";
    }
    if (!seen) return ::testing::AssertionFailure() << "waited in vain for the sleeper to see the real time move";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult both_wait_since(manual_real_time::time_point since) const {
    if (eventually([&] { return real_time.waiting_since(since) == 2; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << real_time.waiting_since(since) << " of 2 threads wait";
  }

  std::optional<holder_thread> holder;
  bool told = false;
  std::thread sleeper;
  std::atomic<bool> slept{false};
  std::atomic<sim_clock::time_point> slept_until{};
};

TEST_F(SimClockHeldSleep, LastsWhileTheClockIsHeldAndEndsWhenTheTimeReachesItsTarget) {
  // Four bounds of a still clock, all within the holder's bound.
  for (int bound = 1; bound <= 4; ++bound) {
    ASSERT_TRUE(pass_and_sleep_on(kBound, 2)) << "after " << bound << " bounds of real time";
  }
  tell_holder(holder_thread::step::end_hold);
  EXPECT_EQ(step_end(), at(5us));
  clock.set_time(at(5us));
  ASSERT_TRUE(eventually([&] { return slept.load(); })) << "the sleep never ended";
  EXPECT_EQ(slept_until.load(), at(5us));
}

// A holder gone for good is forgiven after its bound; a writer that then stops moving the clock
// (a paused simulation) leaves it still, and the sleep ends one whole bound after the hold.
TEST_F(SimClockHeldSleep, EndsOneBoundAfterTheHoldOfAHolderThatNeverActs) {
  tell_holder(holder_thread::step::leave);
  ASSERT_TRUE(pass_and_sleep_on(kHoldBound - 1ns, 2)) << "while the writer waits for the holder";
  real_time.pass(1ns, clock);
  EXPECT_EQ(step_end(), at(5us)) << "the holder's bound ran out";
  ASSERT_TRUE(pass_and_sleep_on(kBound - 1ns, 1)) << "not before a whole bound after the hold";
  real_time.pass(1ns, clock);
  ASSERT_TRUE(eventually([&] { return slept.load(); })) << "the sleep on a still clock never ended";
  EXPECT_EQ(slept_until.load(), at(1us));
}

}  // namespace
