// The single-threaded scheduler driven by a replay controller: steps, wake order, time-outs,
// hand-back to the thread's fiber and the end of a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fiber/event.h"
#include "fiber/scheduler.h"
#include "replay_fixture.h"

namespace marl::testing {
namespace {

using namespace std::chrono_literals;
using Fiber = Scheduler::Fiber;

// Tasks, replay callbacks and expectations all run on the test's thread, which is why plain ints
// and vectors can be shared without atomics. The expectations after run() execute once the
// thread's own fiber has control again.
class ReplayStepTest : public BoundSchedulerTest {};

// Fiber 2 starts its 20 us sleep before fiber 1 does; fiber 1 still wakes first.
TEST_F(ReplayStepTest, SharedWakeTimeIsOneStepAndWakesByFiberId) {
  Event fiberOneMayGo;
  std::vector<std::string> woke;
  // Dividing the elapsed time by 1us gives a plain count, so an entry reads like "c@10 fiber 3".
  const auto record = [&woke](const char* name) {
    woke.push_back(std::string(name) + "@" +
                   std::to_string((Scheduler::get()->time_now() - TimePoint{}) / 1us) + " fiber " +
                   std::to_string(Fiber::current()->id));
  };
  run({
      [&] {
        fiberOneMayGo.wait();
        sleepUntil(at(20us));
        record("a");
      },
      [&] {
        sleepUntil(at(20us));
        record("b");
      },
      [&] {
        fiberOneMayGo.signal();
        sleepUntil(at(10us));
        record("c");
      },
      [&] {
        sleepUntil(at(30us));
        record("d");
      },
  });
  // Four sleeps give three steps: the two that end at 20 us share one request, and the clock is
  // not asked for that time twice.
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(10us), at(20us), at(30us)}));
  EXPECT_EQ(woke, (std::vector<std::string>{"c@10 fiber 3", "a@20 fiber 1", "b@20 fiber 2",
                                            "d@30 fiber 4"}));
}

TEST_F(ReplayStepTest, ZeroLengthSleepWaitsForEveryReadyFiberThenAsksForTheSameTime) {
  replay.now = at(5us);
  std::vector<std::string> order;
  run({
      [&] {
        // The wake time equals the current 5 us, yet the wait must not return at once. Both ready
        // tasks run first, and only then is the controller asked for 5 us, the time it already
        // shows.
        sleepUntil(replay.now);
        order.push_back("yielder resumed");
      },
      [&] { order.push_back("second task"); },
      [&] { order.push_back("third task"); },
  });
  EXPECT_EQ(order, (std::vector<std::string>{"second task", "third task", "yielder resumed"}));
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(5us)}));
}

TEST_F(ReplayStepTest, ClockLeftBeforeTheWakeTimeRunsQueuedWorkAndAsksAgain) {
  int injected = 0;
  replay.onStep = [&](TimePoint next) {
    // The controller records a request before calling onStep, so a size of 1 means this is the
    // first one.
    if (replay.steps.size() == 1) {
      replay.now = at(3us);  // short of the wake time: injects work instead
      scheduler.enqueue(Task([&injected] { ++injected; }));
      return true;
    }
    replay.now = next;
    return true;
  };
  run({[&] { sleepUntil(at(7us)); }});
  EXPECT_EQ(injected, 1);
  // The first request leaves the clock at 3 us, so the sleeper is not due. The injected task runs,
  // then the scheduler asks for 7 us again and this time gets there.
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(7us), at(7us)}));
}

TEST_F(ReplayStepTest, StepAnsweringFalseEndsTheRunAtOnce) {
  int ticks = 0;
  replay.onStep = [&](TimePoint next) {
    replay.now = next;
    // Steps to 10 and 20 us answer true and give one tick each. The third moves the clock to 30 us
    // but answers false, so the sleeper stays suspended although its time has come.
    return replay.steps.size() < 3;
  };
  run({[&] {
    for (;;) {
      sleepUntil(replay.now + 10us);
      ++ticks;
    }
  }});
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(10us), at(20us), at(30us)}));
  // Releases the fiber still suspended inside its endless loop. The repeated checks show that this
  // neither resumes it nor asks for another step. The fixture's destructor then finds the thread
  // unbound and skips its own cleanup.
  teardown();
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(replay.steps.size(), 3u);
}

// Without a deadline there is no time to ask for, so the controller is not consulted. Both tasks
// are still blocked when run() returns.
TEST_F(ReplayStepTest, AllFibersBlockedWithoutTimeoutHandsBackToTheThreadFiber) {
  Event never;
  int started = 0;
  run({[&] {
         ++started;
         never.wait();
       },
       [&] {
         ++started;
         never.wait();
       }});
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(replay.steps.empty());
}

TEST_F(ReplayStepTest, TimedWaitReturnsFalseAtTheDeadlineEvenWhenNotifiedThen) {
  Fiber* waiter = nullptr;
  std::vector<bool> results;
  replay.onStep = [&](TimePoint next) {
    replay.now = next;
    waiter->notify();  // made ready at the very deadline
    return true;
  };
  run({[&] {
    waiter = Fiber::current();
    const TimePoint deadline = at(10us);
    // The clock decides the result: the notification arrives when the time is already 10 us, so
    // the wait counts as timed out even though the fiber was made ready.
    results.push_back(waiter->worker->wait(&deadline));
  }});
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(10us)}));
}

TEST_F(ReplayStepTest, TimedWaitNotifiedEarlyReturnsTrueAndLeavesTheTimedWaiters) {
  Fiber* waiter = nullptr;
  std::vector<bool> results;
  Event parked;
  run({
      [&] {
        waiter = Fiber::current();
        const TimePoint deadline = at(50us);
        results.push_back(waiter->worker->wait(&deadline));
        // Keeps the fiber blocked without a deadline, so a leftover entry for 50 us would show up
        // as a second step.
        parked.wait();  // no time-out from here on
      },
      [&] {
        sleepUntil(at(10us));
        waiter->notify();
        waiter->notify();  // already queued: changes nothing
      },
  });
  EXPECT_EQ(results, std::vector<bool>{true});
  // The notified fiber left the timed waiters: nothing asks for 50 us any more.
  EXPECT_EQ(replay.steps, (std::vector<TimePoint>{at(10us)}));
}

TEST_F(ReplayStepTest, PredicateWaitReportsTheTimeoutEvenWhenThePredicateNowHolds) {
  std::mutex mutex;
  bool flag = false;
  std::vector<bool> results;
  replay.onStep = [&](TimePoint next) {
    replay.now = next;
    // This runs on the same thread as the waiter, so taking the mutex works only because the wait
    // has released it.
    std::lock_guard<std::mutex> held(mutex);
    flag = true;
    return true;
  };
  run({[&] {
    lock held(mutex);
    const TimePoint deadline = at(4us);
    results.push_back(Fiber::current()->worker->wait(held, &deadline, [&] { return flag; }));
    // Records that the predicate does hold on return, which sets the time-out result before it
    // apart from a predicate that was still false.
    results.push_back(flag);
  }});
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

// A null result has two causes, and both are checked: work is queued, even though fiber 1 already
// sleeps until 8 us, or no fiber waits with a deadline, as after the run.
TEST_F(ReplayStepTest, NextTimeoutIsNullWhileWorkIsPending) {
  std::vector<const TimePoint*> whilePending;
  std::vector<TimePoint> whileIdle;
  run({
      [&] { sleepUntil(at(8us)); },
      [&] {
        scheduler.enqueue(Task([] {}));
        whilePending.push_back(scheduler.next_timeout());
        sleepUntil(at(2us));
        // Only fiber 1 waits, with a time-out; nothing is pending.
        const TimePoint* next = scheduler.next_timeout();
        // On failure this leaves only the task's lambda; the checks after run() are still made.
        ASSERT_NE(next, nullptr);
        whileIdle.push_back(*next);
      },
  });
  EXPECT_EQ(whilePending, std::vector<const TimePoint*>{nullptr});
  EXPECT_EQ(whileIdle, std::vector<TimePoint>{at(8us)});
  EXPECT_EQ(scheduler.next_timeout(), nullptr);  // nobody waits with a time-out
}

TEST_F(ReplayStepTest, FiberIdsCountFromOneAndAreNotReused) {
  std::vector<uint32_t> ids;
  Event gate;
  run({
      [&] {
        ids.push_back(Fiber::current()->id);
        gate.wait();
        ids.push_back(Fiber::current()->id);
      },
      [&] {
        ids.push_back(Fiber::current()->id);
        sleepUntil(at(1us));
        // Resumes fiber 1, which records its id a second time. That gives the trailing 1 in the
        // expected list: a fiber keeps its id across a block.
        gate.signal();
      },
      [&] {
        ids.push_back(Fiber::current()->id);
        sleepUntil(at(2us));
      },
  });
  // Fiber 1 blocks, so the second task needs fiber 2 and the third fiber 3.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 1}));
  // The test body runs on the thread's own fiber, which has id 0.
  EXPECT_EQ(Fiber::current()->id, 0u);
}

TEST_F(ReplayStepTest, ParkedFibersAreReusedBeforeNewOnesAreMade) {
  std::vector<uint32_t> ids;
  Event gate;
  run({
      [&] { sleepUntil(at(1us)); },
      [&] {
        sleepUntil(at(2us));  // fiber 1 is parked when this fiber resumes
        scheduler.enqueue(Task([&] {
          ids.push_back(Fiber::current()->id);
          gate.wait();
        }));
        // Blocks fiber 2 so that the new task needs another fiber. Fiber 1 finished its task at 1
        // us and is free, so the task gets id 1 and not a new id 3.
        gate.wait();
      },
  });
  EXPECT_EQ(ids, std::vector<uint32_t>{1});
}

// At the end of the run the clock stands at the sleeper's wake time and another task is queued.
// Both are ready to go on, and teardown must drop them without running either.
TEST_F(ReplayStepTest, ClearTasksThenUnbindRunsNothingMore) {
  int ran = 0;
  replay.onStep = [&](TimePoint next) {
    replay.now = next;
    scheduler.enqueue(Task([&ran] { ++ran; }));  // queued, never run
    return false;
  };
  run({[&] {
    sleepUntil(at(1us));
    ++ran;
  }});
  teardown();
  EXPECT_EQ(ran, 0);
}

// A dropped task's captures may signal an event on their way out; that must not deadlock on
// the worker lock.
TEST_F(ReplayStepTest, ClearTasksReleasesCapturesThatSignalAFiber) {
  Event released;
  struct SignalsWhenDestroyed {
    explicit SignalsWhenDestroyed(Event event) : event(std::move(event)) {}
    ~SignalsWhenDestroyed() { event.signal(); }
    Event event;
  };
  replay.onStep = [&](TimePoint) {
    // The local pointer goes away when onStep returns, leaving the queued task's capture as the
    // last owner. The destructor therefore fires when clear_tasks drops the task. It signals a
    // copy of the event, which has to share its state with the original.
    auto signaller = std::make_shared<SignalsWhenDestroyed>(released);
    scheduler.enqueue(Task([signaller] {}));
    return false;
  };
  run({
      [&] { released.wait(); },
      [&] { sleepUntil(at(1us)); },
  });
  // Only the tasks are cleared: the thread stays bound so that the wait below runs on its fiber.
  // The fixture's destructor unbinds it.
  scheduler.clear_tasks();
  EXPECT_TRUE(released.wait_for(0us));  // the thread fiber consumes the signal at once
}

// If a fiber's stack started off the alignment that compiled code expects, an aligned local would
// land off it too, for example at remainder 8.
TEST_F(ReplayStepTest, FiberStackKeepsTheCallingConventionAlignment) {
  std::vector<uintptr_t> remainders;
  run({[&] {
    alignas(16) char local[16] = {};
    auto address = reinterpret_cast<uintptr_t>(local);
    asm volatile("" : "+r"(address));  // keep the compiler from assuming the answer
    remainders.push_back(address % 16);
  }});
  EXPECT_EQ(remainders, std::vector<uintptr_t>{0});
}

TEST(SchedulerStateNames, EveryStateHasItsText) {
  // The value 9 matches none of the named states and checks the fallback text.
  const std::pair<Fiber::State, std::string> table[] = {
      {Fiber::State::Idle, "Idle"},       {Fiber::State::Yielded, "Yielded"},
      {Fiber::State::Waiting, "Waiting"}, {Fiber::State::Queued, "Queued"},
      {Fiber::State::Running, "Running"}, {static_cast<Fiber::State>(9), "<unknown>"},
  };
  for (const auto& [state, text] : table) EXPECT_EQ(Fiber::stateName(state), text);
}

}  // namespace
}  // namespace marl::testing
