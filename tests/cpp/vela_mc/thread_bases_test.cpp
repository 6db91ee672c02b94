// The firmware's thread bases on simulated threads: when each loop discipline runs its body,
// the start and stop protocol, and the periods a host configuration can make degenerate.
#include "vela_mc/thread_bases.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "mock/thread_sim.h"
#include "vela_mc/sys_lock_scope.h"

namespace {

using mock::threads::ThreadSimulationContext;
using mock_test::simNow;
using mock_test::SimulatedThreadRunner;
using std::chrono::microseconds;
using namespace std::chrono_literals;

using Times = std::vector<microseconds>;

// Each body records the simulated time it ran at, and may stop its thread after some runs.
class RecordingPeriodic : public PeriodicThread {
 public:
  explicit RecordingPeriodic(microseconds period) : PeriodicThread("test::periodic", period) {}
  void run_inside_loop() override { runs.push_back(simNow()); }
  Times runs;
};

class RecordingHybrid : public HybridThread {
 public:
  explicit RecordingHybrid(std::uint32_t ticks) : HybridThread("test::hybrid", ticks) {}
  void run_inside_loop() override {
    runs.push_back(simNow());
    if (body_sleep > 0us) chThdSleepMicroseconds(body_sleep.count());
  }
  Times runs;
  microseconds body_sleep{0};
};

class RecordingEventDriven : public EventDrivenThread {
 public:
  RecordingEventDriven() : EventDrivenThread("test::event") {}
  void run_inside_loop() override { runs.push_back(simNow()); }
  Times runs;
};

// Wakes a hybrid or event-driven thread the way firmware code does.
void wake(const LoopingThread& thread) {
  utils::sys_lock_scope_t critical;
  chEvtSignalI(thread.thread, 0);
}

// Runs main with the critical section initialised, as the firmware's start does.
void runFirmware(SimulatedThreadRunner& runner, const std::function<void()>& main,
                 microseconds limit = 1s) {
  runner.run(
      [&] {
        utils::sys_lock_scope_t::init();
        main();
      },
      limit);
}

// ---- PeriodicThread -------------------------------------------------------------------------

TEST(PeriodicThread, OneMillisecondBodyRunsExactly1001TimesInTheFirstSecond) {
  SimulatedThreadRunner runner;
  RecordingPeriodic thread(1ms);
  runFirmware(runner, [&] { thread.start(NORMALPRIO); }, 1s);
  ASSERT_EQ(thread.runs.size(), 1001u);
  EXPECT_EQ(thread.runs.front(), 0us);
  EXPECT_EQ(thread.runs[1], 1000us);
  EXPECT_EQ(thread.runs.back(), 1s);
}

// A host may configure a period of zero or less; the thread must still let time advance.
TEST(PeriodicThread, PeriodOfZeroOrLessWaitsOneTick) {
  for (const microseconds period : {0us, -5us}) {
    SCOPED_TRACE(period.count());
    SimulatedThreadRunner runner;
    RecordingPeriodic thread(period);
    runFirmware(runner, [&] { thread.start(NORMALPRIO); }, 1ms);
    EXPECT_EQ(thread.runs, (Times{0us, 100us, 200us, 300us, 400us, 500us, 600us, 700us, 800us,
                                  900us, 1000us}));
  }
}

TEST(PeriodicThread, StopWithWaitReturnsOnceTheLoopReleasedItsThread) {
  SimulatedThreadRunner runner;
  RecordingPeriodic thread(300us);
  size_t records_after_stop = 99;
  microseconds stopped_at{-1};
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    chThdSleepMicroseconds(1000);
    thread.stop(true);
    stopped_at = simNow();
    records_after_stop = ThreadSimulationContext::instance().numRunningThreads();
  });
  // Runs at 0, 300, 600, 900; the loop sees the cleared flag when it wakes at 1200 us, and the
  // stopper polls every millisecond.
  EXPECT_EQ(thread.runs, (Times{0us, 300us, 600us, 900us}));
  EXPECT_EQ(stopped_at, 2000us);
  EXPECT_EQ(records_after_stop, 0u);
  EXPECT_EQ(thread.thread, nullptr);
  EXPECT_FALSE(thread.running);
}

TEST(LoopingThread, StartTwiceMakesOneThreadNamedAfterTheObject) {
  SimulatedThreadRunner runner;
  RecordingPeriodic thread(1ms);
  std::vector<std::string_view> names;
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    thread.start(NORMALPRIO);
    names = ThreadSimulationContext::instance().getThreadNames();
  }, 0us);
  EXPECT_EQ(names, (std::vector<std::string_view>{"test::periodic"}));
}

TEST(LoopingThread, AnErrorOutOfTheBodyBecomesTheSimulationError) {
  class Failing : public PeriodicThread {
   public:
    Failing() : PeriodicThread("test::failing", 1ms) {}
    void run_inside_loop() override {
      if (simNow() == 3ms) throw std::runtime_error("body failed");
    }
  } thread;
  SimulatedThreadRunner runner;
  runFirmware(runner, [&] { thread.start(NORMALPRIO); });
  ASSERT_TRUE(runner.error);
  EXPECT_THROW(std::rethrow_exception(runner.error), std::runtime_error);
  EXPECT_EQ(runner.end_time(), 3ms);
}

// ---- HybridThread ---------------------------------------------------------------------------

TEST(HybridThread, WaitsTheWholeMillisecondsOfItsPeriod) {
  SimulatedThreadRunner runner;
  RecordingHybrid thread(333);
  runFirmware(runner, [&] { thread.start(NORMALPRIO); }, 100ms);
  EXPECT_EQ(thread.runs, (Times{33ms, 66ms, 99ms}));
}

// Below 1 ms the whole milliseconds are zero, which would be a wait without time-out.
TEST(HybridThread, PeriodBelowOneMillisecondStillWaitsItsLength) {
  SimulatedThreadRunner runner;
  RecordingHybrid thread(5);
  runFirmware(runner, [&] { thread.start(NORMALPRIO); }, 2ms);
  EXPECT_EQ(thread.runs, (Times{500us, 1000us, 1500us, 2000us}));
}

TEST(HybridThread, InfinitePeriodRunsOnlyWhenSignalled) {
  SimulatedThreadRunner runner;
  RecordingHybrid thread(TIME_INFINITE);
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    chThdSleepMicroseconds(5000);
    wake(thread);
    chThdSleepMicroseconds(7000);
    wake(thread);
    chThdSleepMicroseconds(500000);
  });
  EXPECT_EQ(thread.runs, (Times{5ms, 12ms}));
}

TEST(HybridThread, ASignalBetweenPeriodsRunsTheBodyAtOnce) {
  SimulatedThreadRunner runner;
  RecordingHybrid thread(10);
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    chThdSleepMicroseconds(2500);
    wake(thread);
  }, 5ms);
  EXPECT_EQ(thread.runs, (Times{1ms, 2ms, 2500us, 3500us, 4500us}));
}

TEST(HybridThread, ZeroPeriodRunsWithoutWaiting) {
  SimulatedThreadRunner runner;
  RecordingHybrid thread(0);
  thread.body_sleep = 40us;  // the body blocks by itself, as a reader does
  runFirmware(runner, [&] { thread.start(NORMALPRIO); }, 200us);
  EXPECT_EQ(thread.runs, (Times{0us, 40us, 80us, 120us, 160us, 200us}));
}

TEST(HybridThread, StopWakesTheThreadWhichReleasesItself) {
  SimulatedThreadRunner runner;
  RecordingHybrid thread(TIME_INFINITE);
  microseconds stopped_at{-1};
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    chThdSleepMicroseconds(300);
    thread.stop(true);
    stopped_at = simNow();
  });
  EXPECT_TRUE(thread.runs.empty());
  EXPECT_EQ(stopped_at, 1300us);
  EXPECT_EQ(thread.thread, nullptr);
}

// ---- EventDrivenThread ----------------------------------------------------------------------

TEST(EventDrivenThread, RunsOncePerSignal) {
  SimulatedThreadRunner runner;
  RecordingEventDriven thread;
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    for (int i = 0; i < 3; ++i) {
      chThdSleepMicroseconds(100);
      wake(thread);
    }
  });
  EXPECT_EQ(thread.runs, (Times{100us, 200us, 300us}));
}

TEST(EventDrivenThread, StopWithWaitReturnsOnlyAfterTheLoopReleasedItsThread) {
  SimulatedThreadRunner runner;
  RecordingEventDriven thread;
  size_t records_after_stop = 99;
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    chThdSleepMicroseconds(100);
    thread.stop(true);
    records_after_stop = ThreadSimulationContext::instance().numRunningThreads();
  });
  EXPECT_TRUE(thread.runs.empty());
  EXPECT_EQ(records_after_stop, 0u);
  EXPECT_EQ(thread.thread, nullptr);
}

TEST(EventDrivenThread, StopWithoutWaitEndsTheThreadAtItsNextWakeUp) {
  SimulatedThreadRunner runner;
  RecordingEventDriven thread;
  std::vector<size_t> records;
  runFirmware(runner, [&] {
    thread.start(NORMALPRIO);
    chThdSleepMicroseconds(100);
    thread.stop(false);
    chThdSleepMicroseconds(100);
    records.push_back(ThreadSimulationContext::instance().numRunningThreads());
    thread_t* const still_held = thread.thread;
    {
      utils::sys_lock_scope_t critical;
      chEvtSignalI(still_held, 0);
    }
    chThdSleepMicroseconds(100);
    records.push_back(ThreadSimulationContext::instance().numRunningThreads());
  });
  EXPECT_EQ(records, (std::vector<size_t>{1, 0}));
  EXPECT_TRUE(thread.runs.empty());
}

TEST(ThreadStop, StoppingANeverStartedThreadDoesNothing) {
  SimulatedThreadRunner runner;
  RecordingHybrid hybrid(TIME_INFINITE);
  RecordingEventDriven event_driven;
  RecordingPeriodic periodic(1ms);
  bool lock_held_after = true;
  runFirmware(runner, [&] {
    hybrid.stop(true);
    event_driven.stop(true);
    periodic.stop(true);
    lock_held_after = mock::is_in_sys_lock;
  });
  EXPECT_FALSE(runner.error);
  EXPECT_FALSE(lock_held_after);
}

}  // namespace
