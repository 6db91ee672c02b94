// The scheduler's pool mode: tasks spread over worker threads, fibers blocking and resuming
// across them, and the misuse errors of a thread without a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fiber/event.h"
#include "fiber/scheduler.h"
#include "test_support/finished.h"

namespace marl {
namespace {

using namespace std::chrono_literals;
using vela::testing::kHangLimit;
using vela::testing::require_ended;

// The parameter is the number of worker threads. Tests build their own scheduler from
// poolConfig(GetParam()) and keep the test's thread unbound, so tasks are queued and awaited from
// outside the pool.
class PoolTest : public ::testing::TestWithParam<int> {
 protected:
  static Scheduler::Config poolConfig(int workers) {
    Scheduler::Config config;
    config.workerThread.count = workers;
    return config;
  }
};

TEST_P(PoolTest, RunsEveryTaskOnItsWorkers) {
  constexpr int kTasks = 1000;
  std::atomic<int> done{0};
  std::atomic<int> onPoolFibers{0};
  // Declared outside the block so that it outlives the scheduler, whose tasks hold references to
  // it and to the counters.
  Event allDone;
  {
    Scheduler scheduler(poolConfig(GetParam()));
    for (int i = 0; i < kTasks; ++i) {
      scheduler.enqueue(Task([&] {
        // Counted before done is raised: once the last task signals, every fiber check has already
        // been added up.
        if (Scheduler::get() != nullptr && Scheduler::Fiber::current() != nullptr) ++onPoolFibers;
        // The increment yields a distinct value to each task, so exactly one of them sees 1000 and
        // signals.
        if (++done == kTasks) allDone.signal();
      }));
    }
    require_ended(allDone.wait_for(kHangLimit), "every task to run");
  }
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(onPoolFibers.load(), kTasks);
}

// All 50 waiters are queued ahead of the signallers. With one worker, a waiting task must give up
// the thread or no signaller would ever run; with several, a signal may precede its wait and must
// be kept until then.
TEST_P(PoolTest, BlockedFibersResumeWhenOtherTasksSignal) {
  constexpr int kPairs = 50;
  std::atomic<int> resumed{0};
  Event allResumed;
  {
    Scheduler scheduler(poolConfig(GetParam()));
    std::vector<Event> gates(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      // The index is captured by value because the loop has moved on by the time the task runs.
      scheduler.enqueue(Task([&, i] {
        gates[i].wait();
        if (++resumed == kPairs) allResumed.signal();
      }));
    }
    for (int i = 0; i < kPairs; ++i) scheduler.enqueue(Task([&, i] { gates[i].signal(); }));
    require_ended(allResumed.wait_for(kHangLimit), "every blocked fiber to resume");
  }
  EXPECT_EQ(resumed.load(), kPairs);
}

TEST_P(PoolTest, TimedWaitOnAPoolFiberEndsOnTheSystemClock) {
  std::atomic<int> timedOut{0};
  Event finished;
  {
    Scheduler scheduler(poolConfig(GetParam()));
    Event never;
    scheduler.enqueue(Task([&] {
      // Nobody signals this event, so the wait can only end by its 1 ms deadline and return false.
      // The count is raised before finished is signalled, so it is settled when the test's thread
      // wakes.
      if (!never.wait_for(1ms)) ++timedOut;
      finished.signal();
    }));
    require_ended(finished.wait_for(kHangLimit), "the timed wait on the pool fiber to end");
  }
  EXPECT_EQ(timedOut.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, PoolTest, ::testing::Values(1, 2, 4, 8));

TEST(SchedulerMisuse, ClearErrorsOnAThreadWithoutAWorker) {
  Scheduler scheduler(Scheduler::Config{});
  // Passes only if the call throws and the message contains the text. ADD_FAILURE does not throw,
  // so a call that returns normally is reported once.
  const auto expectError = [](const std::function<void()>& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception; expected " << text;
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
  };
  expectError([&] { scheduler.enqueue(Task([] {})); }, "enqueue needs a thread bound to this scheduler");
  expectError([&] { scheduler.clear_tasks(); }, "clear_tasks needs a thread bound to this scheduler");
  expectError([&] { scheduler.unbind(); }, "unbind needs a thread bound to this scheduler");
  // From here the thread is bound, so a second bind must be refused. The refusal has to leave the
  // first binding intact, or the closing unbind would throw.
  scheduler.bind();
  expectError([&] { scheduler.bind(); }, "this thread is already bound to a scheduler");
  scheduler.unbind();
}

TEST(SchedulerMisuse, RefusesStackSizesTheSwitchCannotTake) {
  // 0 and 4095 lie below the minimum, 65540 is 4 more than a multiple of 16, and 1 << 32 is
  // exactly 4 GiB, the first value past the upper bound.
  for (const size_t size : {size_t{0}, size_t{4095}, size_t{65540}, size_t{1} << 32}) {
    SCOPED_TRACE(size);
    Scheduler::Config config;
    config.fiberStackSize = size;
    try {
      Scheduler scheduler(config);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what())
                    .find("fiber stack size " + std::to_string(size) +
                          " must be a multiple of 16 from 4096 bytes up to below 4 GiB"),
                std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace marl
