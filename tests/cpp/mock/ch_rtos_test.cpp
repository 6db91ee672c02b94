// The firmware's RTOS calls on simulated threads: sleeps and their tick conversion, yields,
// ticks and time stamps, events, the system lock and interrupt context, mutexes, and every
// misuse error with its text.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "simulated_thread_runner.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using mock::threads::ThreadSimulationContext;
using std::chrono::microseconds;
using vela_test::thrown_message;

// ---- Sleeps -------------------------------------------------------------------------------

TEST(RtosSleep, TickSleepsKeepWholeMillisecondsInSinglePrecision) {
  struct Case {
    sysinterval_t ticks;
    microseconds slept;
  };
  // 9 ticks are 0.9 ms and give no sleep; 25 are 2.5 ms and give 2 ms. 2510 ticks are 251 ms on
  // paper, yet 250 is expected: the single-precision result lands just under 251 and the fraction
  // is dropped.
  const Case cases[] = {{0, 0us},        {9, 0us},          {10, 1000us},
                        {25, 2000us},    {2510, 250000us},  {10000, 1000000us}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    SimulatedThreadRunner runner;
    microseconds slept{-1};
    runner.run([&] {
      const microseconds start = simNow();
      chThdSleep(c.ticks);
      slept = simNow() - start;
    });
    EXPECT_EQ(slept, c.slept);
  }
}

TEST(RtosSleep, SleepsInSecondsMillisecondsMicrosecondsAndTicks) {
  SimulatedThreadRunner runner;
  std::vector<microseconds> woke;
  // Each sleep starts at the previous wake, so the expected times add up: 7, then 3000 more, then
  // 2,000,000 more, then 20 ticks of 100 us, which is 2000 us.
  runner.run(
      [&] {
        chThdSleepMicroseconds(7);
        woke.push_back(simNow());
        chThdSleepMilliseconds(3);
        woke.push_back(simNow());
        chThdSleepSeconds(2);
        woke.push_back(simNow());
        chThdSleepS(20);
        woke.push_back(simNow());
      },
      10s);
  EXPECT_EQ(woke, (std::vector<microseconds>{7us, 3007us, 2003007us, 2005007us}));
}

// INT64_MAX / 2 is about 4.6e18 seconds; times 1,000,000 it does not fit a signed 64-bit count of
// microseconds. A wrapped product could be a negative or short sleep and wake the thread, so the
// flag must still be false when the run ends.
TEST(RtosSleep, AnAbsurdlyLongSleepNeverWakesInsteadOfOverflowing) {
  SimulatedThreadRunner runner;
  bool woke = false;
  runner.run([&] {
    chThdSleepSeconds(INT64_MAX / 2);
    woke = true;
  });
  EXPECT_FALSE(woke);
}

TEST(RtosYield, YieldSleepsOneInterruptIntervalAndAtLeastOneMicrosecond) {
  SimulatedThreadRunner runner;
  std::vector<microseconds> woke;
  runner.run([&] {
    chThdYield();  // no interrupt interval yet
    woke.push_back(simNow());
    // Sets the 50 us interval that the length of a yield depends on. The task loops because each
    // call schedules one interrupt.
    ThreadSimulationContext::registerInterruptTask([] {
      for (;;) ThreadSimulationContext::instance().scheduleNextInterruptIn(50us);
    });
    chThdSleepMicroseconds(99);  // the interrupt task has set its interval by now
    woke.push_back(simNow());
    chThdYield();
    woke.push_back(simNow());
  });
  // The first yield ends at 1 us, the minimum while no interval is set; 99 us of sleep lead to
  // 100; the second yield lasts one 50 us interval.
  EXPECT_EQ(woke, (std::vector<microseconds>{1us, 100us, 150us}));
}

// A fiber polling with yields while another sets the flag later must not hold simulated time
// on one instant: the run reaches the setter's time.
TEST(RtosYield, PollingWithYieldsLetsSimulatedTimeAdvance) {
  SimulatedThreadRunner runner;
  bool flag = false;
  int polls = 0;
  microseconds seen_at{-1};
  runner.run([&] {
    ThreadSimulationContext::instance().createThread(NORMALPRIO, nullptr, [&](void*) {
      while (!flag) {
        ++polls;
        chThdYield();
      }
      seen_at = simNow();
    });
    chThdSleepMicroseconds(200);
    flag = true;
  });
  EXPECT_EQ(seen_at, 200us);
  // Polls fall at 0 to 199 us, which makes 200. The check due at 200 us already finds the flag
  // set, so the count also pins the order at that instant: the setter runs before the poller.
  EXPECT_EQ(polls, 200);
}

// ---- Ticks and time stamps ------------------------------------------------------------------

TEST(RtosTicks, SystemTimeAndTimeStampCountTenThousandTicksPerSecond) {
  struct Case {
    microseconds at;
    systime_t ticks;
  };
  // One tick is 100 us and fractions are dropped: 99 us still reads 0, 100 us reads 1, 1600 us
  // reads 16.
  const Case cases[] = {{0us, 0}, {99us, 0}, {100us, 1}, {1600us, 16}, {1s, 10000}, {100s, 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    SimulatedThreadRunner runner;
    // Both results start at 1 so that the cases expecting 0 prove the value was written.
    systime_t system_time = 1;
    systimestamp_t stamp = 1;
    runner.run(
        [&] {
          chThdSleepMicroseconds(c.at.count());
          system_time = chVTGetSystemTimeX();
          EXPECT_EQ(chVTGetSystemTime(), system_time);
          stamp = chVTGetTimeStamp();
        },
        200s);
    EXPECT_EQ(system_time, c.ticks);
    EXPECT_EQ(stamp, c.ticks);
  }
}

TEST(RtosTicks, TimeStampKeepsTheBitsBeyondThirtyTwo) {
  SimulatedThreadRunner runner;
  systimestamp_t stamp = 0;
  systime_t system_time = 0;
  // 2^32 ticks is 429496.7296 s; the single-precision path makes 2^32 + 2^24 exact.
  const std::int64_t seconds = 431174;
  runner.run(
      [&] {
        // 431174 s are nominally 4,311,740,000 ticks, past 2^32 = 4,294,967,296, so a stamp cut to
        // 32 bits would read about 16.8 million instead.
        chThdSleepSeconds(seconds);
        // chVTGetTimeStampI throws outside the system lock; the X call after the unlock works
        // without it and still reads the same instant.
        chSysLock();
        stamp = chVTGetTimeStampI();
        chSysUnlock();
        system_time = chVTGetSystemTimeX();
      },
      std::chrono::seconds{seconds + 1});
  // Repeats the conversion through float step by step. Floats of this size lie 512 apart, so the
  // result can differ from the nominal tick count, and a plain integer product would not do as the
  // expected value.
  const auto expected =
      static_cast<systimestamp_t>(static_cast<float>(seconds * 1'000'000'000LL) / 1.0e9f * 10000.0f);
  EXPECT_GT(expected, systimestamp_t{1} << 32);
  EXPECT_EQ(stamp, expected);
  EXPECT_EQ(system_time, static_cast<systime_t>(expected));
}

TEST(RtosTicks, ElapsedTicksAreCorrectAcrossTheWrap) {
  SimulatedThreadRunner runner;
  systime_t elapsed = 0;
  runner.run([&] {
    chThdSleepMicroseconds(1600);  // system time 16
    // The start lies 16 ticks before the wrap and the present 16 ticks after it. Unsigned
    // subtraction modulo 2^32 gives 16 - (2^32 - 16) = 32.
    elapsed = chVTTimeElapsedSinceX(static_cast<systime_t>((std::uint64_t{1} << 32) - 16));
  });
  EXPECT_EQ(elapsed, 32u);
}

// ---- Events ---------------------------------------------------------------------------------

TEST(RtosEvents, SignalFromAThreadUnderLockWakesTheWaiter) {
  SimulatedThreadRunner runner;
  microseconds woke_at{-1};
  runner.run([&] {
    // The thread body captures nothing and gets the address of its result through the void
    // pointer. That local is declared outside the lambda and so outlives the run.
    thread_t* waiter = chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void* woke) {
      mock::wait_event(chThdGetSelfX(), 0us);
      *static_cast<microseconds*>(woke) = simNow();
    }, &woke_at);
    // Sleeping hands control to the new thread, so it is already waiting when the signal comes.
    chThdSleepMicroseconds(30);
    chSysLock();
    chEvtSignalI(waiter, 1);
    chSysUnlock();
  });
  EXPECT_EQ(woke_at, 30us);
}

TEST(RtosEvents, SignalFromAnInterruptUnderTheIsrLockWakesTheWaiter) {
  SimulatedThreadRunner runner;
  microseconds woke_at{-1};
  runner.run([&] {
    thread_t* waiter = chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void* woke) {
      mock::wait_event(chThdGetSelfX(), 0us);
      *static_cast<microseconds*>(woke) = simNow();
    }, &woke_at);
    chThdSleepMicroseconds(45);
    // Entered after the sleep and left by the destructor at the end of the lambda.
    // chSysLockFromISR throws without it.
    mock::InterruptContextSwitch interrupt;
    chSysLockFromISR();
    chEvtSignalI(waiter, 0);
    chSysUnlockFromISR();
  });
  EXPECT_EQ(woke_at, 45us);
}

TEST(RtosEvents, ChEvtSignalTakesAndReleasesTheLockItself) {
  SimulatedThreadRunner runner;
  microseconds woke_at{-1};
  bool locked_after = true;
  runner.run([&] {
    thread_t* waiter = chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void* woke) {
      mock::wait_event(chThdGetSelfX(), 0us);
      *static_cast<microseconds*>(woke) = simNow();
    }, &woke_at);
    chThdSleepMicroseconds(12);
    chEvtSignal(waiter, 0);
    locked_after = mock::is_in_sys_lock;
  });
  EXPECT_EQ(woke_at, 12us);
  EXPECT_FALSE(locked_after);
}

TEST(RtosThreads, ReleaseRemovesTheRecordAndIgnoresNull) {
  SimulatedThreadRunner runner;
  size_t before = 0;
  size_t after = 0;
  runner.run([&] {
    thread_t* record = chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void*) {}, nullptr);
    // The new thread is counted from its creation, before this one sleeps. The thread running this
    // lambda is not in the count, hence 1 and not 2.
    before = ThreadSimulationContext::instance().numRunningThreads();
    chThdRelease(nullptr);
    chThdRelease(record);
    after = ThreadSimulationContext::instance().numRunningThreads();
  });
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(after, 0u);
}

// ---- Misuse ---------------------------------------------------------------------------------

struct MisuseCase {
  const char* name;
  std::function<void()> call;
  const char* message;
};

void lockTwice() {
  chSysLock();
  chSysLock();
}

// Initialises first, since locking an uninitialised mutex is itself an error. The calling fiber
// becomes the owner.
void lockedMutexOf(mutex_t& mutex) {
  mutex.init();
  mutex.lock();
}

// Every case starts on a fresh simulation thread with both flags clear.
const std::vector<MisuseCase>& misuseCases() {
  static const std::vector<MisuseCase> cases = {
      {"nested interrupt", [] {
         mock::InterruptContextSwitch outer;
         mock::InterruptContextSwitch inner;
       }, "already in ISR context"},
      {"ISR lock outside ISR", [] { chSysLockFromISR(); }, "not in ISR context"},
      {"ISR lock twice", [] {
         // The context comes first so that the call passes the ISR check and reaches the lock
         // check.
         mock::InterruptContextSwitch interrupt;
         chSysLockFromISR();
         chSysLockFromISR();
       }, "already locked"},
      {"ISR unlock outside ISR", [] { chSysUnlockFromISR(); }, "not in ISR context"},
      {"ISR unlock unlocked", [] {
         mock::InterruptContextSwitch interrupt;
         chSysUnlockFromISR();
       }, "not locked"},
      {"lock in ISR", [] {
         mock::InterruptContextSwitch interrupt;
         chSysLock();
       }, "in ISR context"},
      {"lock twice", lockTwice, "already locked"},
      {"unlock in ISR", [] {
         // The lock is not held either, yet the ISR text is expected: the context is checked
         // before the lock.
         mock::InterruptContextSwitch interrupt;
         chSysUnlock();
       }, "in ISR context"},
      {"unlock unlocked", [] { chSysUnlock(); }, "not locked"},
      {"signal outside lock", [] {
         chEvtSignalI(chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void*) {}, nullptr), 0);
       }, "not in lock state"},
      {"signal no thread", [] {
         chSysLock();
         chEvtSignalI(nullptr, 0);
       }, "thread not initialized"},
      {"lock uninitialised", [] { mutex_t().lock(); }, "mutex was not initialized"},
      {"lock in ISR", [] {
         mutex_t mutex;
         mutex.init();
         mock::InterruptContextSwitch interrupt;
         mutex.lock();
       }, "should not be called in an interrupt context"},
      {"lock held by caller", [] {
         mutex_t mutex;
         // Waiting for a mutex this fiber holds itself could not end, so lock throws here; held by
         // another fiber, it waits.
         lockedMutexOf(mutex);
         mutex.lock();
       }, "<fiber> mutex is already locked"},
      {"trylock uninitialised", [] { mutex_t().trylock(); }, "mutex was not initialized"},
      {"trylock in ISR", [] {
         mutex_t mutex;
         mutex.init();
         mock::InterruptContextSwitch interrupt;
         mutex.trylock();
       }, "should not be called in an interrupt context"},
      {"unlock uninitialised", [] { mutex_t().unlock(); }, "mutex was not initialized"},
      {"mutex unlock in ISR", [] {
         mutex_t mutex;
         lockedMutexOf(mutex);
         mock::InterruptContextSwitch interrupt;
         mutex.unlock();
       }, "should not be called in an interrupt context"},
      {"unlock not locked", [] {
         mutex_t mutex;
         mutex.init();
         mutex.unlock();
       }, "mutex is not locked"},
      {"time stamp outside lock", [] { chVTGetTimeStampI(); }, "not in sys_lock"},
  };
  return cases;
}

TEST(RtosMisuse, EveryMisuseThrowsItsText) {
  for (const MisuseCase& c : misuseCases()) {
    SCOPED_TRACE(c.name);
    SimulatedThreadRunner runner;
    std::string message;
    std::string fiber;
    runner.run([&] {
      fiber = std::to_string(ThreadSimulationContext::instance().get_current_thread_id());
      message = thrown_message(c.call);
    });
    std::string expected = c.message;
    // 7 is the length of the placeholder: on thread 3 the expected text becomes "3 mutex is
    // already locked".
    if (expected.starts_with("<fiber>")) expected.replace(0, 7, fiber);
    EXPECT_EQ(message, expected);
  }
}

TEST(RtosMisuse, AFailingCallChangesNoFlag) {
  SimulatedThreadRunner runner;
  bool lock_after_refused_unlock = true;
  bool lock_after_refused_signal = false;
  runner.run([&] {
    thrown_message([] { chSysUnlock(); });
    lock_after_refused_unlock = mock::is_in_sys_lock;
    // The null thread makes the call throw; the lock it takes for the signal must not stay set
    // behind the error.
    thrown_message([] { chEvtSignal(nullptr, 0); });
    lock_after_refused_signal = mock::is_in_sys_lock;
  });
  EXPECT_FALSE(lock_after_refused_unlock);
  EXPECT_FALSE(lock_after_refused_signal);
}

TEST(RtosInterruptContext, TheScopeLeavesTheContextAlsoWhenAnErrorPasses) {
  SimulatedThreadRunner runner;
  bool inside = false;
  bool after = true;
  runner.run([&] {
    try {
      // Declared inside the try block, so unwinding runs its destructor before the handler is
      // entered and the context is already cleared at the read below.
      mock::InterruptContextSwitch interrupt;
      inside = mock::is_in_interrupt_context;
      chSysLock();  // refused in ISR context
    } catch (const app_utils::Exception&) {
    }
    after = mock::is_in_interrupt_context;
  });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(after);
}

// ---- Mutex ----------------------------------------------------------------------------------

TEST(RtosMutex, TryLockFailsWhileHeldByAnyoneAndUnlockNeedsNoOwnership) {
  SimulatedThreadRunner runner;
  std::vector<bool> results;
  std::uint32_t owner = 0;
  std::uint32_t main_fiber = 0;
  runner.run([&] {
    // Static so that the captureless thread body below can name it. It therefore keeps its state
    // between runs, hence the reset on the next line.
    static mutex_t mutex;
    mutex = mutex_t{};
    mutex.init();
    main_fiber = ThreadSimulationContext::instance().get_current_thread_id();
    results.push_back(mutex.trylock());  // free: taken
    results.push_back(mutex.trylock());  // held by the caller
    owner = mutex.owner;
    chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void* r) {
      auto& out = *static_cast<std::vector<bool>*>(r);
      out.push_back(mutex.trylock());  // held by another fiber
      mutex.unlock();                  // not the owner, still allowed
      out.push_back(mutex.locked);
    }, &results);
    // Gives the other fiber its turn before this lambda ends; that fiber adds the last two
    // results.
    chThdSleepMicroseconds(1);
  });
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(owner, main_fiber);
}

TEST(RtosMutex, LockWaitsInSimulatedTimeUntilTheHolderUnlocks) {
  SimulatedThreadRunner runner;
  microseconds taken_at{-1};
  std::uint32_t owner_after = 0;
  std::uint32_t waiter_fiber = 0;
  runner.run([&] {
    static mutex_t mutex;
    mutex = mutex_t{};
    mutex.init();
    mutex.lock();
    ThreadSimulationContext::registerInterruptTask([] {
      for (;;) ThreadSimulationContext::instance().scheduleNextInterruptIn(20us);
    });
    struct Out {
      microseconds* taken_at;
      std::uint32_t* owner;
      std::uint32_t* fiber;
    };
    static Out out;
    // Filled anew in each run, since the pointers lead to locals of this test.
    out = {&taken_at, &owner_after, &waiter_fiber};
    chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void*) {
      *out.fiber = ThreadSimulationContext::instance().get_current_thread_id();
      mutex.lock();
      *out.taken_at = simNow();
      *out.owner = mutex.owner;
      mutex.unlock();
    }, nullptr);
    // 90 us lies between two polls of the waiter, at 80 and 100 us, so the result tells polling
    // apart from waking at the unlock.
    chThdSleepMicroseconds(90);
    mutex.unlock();
  });
  // The waiter polls once per interrupt interval (20 us), so it sees the mutex free at 100 us.
  EXPECT_EQ(taken_at, 100us);
  EXPECT_EQ(owner_after, waiter_fiber);
}

}  // namespace
}  // namespace mock_test
