// Work run on the simulation thread while the caller waits, and blocking runs from several
// threads at once: callers take turns, a task is served by another caller's run, a truly
// conflicting pause condition is still refused, and a task lost to a reboot or a stop wakes its
// caller with an error instead of holding it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "mock/mcu_reset.h"
#include "mock/vela/sim_thread_task.h"
#include "test_simulations.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using vela::testing::eventually;
using vela_test::thrown_message;

// The message parts of what the call throws; empty when it returns.
template <class Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
  return "";
}

// Runs each caller on its own thread, every one `rounds` times, and returns the messages of
// whatever they threw.
std::vector<std::string> run_callers_at_once(const std::vector<std::function<void()>>& callers, int rounds) {
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  vela::testing::step_count calls;
  std::vector<std::future<void>> threads;
  for (const auto& caller : callers) {
    threads.push_back(std::async(std::launch::async, [&, caller] {
      for (int i = 0; i < rounds; ++i, calls.step()) {
        const std::string message = error_of(caller);
        if (message.empty()) continue;
        const std::lock_guard lock(errors_mutex);
        errors.push_back(message);
      }
    }));
  }
  for (std::future<void>& thread : threads) {
    vela::testing::finished(thread, [&] { return calls.taken(); }, "a caller's rounds");
  }
  return errors;
}

TEST(BlockingCallsFromSeveralThreads, AreServedInTurnAndLeaveTheSimulationPaused) {
  TickingSimulation sim(100us);
  sim.start();
  std::atomic<int> waited{0};
  std::atomic<int> custom{0};
  constexpr int kRounds = 150;
  const std::vector<std::string> errors = run_callers_at_once(
      {
          [&] { sim.run(std::uint64_t{3}); },
          [&] { sim.run(300us); },
          [&] { vela::run_on_sim_thread_and_wait(sim, [&] { ++waited; }); },
          [&] { vela::run_on_sim_thread_and_wait(sim, [&] { ++waited; }); },
          [&] { sim.run_custom_task("custom", [&] { ++custom; }, true, true); },
      },
      kRounds);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(waited.load(), 2 * kRounds);
  EXPECT_EQ(custom.load(), kRounds);
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.has_pause_condition());
}

// The caller's task runs within the run another thread is waiting for; it does not wait for
// that run to end, which only comes once the task has run (or once the test gave up on it).
TEST(BlockingCallsFromSeveralThreads, ATaskIsServedByTheRunOfAnotherCaller) {
  TickingSimulation sim(100us);
  sim.start();
  std::atomic<bool> running{false};
  std::atomic<bool> task_ran{false};
  std::atomic<bool> given_up{false};
  auto runner = std::async(std::launch::async, [&] {
    sim.run_while([&] {
      running = true;
      return !task_ran.load() && !given_up.load();
    });
  });
  const bool run_started = eventually([&] { return running.load(); });
  std::atomic<bool> returned{false};
  std::string error;
  auto caller = std::async(std::launch::async, [&] {
    error = error_of([&] { vela::run_on_sim_thread_and_wait(sim, [&] { task_ran = true; }); });
    returned = true;
  });
  const bool served = run_started && eventually([&] { return returned.load(); });
  given_up = !served;  // ends the run, so that the test ends with its failure
  vela::testing::finished(caller, "the caller's call to return");
  vela::testing::finished(runner, "the other caller's run to end");
  ASSERT_TRUE(run_started) << "waited in vain for the other caller's run";
  ASSERT_TRUE(served) << "waited in vain for the task to be served within the other caller's run";
  EXPECT_EQ(error, "");
  EXPECT_TRUE(task_ran.load());
  EXPECT_TRUE(sim.is_paused());
}

// A condition that no blocking caller waits for (installed by hand, or by a non-blocking
// run_custom_task) conflicts: the call fails as a run does, and its work never runs later.
TEST(BlockingCallsFromSeveralThreads, AConditionNobodyWaitsForIsStillRefused) {
  TickingSimulation sim(100us);
  sim.start();
  sim.set_run_steps(5);
  bool ran = false;
  EXPECT_EQ(thrown_message([&] { vela::run_on_sim_thread_and_wait(sim, [&ran] { ran = true; }); }),
            "there already is a pause condition");
  EXPECT_EQ(thrown_message([&] { sim.run(100us); }), "there already is a pause condition");
  sim.clear_pause_conditions();
  sim.run(std::uint64_t{5});
  EXPECT_FALSE(ran) << "the refused call's work is dropped";
}

TEST(WaitedTask, ARunningSimulationGoesOnRunningAndAPausedOneHoldsAgain) {
  TickingSimulation sim(100us);
  sim.run(std::uint64_t{2});
  int ran = 0;
  vela::run_on_sim_thread_and_wait(sim, [&ran] { ++ran; });
  EXPECT_TRUE(sim.is_paused());
  sim.resume(false);
  vela::run_on_sim_thread_and_wait(sim, [&ran] { ++ran; });
  EXPECT_FALSE(sim.is_paused());
  sim.pause();
  EXPECT_EQ(ran, 2);
}

TEST(WaitedTask, TheErrorOfTheWorkIsRaisedToTheCaller) {
  TickingSimulation sim(100us);
  sim.run(std::uint64_t{2});
  EXPECT_EQ(thrown_message([&] { vela::run_on_sim_thread_and_wait(sim, [] { THROW_APP_EXCEPTION("refused"); }); }),
            "refused");
  EXPECT_FALSE(sim.had_exception()) << "the caller's error, not the simulation's";
  EXPECT_TRUE(sim.is_running());
}

// The step hands the task out; the simulated reset comes before the task's work (here from the
// schedule callback, which runs in the task's fiber just before it), and the task is lost with
// the old thread.
TEST(WaitedTask, ATaskLostToARebootWakesItsCallerWithAnError) {
  RebootingSimulation sim([] { for (;;) chThdSleepMicroseconds(100); });
  sim.run(std::uint64_t{2});
  std::atomic<int> announced{0};
  sim.set_injected_task_schedule_callback([&announced](std::string_view) {
    if (announced++ == 0) NVIC_SystemReset();
  });
  bool ran = false;
  EXPECT_EQ(thrown_message([&] { vela::run_on_sim_thread_and_wait(sim, [&ran] { ran = true; }); }),
            "simulation restarted before the task ran");
  EXPECT_FALSE(ran);
  // The caller is woken as the task is lost; the simulation's loop counts the reboot after that.
  EXPECT_TRUE(eventually([&sim] { return sim.reboots.load() == 1; })) << sim.reboots.load() << " reboots";
  EXPECT_TRUE(sim.is_running());
  sim.set_injected_task_schedule_callback({});
  vela::run_on_sim_thread_and_wait(sim, [&ran] { ran = true; });
  EXPECT_TRUE(ran) << "the restarted simulation serves the next call";
}

// The step that hands the task out also ends the simulation (its world update asks for the
// stop), so the task never runs.
TEST(WaitedTask, ATaskLostToAStopWakesItsCallerWithAnError) {
  TickingSimulation sim(100us);
  sim.run(std::uint64_t{2});
  sim.on_update = [&sim](microseconds) { sim.request_early_stop(); };
  bool ran = false;
  EXPECT_EQ(thrown_message([&] { vela::run_on_sim_thread_and_wait(sim, [&ran] { ran = true; }); }),
            "simulation ended before the task ran");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(thrown_message([&] { vela::run_on_sim_thread_and_wait(sim, [&ran] { ran = true; }); }),
            "simulation ended before the task ran");
}

// A simulation whose firmware is ready only when the test says so: a waited task is held back
// until then.
class SlowStartingSimulation : public TickingSimulation {
 public:
  ~SlowStartingSimulation() override { stop_quietly(); }
  bool firmware_ready() const override { return ready.load(); }
  std::atomic<bool> ready{false};
};

// Another caller pauses the simulation while a waited task's run goes on: the run ends before
// the task ran, its predicate still installed. The call runs again in its turn, and leaves no
// condition behind (before, its next run refused its own predicate, and so did every run after).
TEST(WaitedTask, APauseOfAnotherCallerBeforeTheTaskRanLeavesNoConditionBehind) {
  SlowStartingSimulation sim;
  sim.start();
  bool ran = false;
  std::string error;
  std::atomic<bool> returned{false};
  auto caller = std::async(std::launch::async, [&] {
    error = error_of([&] { vela::run_on_sim_thread_and_wait(sim, [&ran] { ran = true; }); });
    returned = true;
  });
  const auto running_for_the_task = [&] { return sim.has_pause_condition() && !sim.is_paused(); };
  const bool running = eventually(running_for_the_task);
  sim.pause();
  // The call either runs again or has given up.
  const bool went_on = eventually([&] { return running_for_the_task() || returned; });
  sim.ready = true;
  vela::testing::finished(caller, "the call to return");
  ASSERT_TRUE(running) << "waited in vain for the call's run";
  ASSERT_TRUE(went_on) << "waited in vain for the call to run again or give up";
  EXPECT_EQ(error, "");
  EXPECT_TRUE(ran);
  EXPECT_FALSE(sim.has_pause_condition());
  EXPECT_NO_THROW(sim.run(std::uint64_t{1}));
}

}  // namespace
}  // namespace mock_test
