// The simulation controller's run control and life cycle: start, the run forms and their pause
// conditions, end of main, unmanaged errors, reboots (also racing a stop), destruction, the
// step's hooks, and the log lines.
#include "mock/simulation_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "manual_real_time.h"
#include "test_simulations.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using vela::testing::eventually;
using vela_test::thrown_message;

// what() of the exception a call raises.
template <typename Call>
std::string raisedText(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<nothing raised>";
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string threadText(std::thread::id id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

microseconds simulatedNow() {
  return vela::SimulationController::get_tls_instance()->simulated_time();
}

// ---- Start and the run forms ------------------------------------------------------------------

TEST(SimulationStart, AFreshSimulationIsPausedAfterStart) {
  TickingSimulation sim;
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.is_running());
  sim.start();
  EXPECT_TRUE(sim.is_sim_init_done());
  EXPECT_TRUE(sim.is_paused());
  EXPECT_TRUE(sim.is_running());
  EXPECT_EQ(sim.simulated_time(), 0us);
  EXPECT_EQ(sim.simulated_steps(), 0u);
  EXPECT_EQ(sim.init_hooks, 1);
  EXPECT_EQ(sim.ticks.load(), 0);
  EXPECT_EQ(sim.num_thread_tasks(), 1u);
}

TEST(SimulationStart, QueriesBeforeTheFirstStart) {
  TickingSimulation sim;
  EXPECT_EQ(thrown_message([&] { sim.get_thread_sim_context(); }), "sim not started");
  EXPECT_EQ(thrown_message([&] { sim.set_task_switch_callback([] {}); }), "sim not initialized");
  EXPECT_EQ(thrown_message([&] { sim.sim_sleep_for(10us); }), "waiting while not running");
  EXPECT_EQ(thrown_message([&] { sim.init(true); }), "called on wrong thread");
  EXPECT_EQ(sim.num_thread_tasks(), 0u);
  EXPECT_EQ(sim.real_time(), 0us);
  EXPECT_EQ(vela::SimulationController::get_tls_instance(), nullptr);
}

TEST(SimulationRun, RunForStepsPausesAfterExactlyThatManySteps) {
  TickingSimulation sim(100us);
  sim.run(std::uint64_t{5});
  EXPECT_EQ(sim.simulated_steps(), 5u);
  EXPECT_EQ(sim.simulated_time(), 500us);
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.has_pause_condition());
  sim.run(std::uint64_t{3});
  EXPECT_EQ(sim.simulated_steps(), 8u);
  EXPECT_EQ(sim.samples, (std::vector<microseconds>{0us, 100us, 200us, 300us, 400us, 500us,
                                                    600us, 700us}));
  EXPECT_EQ(sim.updates.back(), std::make_pair(700us, 100us));
}

TEST(SimulationRun, RunForZeroStepsDoesNothing) {
  TickingSimulation sim;
  sim.set_verbose(1);
  testing::internal::CaptureStdout();
  sim.run(std::uint64_t{0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(sim.simulated_steps(), 0u);
}

TEST(SimulationRun, StepCountBeyondThirtyTwoBitsIsRefused) {
  TickingSimulation sim;
  EXPECT_EQ(thrown_message([&] { sim.run(std::uint64_t{1} << 31); }),
            "step count 2147483648 exceeds 2147483647");
  EXPECT_FALSE(sim.has_pause_condition());
}

TEST(SimulationRun, RunForATimeStopsTheClockExactlyThere) {
  TickingSimulation sim(300us);
  sim.run(1000us);
  EXPECT_EQ(sim.simulated_time(), 1000us);
  EXPECT_EQ(sim.simulated_steps(), 4u);
  // d = 0 takes exactly one step and leaves the clock.
  sim.run(0us);
  EXPECT_EQ(sim.simulated_time(), 1000us);
  EXPECT_EQ(sim.simulated_steps(), 5u);
}

TEST(SimulationRun, RunForTheLongestDurationRunsOnOnceTimeHasMoved) {
  TickingSimulation sim(100us);
  sim.run(200us);
  sim.on_update = [&sim](microseconds now) {
    if (now == 500us) sim.pause();
  };
  // The end time lies beyond the range: the run goes on until something else pauses it.
  sim.run(microseconds::max());
  EXPECT_EQ(sim.simulated_time(), 500us);
  EXPECT_EQ(sim.simulated_steps(), 5u);
  EXPECT_EQ(sim.get_run_time(), microseconds::max());
}

TEST(SimulationRun, RunWhileReturnsTheStepsUntilThePredicateTurnsFalse) {
  TickingSimulation sim(100us);
  const std::uint64_t taken = sim.run_while([&sim] { return sim.ticks.load() < 3; });
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(sim.simulated_time(), 400us);
  EXPECT_FALSE(sim.has_pause_condition());
  EXPECT_FALSE(sim.get_run_predicate());
}

TEST(SimulationRun, AnInstalledConditionRefusesEveryRunButItsStartLineIsLogged) {
  TickingSimulation sim;
  sim.set_verbose(1);
  sim.set_run_steps(3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(thrown_message([&] { sim.run(5us); }), "there already is a pause condition");
  EXPECT_EQ(thrown_message([&] { sim.run(std::uint64_t{5}); }),
            "there already is a pause condition");
  EXPECT_EQ(thrown_message([&] { sim.run_while([] { return true; }); }),
            "there already is a pause condition");
  EXPECT_EQ(thrown_message([&] { sim.run(); }), "there already is a pause condition");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sim] >>>    running sim for 5us @ 0ns...\n"
            "[sim] >>>    running sim for 5 step(s) @ 0ns...\n"
            "[sim] >>>    running sim while predicate is true @ 0ns...\n"
            "[sim] >>>    running sim @ 0ns...\n");
  EXPECT_FALSE(sim.is_running());
}

TEST(SimulationRun, ResumeWithClearingDropsEveryPauseCondition) {
  TickingSimulation sim;
  sim.start();
  sim.set_run_steps(3);
  sim.set_run_time(5ms);
  sim.set_run_predicate([] { return true; });
  sim.resume(true);
  EXPECT_FALSE(sim.has_pause_condition());
  EXPECT_EQ(sim.get_run_steps(), -1);
  EXPECT_EQ(sim.get_run_time(), -1us);
  sim.pause();
}

// pause() on a running simulation returns before the step in progress holds; that step may
// meet the condition of the run that follows before the run resumes the simulation. The run's
// pause is then that step's hold, not lost to the resume (which left the run waiting forever).
TEST(SimulationRun, ARunRightAfterAPauseOfARunningSimulationStillPauses) {
  TickingSimulation sim(100us);
  sim.start();
  for (int round = 0; round < 2000; ++round) {
    sim.resume(false);
    sim.pause();
    const std::uint64_t before = sim.simulated_steps();
    sim.run(std::uint64_t{1});
    ASSERT_TRUE(sim.is_paused());
    ASSERT_LE(sim.simulated_steps() - before, 2u) << round;
  }
}

// A step that meets a run's condition counts it and holds; a run right after a pause decides on
// that count whether the simulation already holds for it. Counted apart from its hold, the count
// of the step in flight let a run take the caller's pause for its own and return, and the hold
// that followed ended the next run at once with its condition left installed. Simulations side
// by side, more threads than cores, so that steps lose their core between the two.
TEST(SimulationRunRace, RunsRightAfterPausesOfSimulationsSideBySideEachMeetTheirCondition) {
  constexpr int kSimulations = 8;
  constexpr int kRounds = 50000;
  std::vector<std::string> failures(kSimulations);
  vela::testing::step_count rounds;
  std::vector<std::future<void>> callers;
  for (int index = 0; index < kSimulations; ++index) {
    callers.push_back(std::async(std::launch::async, [&rounds, &failure = failures[index]] {
      TickingSimulation sim(100us);
      sim.start();
      for (int round = 0; round < kRounds && failure.empty(); ++round, rounds.step()) {
        sim.resume(false);
        sim.pause();
        const std::uint64_t before = sim.simulated_steps();
        const std::string raised = raisedText([&] { sim.run(std::uint64_t{1}); });
        const std::uint64_t taken = sim.simulated_steps() - before;
        const bool held_for_its_condition = !sim.has_pause_condition() && sim.is_paused();
        if (raised != "<nothing raised>" || !held_for_its_condition || taken > 2) {
          failure = "round " + std::to_string(round) + ": raised \"" + raised + "\", condition " +
                    (sim.has_pause_condition() ? "left installed" : "met") + ", " +
                    std::to_string(taken) + " step(s)";
        }
      }
    }));
  }
  for (std::future<void>& caller : callers) {
    vela::testing::finished(caller, [&] { return rounds.taken(); }, "a caller's rounds of runs after pauses");
  }
  for (int index = 0; index < kSimulations; ++index) {
    EXPECT_EQ(failures[index], "") << "simulation " << index;
  }
}

// A step calls the installed predicate without the control lock; a caller may pause, clear it
// and start a run of its own meanwhile. The old predicate's "pause" belongs to nobody then: the
// new run still takes all its steps (it returned after none, its condition left installed).
TEST(SimulationRun, APredicateClearedWhileAStepCallsItPausesNothing) {
  TickingSimulation sim(100us);
  std::atomic<bool> entered{false};
  std::atomic<bool> let_go{false};
  sim.start();
  sim.set_run_predicate([&] {
    entered = true;
    eventually([&] { return let_go.load(); });  // bounded: a failed test may never let go
    return false;
  });
  sim.resume(false);
  ASSERT_TRUE(eventually([&] { return entered.load(); })) << "waited in vain for a step to call the predicate";
  sim.pause();
  sim.clear_pred_condition();
  const std::uint64_t before = sim.simulated_steps();
  std::string raised;
  auto run = std::async(std::launch::async, [&] { raised = raisedText([&] { sim.run(std::uint64_t{5}); }); });
  // The run has installed its count and resumed; only then does the old predicate return.
  const bool resumed = eventually([&] { return sim.get_run_steps() == 5 && !sim.is_paused(); });
  let_go = true;
  vela::testing::finished(run, "the run of five steps to return");
  ASSERT_TRUE(resumed) << "waited in vain for the run to install its count and resume";
  EXPECT_EQ(raised, "<nothing raised>");
  EXPECT_FALSE(sim.has_pause_condition());
  // Five steps after the one in flight (counted at its start).
  EXPECT_EQ(sim.simulated_steps() - before, 5u);
}

// ---- Steps --------------------------------------------------------------------------------

TEST(SimulationStep, AStepThatDoesNotAdvanceCallsNoHookAndLeavesTheClock) {
  TickingSimulation sim(0us);
  sim.run(std::uint64_t{5});
  EXPECT_EQ(sim.simulated_steps(), 5u);
  EXPECT_EQ(sim.simulated_time(), 0us);
  EXPECT_TRUE(sim.samples.empty());
  EXPECT_TRUE(sim.updates.empty());
}

TEST(SimulationStep, APauseDuringAStepTakesEffectAtItsEndWithTheClockMoved) {
  TickingSimulation sim(100us);
  sim.on_update = [&sim](microseconds now) {
    if (now == 300us) sim.pause();
  };
  sim.run();
  EXPECT_EQ(sim.simulated_time(), 300us);
  EXPECT_EQ(sim.simulated_steps(), 3u);
}

// A run started just after a pause, while the step in flight still runs, must not lose its
// condition to that step: here the step meets it (it ends only once the run has installed its
// count) and the run still returns with the simulation held after that step, whichever of the
// run's resume and the step's pause comes first.
TEST(SimulationStep, ARunStartedWhileAPausedStepEndsKeepsItsCondition) {
  TickingSimulation sim(100us);
  std::atomic<bool> in_step{false};
  sim.on_update = [&](microseconds now) {
    if (now != 300us) return;
    in_step = true;
    eventually([&] { return sim.get_run_steps() == 1; });  // the run installed its count
  };
  sim.start();
  sim.resume(false);
  ASSERT_TRUE(eventually([&] { return in_step.load(); })) << "waited in vain for the step at 300 us";
  sim.pause();
  std::atomic<bool> returned{false};
  std::string raised;
  auto run = std::async(std::launch::async, [&] {
    raised = raisedText([&] { sim.run(std::uint64_t{1}); });
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the run resumed past its met condition";
  if (!returned) sim.pause();
  vela::testing::finished(run, "the run of one step to return");
  EXPECT_EQ(raised, "<nothing raised>");
  EXPECT_EQ(sim.simulated_time(), 300us);
  EXPECT_TRUE(sim.is_paused());
  EXPECT_FALSE(sim.has_pause_condition());
}

TEST(SimulationStep, AStopRequestDuringAStepEndsItAfterItsHooks) {
  TickingSimulation sim(100us);
  sim.on_update = [&sim](microseconds now) {
    if (now == 300us) sim.request_early_stop();
  };
  sim.run();
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(sim.simulated_time(), 300us);
  EXPECT_EQ(sim.simulated_steps(), 3u);
  EXPECT_EQ(sim.samples.size(), 3u);
}

TEST(SimulationStep, AnErrorOutOfAHookBecomesTheSimulationError) {
  TickingSimulation sim(100us);
  sim.on_update = [](microseconds now) {
    if (now == 200us) throw std::runtime_error("world update failed");
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(raisedText([&] { sim.run(); }), "world update failed");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sim.had_exception());
}

TEST(SimulationStep, OffTheSimulationThreadAStepIsRefused) {
  TickingSimulation sim;
  microseconds next = 10us;
  EXPECT_EQ(thrown_message([&] { sim.task_control(next); }),
            "should only be called on the simulation thread");
}

TEST(SimulationStep, TaskSwitchCallbackIsInstalledOnTheContext) {
  std::vector<microseconds> switches;
  TickingSimulation sim(100us);
  sim.start();
  sim.set_task_switch_callback([&switches] { switches.push_back(simulatedNow()); });
  sim.run(std::uint64_t{3});
  EXPECT_EQ(switches, (std::vector<microseconds>{100us, 200us}));
}

// ---- End of main and errors -------------------------------------------------------------------

TEST(SimulationEnd, WhenMainReturnsTheSimulationEndsAndMustBeResetToStartAgain) {
  vela::SimulationController sim(
      [] {
        for (int i = 0; i < 3; ++i) chThdSleepMicroseconds(100);
      },
      "finite");
  sim.run();
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(sim.simulated_time(), 300us);
  EXPECT_EQ(sim.simulated_steps(), 4u);  // three steps, and one for the end while running
  EXPECT_EQ(thrown_message([&] { sim.run(); }),
            "finite simulation must be reset before starting it again (calling .reset())");
  EXPECT_EQ(thrown_message([&] { sim.start(); }),
            "finite simulation must be reset before starting it again (calling .reset())");
  sim.stop();
  sim.reset();
  sim.start();
  EXPECT_EQ(sim.simulated_time(), 0us);
  sim.run();
  EXPECT_EQ(sim.simulated_time(), 300us);
  EXPECT_FALSE(sim.is_running());
  sim.stop();
}

TEST(SimulationEnd, ResetWithoutStopLeavesTheThreadToJoin) {
  vela::SimulationController sim([] {}, "short");
  sim.run();
  sim.reset();
  EXPECT_EQ(thrown_message([&] { sim.start(); }), "sim_thread not done yet");
}

TEST(SimulationErrors, AnUnmanagedErrorIsPrintedOnceAndRaisedByEveryRunAndStop) {
  vela::SimulationController sim(
      [] {
        chThdSleepMicroseconds(1000);
        throw std::runtime_error("boom");
      },
      "faulty");
  testing::internal::CaptureStdout();
  EXPECT_EQ(raisedText([&] { sim.run(); }), "boom");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[faulty] ERROR: exiting simulation on unmanaged exception: boom\n");
  EXPECT_TRUE(sim.had_exception());
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(raisedText([&] { sim.stop(); }), "boom");
  EXPECT_EQ(raisedText([&] { sim.stop(); }), "boom");
  EXPECT_EQ(thrown_message([&] { sim.run(); }),
            "faulty simulation must be reset before starting it again (calling .reset())");
  sim.reset();
  EXPECT_EQ(thrown_message([&] { sim.start(); }), "sim_thread not done yet");
}

TEST(SimulationErrors, AnErrorOfAnotherKindIsPrintedWithoutItsText) {
  vela::SimulationController sim([] { throw 42; }, "odd");
  testing::internal::CaptureStdout();
  EXPECT_THROW(sim.run(), int);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[odd] ERROR: exiting simulation on unmanaged exception\n");
}

// A refused start must leave the clock and the replayed script alone.
TEST(SimulationErrors, ARefusedStartOfARunningSimulationChangesNothing) {
  std::vector<microseconds> ran_at;
  TickingSimulation sim(100us);
  sim.inject_custom_task([&ran_at] { ran_at.push_back(simulatedNow()); }, 0us);
  sim.run(500us);
  EXPECT_EQ(thrown_message([&] { sim.start(); }), "sim_thread not done yet");
  EXPECT_EQ(sim.simulated_time(), 500us);
  sim.run(500us);
  EXPECT_EQ(ran_at, (std::vector<microseconds>{100us}));
  EXPECT_EQ(sim.simulated_time(), 1000us);
}

// ---- Reboots ----------------------------------------------------------------------------------

TEST(SimulationReboot, ARebootRestartsTheFirmwareOnANewThreadWithoutATimeJump) {
  std::vector<microseconds> main_started_at;
  std::atomic<int> boots{0};
  RebootingSimulation sim([&] {
    main_started_at.push_back(simulatedNow());
    if (boots++ == 0) {
      chThdSleepMicroseconds(1000);
      NVIC_SystemReset();
    }
    for (;;) chThdSleepMicroseconds(100);
  });
  sim.run(2000us);
  EXPECT_EQ(main_started_at, (std::vector<microseconds>{0us, 1000us}));
  EXPECT_EQ(sim.reboots.load(), 1);
  ASSERT_EQ(sim.init_threads.size(), 2u);
  EXPECT_NE(sim.init_threads[0], sim.init_threads[1]);
  EXPECT_EQ(sim.deinit_hooks, 1);
  EXPECT_EQ(sim.simulated_time(), 2000us);
  EXPECT_TRUE(sim.is_running());
  EXPECT_FALSE(sim.had_exception());
  sim.stop();
  EXPECT_EQ(sim.deinit_hooks, 2);
}

// The reboot path must see a stop that came first and end, not start a thread or throw.
TEST(SimulationReboot, ARebootRacingAStopEndsTheSimulationCleanly) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // Every start reboots at once (or after one step), so a stop mostly meets a reboot in
    // flight.
    RebootingSimulation sim([round] {
      if (round % 2 == 1) chThdSleepMicroseconds(10);
      NVIC_SystemReset();
    });
    sim.start();
    sim.resume(false);
    ASSERT_TRUE(eventually([&] { return sim.reboots.load() >= 1 + round % 4; }))
        << "waited in vain for reboot " << 1 + round % 4;
    EXPECT_NO_THROW(sim.stop());
    EXPECT_FALSE(sim.is_running());
    EXPECT_FALSE(sim.had_exception());
  }
}

// ---- Destruction ------------------------------------------------------------------------------

TEST(SimulationDestruction, ARunningUnpausedSimulationWarnsOnceAndIsStopped) {
  testing::internal::CaptureStderr();
  {
    vela::SimulationController sim([] { for (;;) chThdSleepMicroseconds(100); }, "left");
    sim.start();
    sim.resume(false);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: simulation is not done - call stop in most derived destructor for a clean "
            "exit\n");
}

TEST(SimulationDestruction, APausedSimulationIsStoppedWithoutWarning) {
  testing::internal::CaptureStderr();
  {
    vela::SimulationController sim([] { for (;;) chThdSleepMicroseconds(100); }, "held");
    sim.run(std::uint64_t{2});
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SimulationDestruction, AnEarlyStoppedPausedSimulationIsJoined) {
  vela::SimulationController sim([] { for (;;) chThdSleepMicroseconds(100); }, "early");
  sim.run(std::uint64_t{2});
  sim.request_early_stop();  // wakes nobody: the destructor must end the hold itself
}

// ---- Host threads on the simulated clock ------------------------------------------------------

TEST(SimulationClockUse, AHostThreadSleepsInSimulatedTime) {
  TickingSimulation sim(100us);
  sim.start();
  sim.resume(false);
  sim.sim_sleep_for(5000us);
  EXPECT_GE(sim.simulated_time(), 5000us);
  const vela::TimeSourceInterface& source = sim;
  const auto target = source.time_now() + 3000us;
  EXPECT_TRUE(source.sleep_until(target, [&] { return source.time_now() >= target; }));
  sim.pause();
}

// ---- Sleeps of host threads on a simulation -----------------------------------------------------

// Sleepers on these simulations give up once their simulated time stood still this long.
constexpr std::chrono::nanoseconds kShortBound = 200ms;

struct LongSleepCase {
  const char* name;
  bool paced;
  microseconds period;
  microseconds sleep;
};

// Longer than the bound in real time, each sleep ends only when its simulated time has passed:
// every step that moves the clock also moves the real time of the bound by half a bound.
TEST(SimulationSleep, ALongSleepOnARunningSimulationLastsItsWholeSimulatedTime) {
  const LongSleepCase cases[] = {
      {"paced", true, 100us, 500ms},
      {"unpaced", false, 10ms, 3s},
  };
  for (const LongSleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::manual_real_time real_time;
    TickingSimulation sim(c.period, "sim", kShortBound, real_time);
    sim.set_track_real_time(c.paced);
    sim.on_update = [&](microseconds) { real_time.pass(kShortBound / 2, sim.get_clock()); };
    sim.start();
    sim.resume(false);
    const microseconds start = sim.simulated_time();
    const auto real_start = real_time.now();
    sim.sim_sleep_for(c.sleep);
    EXPECT_GE(sim.simulated_time() - start, c.sleep);
    EXPECT_GT(real_time.now() - real_start, kShortBound);
    sim.pause();
  }
}

TEST(SimulationSleep, ASleepOnAPausedSimulationFailsOnceItsTimeStoodStillForTheBound) {
  TickingSimulation sim(100us, "sim", kShortBound);
  sim.run(1000us);
  EXPECT_EQ(thrown_message([&] { sim.sim_sleep_for(5000us); }),
            "sim: simulated time did not advance for 200ms of real time, stuck at 1ms of a sleep "
            "until 6ms (is the simulation paused?)");
  EXPECT_EQ(sim.simulated_time(), 1000us);
}

// A host's reader that keeps the clock at its target for long (a slow receive callback) holds a
// running simulation, which has not stopped: a script's sleep waits across bounds of real time
// for the reader, and then lasts its whole simulated time.
TEST(SimulationSleep, ASleepOnASimulationHeldByAReaderWaitsForTheReader) {
  vela::testing::manual_real_time real_time;
  TickingSimulation sim(100us, "sim", kShortBound, real_time);
  sim.start();
  sim.resume(false);
  std::atomic<bool> reader_woke{false};
  std::atomic<bool> let_go{false};
  std::thread reader([&] {
    sim.sleep_until_held(sim.time_now() + 1ms, [] { return false; }, std::chrono::minutes(1));
    reader_woke = true;
    eventually([&] { return let_go.load(); });
    sim.end_hold();
  });
  ASSERT_TRUE(eventually([&] { return reader_woke.load(); })) << "the reader never reached its target";
  const microseconds held_at = sim.simulated_time();
  std::promise<std::string> raised;
  std::thread script([&] {
    try {
      sim.sim_sleep_for(5000us);
      raised.set_value("");
    } catch (const std::exception& error) {
      raised.set_value(error.what());
    }
  });
  std::future<std::string> outcome = raised.get_future();
  // The simulation thread waits for the reader, the script for its time: each sees every move
  // of the real time, and waits on.
  const auto both_wait_since = [&](vela::testing::manual_real_time::time_point since) {
    return eventually([&] { return vela::testing::has_returned(outcome) || real_time.waiting_since(since) == 2; });
  };
  EXPECT_TRUE(both_wait_since(real_time.now())) << "the simulation and the script never both waited";
  for (int bound = 1; bound <= 3 && !vela::testing::has_returned(outcome); ++bound) {
    real_time.pass(kShortBound, sim.get_clock());
    EXPECT_TRUE(both_wait_since(real_time.now())) << "after " << bound << " bounds";
  }
  EXPECT_FALSE(vela::testing::has_returned(outcome)) << "the sleep ended while the reader held the clock";
  EXPECT_EQ(sim.simulated_time(), held_at) << "the simulation ran on past the reader's target";
  let_go = true;
  EXPECT_EQ(vela::testing::finished(outcome, "the script's sleep"), "");
  EXPECT_GE(sim.simulated_time(), held_at + 5000us);
  script.join();
  reader.join();
  sim.pause();
}

// What a sleep of 5 ms on `sim` raises when `end` ends the simulation meanwhile: the message
// parts of an app_utils::Exception, else what(); "<still asleep>" when the end did not wake it.
std::string sleepEndedBy(vela::SimulationController& sim, const std::function<void()>& end) {
  std::promise<std::string> raised;
  std::thread sleeper([&] {
    try {
      sim.sim_sleep_for(5000us);
      raised.set_value("<nothing raised>");
    } catch (const app_utils::Exception& error) {
      raised.set_value(vela_test::message_of(error));
    } catch (const std::exception& error) {
      raised.set_value(error.what());
    }
  });
  const bool slept = eventually([&] { return sim.get_clock().waiting_threads() != 0; });
  end();
  std::future<std::string> result = raised.get_future();
  const bool woke = result.wait_for(vela::testing::kHangLimit) == std::future_status::ready;
  sleeper.join();
  if (!slept) return "<never asleep>";
  return woke ? result.get() : "<still asleep>";
}

// A still clock would hold these sleepers a minute: only the end itself releases them in time.
constexpr std::chrono::nanoseconds kLongBound = std::chrono::minutes(1);

TEST(SimulationSleep, AStopEndsASleepAtOnceWithThatText) {
  TickingSimulation sim(100us, "sim", kLongBound);
  sim.start();
  EXPECT_EQ(sleepEndedBy(sim, [&sim] { sim.stop(); }),
            "sim ended at 0ns, before the end of the sleep at 5ms");
}

TEST(SimulationSleep, AFailingSimulationEndsASleepAtOnceWithItsError) {
  vela::SimulationController sim(
      [] {
        chThdSleepMicroseconds(1000);
        throw std::runtime_error("boom");
      },
      "faulty", kLongBound);
  sim.start();
  testing::internal::CaptureStdout();  // the simulation's ERROR line
  EXPECT_EQ(sleepEndedBy(sim, [&sim] { sim.resume(false); }), "boom");
  testing::internal::GetCapturedStdout();
}

// ---- Log lines --------------------------------------------------------------------------------

TEST(SimulationLog, RunLinesAtVerbosityOne) {
  TickingSimulation sim(100us);
  sim.set_verbose(1);
  testing::internal::CaptureStdout();
  sim.run(std::uint64_t{3});
  sim.pause();
  sim.run(200us);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string thread = threadText(sim.init_threads.at(0));
  EXPECT_EQ(out,
            "[sim] >>>    running sim for 3 step(s) @ 0ns...\n"
            "[sim] bound to thread " + thread + "\n"
            "[sim] <<<   ...done after 3 step(s) + 300us\n"
            "[sim] >>>    running sim for 200us @ 300us...\n"
            "[sim] <<<   ...done after 2 step(s) + 200us\n");
  testing::internal::CaptureStdout();
  sim.run_while([&sim] { return sim.simulated_time() < 600us; });
  sim.stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sim] >>>    running sim while predicate is true @ 500us...\n"
            "[sim] <<<   ...done after 1 step(s) + 100us - predicate became false\n"
            "[sim] stopping @ 600us\n"
            "[sim] done on thread " + thread + "\n");
}

TEST(SimulationLog, StepLinesFromVerbosityTwoEveryLevelMinusOneSteps) {
  for (const int level : {2, 3}) {
    SCOPED_TRACE(level);
    TickingSimulation sim(100us);
    sim.start();
    sim.set_verbose(level);
    testing::internal::CaptureStdout();
    sim.run(std::uint64_t{4});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "[sim] step 2 done @ 200us\n"), 1u);
    EXPECT_EQ(occurrences(out, "[sim] step 4 done @ 400us\n"), 1u);
    EXPECT_EQ(occurrences(out, "[sim] step 1 done @ 100us\n"), level == 2 ? 1u : 0u);
    EXPECT_EQ(occurrences(out, "[sim] step 3 done @ 300us\n"), level == 2 ? 1u : 0u);
    sim.set_verbose(0);
  }
}

TEST(SimulationLog, PauseLineOnlyWhenNotPausedYet) {
  TickingSimulation sim(100us);
  sim.start();
  sim.set_verbose(1);
  testing::internal::CaptureStdout();
  sim.pause();  // paused since the start: no line
  sim.resume(false);
  sim.pause();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "pausing @"), 1u);
  sim.set_verbose(0);
}

}  // namespace
}  // namespace mock_test
