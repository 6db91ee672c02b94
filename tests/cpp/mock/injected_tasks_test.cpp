// Injected tasks: when and in which order they run, the replayed script after a restart, the
// one-shot tasks, clearing the script, run_custom_task and the schedule callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_simulations.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using vela_test::thrown_message;

microseconds simulatedNow() {
  return vela::SimulationController::get_tls_instance()->simulated_time();
}

// (due time the task was injected with, simulated time it ran at)
using Runs = std::vector<std::pair<microseconds, microseconds>>;

TEST(InjectedTasks, TasksDueInOneStepRunEarliestFirstAtThatStepsTarget) {
  Runs runs;
  TickingSimulation sim(1000us);
  for (const microseconds due : {300us, 100us, 200us}) {
    sim.inject_custom_task([&runs, due] { runs.emplace_back(due, simulatedNow()); }, due);
  }
  sim.inject_custom_task_ll([&runs] { runs.emplace_back(150us, simulatedNow()); }, 150us);
  sim.run(3000us);
  // Handed out by the step starting at 1000 us, which moves the clock to 2000 us first.
  EXPECT_EQ(runs, (Runs{{100us, 2000us}, {150us, 2000us}, {200us, 2000us}, {300us, 2000us}}));
}

TEST(InjectedTasks, TheScriptIsReplayedAfterStopResetAndStartButOneShotTasksAreNot) {
  Runs runs;
  TickingSimulation sim(100us);
  for (const microseconds due : {300us, 100us, 200us}) {
    sim.inject_custom_task([&runs, due] { runs.emplace_back(due, simulatedNow()); }, due);
  }
  sim.inject_custom_task_ll([&runs] { runs.emplace_back(250us, simulatedNow()); }, 250us);
  sim.run(1000us);
  const Runs first = runs;
  EXPECT_EQ(first, (Runs{{100us, 200us}, {200us, 300us}, {250us, 400us}, {300us, 400us}}));
  sim.stop();
  sim.reset();
  sim.start();
  EXPECT_EQ(sim.simulated_time(), 0us);
  runs.clear();
  sim.run(1000us);
  EXPECT_EQ(runs, (Runs{{100us, 200us}, {200us, 300us}, {300us, 400us}}));
}

TEST(InjectedTasks, ANegativeTimeMeansNowAndAPastTimeRunsAtTheNextStep) {
  Runs runs;
  TickingSimulation sim(100us);
  sim.run(500us);
  sim.inject_custom_task([&runs] { runs.emplace_back(-1us, simulatedNow()); },
                         vela::SimulationController::run_now_value);
  sim.inject_custom_task_ll([&runs] { runs.emplace_back(20us, simulatedNow()); }, 20us);
  sim.run(std::uint64_t{2});
  EXPECT_EQ(runs, (Runs{{20us, 600us}, {-1us, 600us}}));
}

TEST(InjectedTasks, ATaskRunsAtTheTargetOfTheStepThatHandsItOut) {
  Runs runs;
  TickingSimulation sim(100us);
  sim.inject_custom_task_ll([&runs] { runs.emplace_back(450us, simulatedNow()); }, 450us);
  sim.run(400us);
  EXPECT_TRUE(runs.empty());
  // The step from 500 us hands it out and pauses at 600 us before the task can run; it runs
  // at 600 us as soon as the simulation goes on.
  sim.run(200us);
  EXPECT_TRUE(runs.empty());
  sim.run(std::uint64_t{1});
  EXPECT_EQ(runs, (Runs{{450us, 600us}}));
}

TEST(InjectedTasks, ClearingTheScriptIsRefusedWhileATaskIsPendingAndStopsTheReplay) {
  int runs = 0;
  TickingSimulation sim(100us);
  sim.inject_custom_task([&runs] { ++runs; }, 100us);
  EXPECT_EQ(thrown_message([&] { sim.clear_injected_tasks(); }), "some injected tasks are pending");
  sim.run(500us);
  EXPECT_EQ(runs, 1);
  sim.stop();
  sim.reset();
  sim.clear_injected_tasks();
  sim.start();
  sim.run(500us);
  EXPECT_EQ(runs, 1);
}

// A step hands the task out and the script is cleared before the task runs: the scheduled
// work must hold the task, whose function marks it done (AddressSanitizer catches the write
// into the freed task otherwise).
TEST(InjectedTasks, ClearingTheScriptBetweenHandingOutAndRunningLetsTheTaskFinish) {
  int runs = 0;
  TickingSimulation sim(100us);
  sim.inject_custom_task([&runs] { ++runs; }, 50us);
  sim.run(std::uint64_t{2});
  EXPECT_EQ(runs, 0) << "handed out, not run yet";
  sim.clear_injected_tasks();
  sim.run(std::uint64_t{1});
  EXPECT_EQ(runs, 1);
}

TEST(InjectedTasks, AThrowingTaskIsMarkedDoneAndEndsTheSimulation) {
  TickingSimulation sim(100us);
  const auto& task = sim.inject_custom_task([] { throw std::runtime_error("task failed"); }, 100us);
  testing::internal::CaptureStdout();
  EXPECT_THROW(sim.run(), std::runtime_error);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(task.done.load());
}

TEST(RunCustomTask, BlockingRunsTheTaskOnTheSimulationThreadAndLeavesItPaused) {
  TickingSimulation sim(100us);
  sim.run(std::uint64_t{3});
  std::thread::id ran_on;
  vela::SimulationController* instance = nullptr;
  const std::uint64_t steps = sim.run_custom_task(
      "poke",
      [&] {
        ran_on = std::this_thread::get_id();
        instance = vela::SimulationController::get_tls_instance();
      },
      true, true);
  EXPECT_GE(steps, 2u);
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.has_pause_condition());
  EXPECT_EQ(ran_on, sim.init_threads.at(0));
  EXPECT_EQ(instance, &sim);
}

TEST(RunCustomTask, NonBlockingWithPauseReturnsAtOnceAndPausesAfterTheTask) {
  TickingSimulation sim(100us);
  sim.start();
  std::atomic<bool> ran{false};
  EXPECT_EQ(sim.run_custom_task("later", [&ran] { ran = true; }, false, true), 0u);
  sim.wait_until_pause_or_end();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(sim.is_paused());
}

TEST(RunCustomTask, BlockingWithAConditionInstalledFailsAndLeavesTheTaskPending) {
  TickingSimulation sim(100us);
  sim.start();
  sim.set_run_steps(5);
  bool ran = false;
  EXPECT_EQ(thrown_message([&] { sim.run_custom_task("stuck", [&ran] { ran = true; }, true, true); }),
            "there already is a pause condition");
  EXPECT_TRUE(sim.is_paused());
  EXPECT_EQ(thrown_message([&] { sim.clear_injected_tasks(); }), "some injected tasks are pending");
  EXPECT_FALSE(ran);
}

// An injected task that calls it blocking would wait for its own thread: simulated time would
// stand still. The work runs in place, and the simulation goes on to a later task, which
// pauses it.
TEST(RunCustomTask, BlockingOnTheSimulationThreadRunsTheWorkInPlace) {
  TickingSimulation sim(100us);
  sim.start();
  std::vector<std::string> order;  // written on the simulation thread, read once it paused
  std::atomic<bool> later{false};
  std::uint64_t steps = 99;
  sim.inject_custom_task_ll(
      [&] {
        order.emplace_back("outer");
        steps = sim.run_custom_task("inner", [&order] { order.emplace_back("inner"); }, true, true);
        order.emplace_back("after");
      },
      200us);
  sim.inject_custom_task_ll(
      [&] {
        sim.pause();
        later = true;
      },
      1000us);
  sim.resume(false);
  // Real time only bounds a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!later.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(later.load()) << "simulated time went on past the call";
  sim.wait_until_pause_or_end();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "after"}));
  EXPECT_EQ(steps, 0U);
  EXPECT_GE(sim.simulated_time(), 1000us);
}

TEST(RunCustomTask, TheScheduleCallbackAnnouncesEachTaskByName) {
  std::vector<std::string> announced;
  TickingSimulation sim(100us);
  sim.set_injected_task_schedule_callback(
      [&announced](std::string_view name) { announced.emplace_back(name); });
  sim.run_custom_task("named", [] {}, true, true);
  sim.inject_custom_task_ll([] {}, vela::SimulationController::run_now_value);
  sim.run(std::uint64_t{2});
  sim.set_injected_task_schedule_callback(nullptr);
  sim.inject_custom_task_ll([] {}, vela::SimulationController::run_now_value);
  sim.run(std::uint64_t{2});
  EXPECT_EQ(announced, (std::vector<std::string>{"named", ""}));
}

}  // namespace
}  // namespace mock_test
