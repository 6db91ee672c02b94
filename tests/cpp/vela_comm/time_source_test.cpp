// The wall clock behind the time-source interface: sleeps, wake predicates, signals.
// Only lower bounds of elapsed time are asserted; upper limits only bound how long a test
// waits before it calls a sleep hung.
#include "vela_comm/time_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <future>
#include <memory>
#include <vector>

#include "test_support/finished.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::finished;

class WallClock : public ::testing::Test {
 protected:
  // The transport holds its clock this way.
  std::shared_ptr<const TimeSourceInterface> clock = std::make_shared<TimeSource>();
};

TEST_F(WallClock, TimeNowReadsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const auto now = clock->time_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(WallClock, NonPositiveSleepsReturnAtOnceWithThePredicateValue) {
  struct Case {
    std::chrono::microseconds d;
    bool wake_value;
  };
  const Case cases[] = {{0us, true}, {0us, false}, {-1us, true}, {-std::chrono::hours(1), false},
                        {std::chrono::microseconds::min(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    int calls = 0;
    auto done = std::async(std::launch::async, [&] {
      clock->sleep_for(c.d);
      return clock->sleep_for(c.d, [&] {
        ++calls;
        return c.wake_value;
      });
    });
    EXPECT_EQ(finished(done, "the non-positive sleeps"), c.wake_value);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(WallClock, SleepForLastsAtLeastItsDuration) {
  const auto start = Clock::now();
  clock->sleep_for(3ms);
  EXPECT_GE(Clock::now() - start, 3ms);
}

TEST_F(WallClock, PredicateIsAskedOnceAfterTheFullSleep) {
  // A predicate that is already true does not shorten the wall clock's sleep.
  std::vector<Clock::duration> asked_after;
  const auto start = Clock::now();
  const bool woke = clock->sleep_for(5ms, [&] {
    asked_after.push_back(Clock::now() - start);
    return true;
  });
  EXPECT_TRUE(woke);
  ASSERT_EQ(asked_after.size(), 1u);
  EXPECT_GE(asked_after[0], 5ms);
}

TEST_F(WallClock, SleepUntilReachesTheTimePoint) {
  const auto target = clock->time_now() + 4ms;
  clock->sleep_until(target);
  EXPECT_GE(clock->time_now(), target);

  const auto second_target = clock->time_now() + 2ms;
  int calls = 0;
  EXPECT_FALSE(clock->sleep_until(second_target, [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_GE(clock->time_now(), second_target);
}

TEST_F(WallClock, SleepUntilThePastReturnsAtOnce) {
  auto done = std::async(std::launch::async, [&] {
    clock->sleep_until(clock->time_now() - 1h);
    clock->sleep_until(TimeSourceInterface::time_point::min());
    return clock->sleep_until(clock->time_now() - 1s, [] { return true; });
  });
  EXPECT_TRUE(finished(done, "the sleeps until the past"));
}

TEST_F(WallClock, EmptyPredicateFailsAfterTheSleep) {
  const std::function<bool()> empty;
  const auto start = Clock::now();
  EXPECT_THROW(clock->sleep_for(2ms, empty), std::bad_function_call);
  EXPECT_GE(Clock::now() - start, 2ms);
  EXPECT_THROW(clock->sleep_until(clock->time_now() + 1ms, empty), std::bad_function_call);
}

TEST_F(WallClock, SharedBetweenThreads) {
  std::vector<std::future<void>> sleepers;
  std::atomic<int> woken{0};
  for (int i = 0; i < 8; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&, i] {
      const auto start = clock->time_now();
      if (clock->sleep_for(std::chrono::microseconds(100 * i), [&] { return clock->time_now() >= start; })) {
        ++woken;
      }
      clock->sleep_until(clock->time_now() + std::chrono::microseconds(50 * i));
      clock->notify_waiting_threads();
    }));
  }
  for (auto& sleeper : sleepers) {
    finished(sleeper, "a sleeper on the shared clock");
  }
  EXPECT_EQ(woken.load(), 8);
}

// Signals sent to a sleeping thread must not cut its sleep short. The signals come from a
// kernel timer aimed at the sleeping thread itself, every 200 µs: they keep arriving while it
// is blocked in its sleep, however late any thread gets a core. The thread takes them whatever
// mask it inherited from what started the test.
class WallClockSignals : public WallClock {
 protected:
  static void on_signal(int) { ++signals_seen; }

  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, &previous_mask_), 0);
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    sigaction(SIGUSR1, &previous_, nullptr);
  }

  struct Slept {
    Clock::duration time;
    int signals;  // handled on the sleeping thread between the call and its return
  };

  // Runs `sleep` on this thread under the timer's signals.
  static Slept sleep_under_signals(const std::function<void()>& sleep) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR1;
    event._sigev_un._tid = gettid();  // this glibc names no field for it
    timer_t timer{};
    EXPECT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec every_200us{{0, 200'000}, {0, 200'000}};
    EXPECT_EQ(timer_settime(timer, 0, &every_200us, nullptr), 0);
    const int before = signals_seen.load();
    const auto start = Clock::now();
    sleep();
    const Slept slept{Clock::now() - start, signals_seen.load() - before};
    timer_delete(timer);
    return slept;
  }

  static inline std::atomic<int> signals_seen{0};
  struct sigaction previous_ {};
  sigset_t previous_mask_{};
};

TEST_F(WallClockSignals, SleepForResumesAfterEintr) {
  const Slept slept = sleep_under_signals([&] { clock->sleep_for(50ms); });
  EXPECT_GT(slept.signals, 0);
  EXPECT_GE(slept.time, 50ms);
}

TEST_F(WallClockSignals, SleepUntilResumesAfterEintr) {
  TimeSourceInterface::time_point target;
  const Slept slept = sleep_under_signals([&] {
    target = clock->time_now() + 50ms;
    clock->sleep_until(target);
  });
  EXPECT_GT(slept.signals, 0);
  EXPECT_GE(slept.time, 50ms);
  EXPECT_GE(clock->time_now(), target);
}

}  // namespace
}  // namespace vela
