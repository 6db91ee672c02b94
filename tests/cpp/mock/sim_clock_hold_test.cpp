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

}  // namespace
