// The thread context of a simulation thread: binding and running, thread records and their
// identity, the registry walk, tasks and their errors, blocking and events in simulated time.
#include "mock/thread_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulated_thread_runner.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using mock::threads::sim_thread_t;
using mock::threads::ThreadSimulationContext;
using vela_test::thrown_message;

// Looked up again at each call, because the answer depends on the calling thread and on what is
// bound to it at that moment.
ThreadSimulationContext& context() { return ThreadSimulationContext::instance(); }

// Runs body on a fresh thread, so that thread-local state starts clean.
template <typename Body>
void onFreshThread(Body&& body) {
  // The bodies write to locals of the test by reference and the tests read them right afterwards,
  // so this relies on the call returning only after the body has ended.
  vela::testing::on_new_thread(std::forward<Body>(body), "the body on a fresh thread");
}

std::string errorText(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so an empty error gets a text of its own. That
  // text also makes a failed comparison readable when an expected error did not occur.
  if (!error) return "<no error>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// ---- Binding and running ----------------------------------------------------------------------

TEST(ThreadContextBinding, SecondBindOnOneThreadIsRefused) {
  std::string message;
  onFreshThread([&] {
    ThreadSimulationContext first;
    ThreadSimulationContext second;
    first.bind();
    message = thrown_message([&] { second.bind(); });
  });
  EXPECT_EQ(message, "ThreadSimulationContext already bound to this thread");
}

TEST(ThreadContextBinding, RunWithoutBoundContextThrowsWithoutMessageText) {
  std::string message;
  onFreshThread([&] {
    ThreadSimulationContext unbound;
    message = thrown_message([&] { unbound.run([] {}, [] {}); });
  });
  EXPECT_EQ(message, "");
}

TEST(ThreadContextBinding, InstanceIsTheBoundContextElseTheThreadsDefault) {
  onFreshThread([] {
    // Taken before anything is bound, so the address can be compared both while another context is
    // bound and after that one is gone.
    ThreadSimulationContext& fallback = ThreadSimulationContext::instance();
    EXPECT_EQ(&fallback, &ThreadSimulationContext::preInitinstance());
    {
      // The inner scope ends on the thread that did the binding. Its destructor therefore has to
      // restore the default context before the last expectation looks.
      ThreadSimulationContext bound;
      bound.bind();
      EXPECT_EQ(&ThreadSimulationContext::instance(), &bound);
    }  // destroyed while bound: unbinds instead of waiting for itself
    EXPECT_EQ(&ThreadSimulationContext::instance(), &fallback);
  });
}

TEST(ThreadContextRun, MainThenDoneOnceWhenMainReturns) {
  SimulatedThreadRunner runner;
  std::vector<std::string> calls;
  // The arguments are the main body, the limit in simulated time and the done callback. Both
  // callbacks append to one list, so a missing, repeated or reordered call shows up in a single
  // comparison.
  runner.run([&] { calls.push_back("main"); }, 1s, [&] { calls.push_back("done"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"main", "done"}));
  EXPECT_FALSE(runner.error);
}

TEST(ThreadContextRun, DoneIsNotCalledWhenMainThrows) {
  SimulatedThreadRunner runner;
  int done_calls = 0;
  runner.run([] { throw std::runtime_error("main failed"); }, 1s, [&] { ++done_calls; });
  EXPECT_EQ(done_calls, 0);
  EXPECT_EQ(errorText(runner.error), "main failed");
}

TEST(ThreadContextRun, RunEndingWithMainBlockedCallsDoneOnTheSimulationThread) {
  SimulatedThreadRunner runner;
  std::thread::id done_on;
  std::thread::id ran_on;
  runner.run(
      [&] {
        ran_on = std::this_thread::get_id();
        context().blockThreadFor(5s);  // past the limit: the run ends with main blocked
      },
      1s, [&] { done_on = std::this_thread::get_id(); });
  EXPECT_EQ(done_on, ran_on);
  // The clock stays at the last moment at which something ran, 0us. It moves neither to the 1s
  // limit nor to the wake-up due at 5s.
  EXPECT_EQ(runner.end_time(), 0us);
}

TEST(ThreadContextRun, AnErrorStoredByATaskKeepsDoneFromRunningAfterTheRun) {
  SimulatedThreadRunner runner;
  int done_calls = 0;
  runner.run(
      [&] {
        // The task gets its turn only when main blocks on the next line. Main is then still
        // blocked when the run ends, so this covers the done call made after the run, not the one
        // that follows a returning main.
        context().schedule_task([] { throw std::runtime_error("task failed"); });
        context().blockThreadFor(5s);
      },
      1s, [&] { ++done_calls; });
  EXPECT_EQ(done_calls, 0);
  EXPECT_EQ(errorText(runner.error), "task failed");
}

// ---- Tasks and their errors -------------------------------------------------------------------

TEST(ThreadContextTasks, ALaterErrorReplacesAnEarlierOne) {
  SimulatedThreadRunner runner;
  runner.run([] {
    // The first error does not keep the second task from running, and there is room for one error
    // only: "first" is stored, then overwritten by "second".
    context().schedule_task([] { throw std::runtime_error("first"); });
    context().schedule_task([] { throw std::runtime_error("second"); });
  });
  EXPECT_EQ(errorText(runner.error), "second");
}

TEST(ThreadContextTasks, ClearSimErrorEmptiesIt) {
  SimulatedThreadRunner runner;
  // Both flags start with the opposite of the expected value, so the test also fails if the
  // inspecting callback is not called.
  bool had_before = false;
  bool has_after = true;
  runner.run([] { context().schedule_task([] { throw std::runtime_error("x"); }); }, 1s,
             [] {},
             [&](ThreadSimulationContext& ctx) {
               // This last callback receives the context itself, which lets the test look at the
               // stored error and clear it before the runner's result is read.
               had_before = ctx.has_sim_error();
               ctx.clear_sim_error();
               has_after = ctx.has_sim_error();
             });
  EXPECT_TRUE(had_before);
  EXPECT_FALSE(has_after);
}

TEST(ThreadContextTasks, AnInterruptTaskErrorIsStoredInsteadOfEndingTheProcess) {
  SimulatedThreadRunner runner;
  runner.run([] {
    ThreadSimulationContext::registerInterruptTask([] {
      // Blocks for 50us first, so the exception leaves a task that has already been suspended and
      // resumed, not one in its first stretch.
      context().scheduleNextInterruptIn(50us);
      throw std::runtime_error("interrupt failed");
    });
  });
  EXPECT_EQ(errorText(runner.error), "interrupt failed");
}

// ---- Thread records -------------------------------------------------------------------------

TEST(ThreadContextThreads, BodyStartsOnceTheCreatorBlocksAndFindsItsOwnRecord) {
  SimulatedThreadRunner runner;
  std::vector<std::string> order;
  thread_t* created = nullptr;
  thread_t* self_in_body = nullptr;
  thread_t* self_in_main = reinterpret_cast<thread_t*>(1);  // overwritten below
  std::uint32_t fiber_before_start = 0;
  int arg = 7;
  int seen_arg = 0;
  runner.run([&] {
    // Creating a thread only makes its record here; the body waits until the creator gives up
    // control. The order list pins this down.
    created = context().createThread(
        NORMALPRIO, &arg, [&](void* a) {
          order.push_back("body");
          seen_arg = *static_cast<int*>(a);
          self_in_body = context().get_current_thread();
        });
    // Has to be read before the yield: the expectation is about a record whose body has not
    // started and so has no fiber yet.
    fiber_before_start = static_cast<sim_thread_t*>(created)->fiber_id;
    self_in_main = context().get_current_thread();
    order.push_back("creator before blocking");
    context().yield();
    order.push_back("creator after blocking");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"creator before blocking", "body",
                                             "creator after blocking"}));
  EXPECT_EQ(seen_arg, 7);
  EXPECT_EQ(self_in_body, created);
  EXPECT_EQ(fiber_before_start, sim_thread_t::kNoFiber);
  EXPECT_EQ(self_in_main, nullptr);  // the main task belongs to no record
}

TEST(ThreadContextThreads, InterruptAndInjectedTasksBelongToNoRecord) {
  SimulatedThreadRunner runner;
  // A non-null start value that is not dereferenced: finding null afterwards proves that the
  // lookup really ran.
  thread_t* in_interrupt = reinterpret_cast<thread_t*>(1);
  thread_t* in_task = reinterpret_cast<thread_t*>(1);
  runner.run([&] {
    // A started and blocked thread has to exist, otherwise the lookups would return null merely
    // because there is no record to find.
    context().createThread(NORMALPRIO, nullptr, [](void*) { context().blockThreadFor(1s); });
    context().yield();  // the body runs and blocks
    ThreadSimulationContext::registerInterruptTask([&] {
      in_interrupt = context().get_current_thread();
      context().blockThreadFor(5s);
    });
    context().schedule_task([&] { in_task = context().get_current_thread(); });
  });
  EXPECT_EQ(in_interrupt, nullptr);
  EXPECT_EQ(in_task, nullptr);
}

TEST(ThreadContextThreads, RegistryWalkEndsWithNoneAndItsCursorIsShared) {
  SimulatedThreadRunner runner;
  std::vector<thread_t*> created;
  std::vector<thread_t*> walked;
  runner.run([&] {
    // Main does not block between here and the end of the walk, so none of the three bodies starts
    // and the registry stays as it is.
    for (int i = 0; i < 3; ++i) {
      created.push_back(context().createThread(NORMALPRIO, nullptr, [](void*) {}));
    }
    walked.push_back(chRegFirstThread());
    walked.push_back(chRegNextThread(nullptr));
    walked.push_back(chRegFirstThread());  // a second walk restarts the shared cursor
    // Passes the last record, yet the walk goes on from the cursor, which stands at created[0],
    // and yields created[1]. The next call passes created[0] and yields created[2]; the two after
    // that find the end and return null.
    walked.push_back(chRegNextThread(created[2]));  // the argument is not used
    walked.push_back(chRegNextThread(created[0]));
    walked.push_back(chRegNextThread(nullptr));
    walked.push_back(chRegNextThread(nullptr));
  });
  EXPECT_EQ(walked, (std::vector<thread_t*>{created[0], created[1], created[0], created[1],
                                            created[2], nullptr, nullptr}));
}

TEST(ThreadContextThreads, RegistryWalkOfNoRecordIsNone) {
  SimulatedThreadRunner runner;
  thread_t* first = reinterpret_cast<thread_t*>(1);
  runner.run([&] { first = chRegFirstThread(); });
  EXPECT_EQ(first, nullptr);
}

TEST(ThreadContextThreads, DestroyThreadKeepsTheOrderAndIgnoresUnknownRecords) {
  SimulatedThreadRunner runner;
  // These views are compared after the run, so the characters have to outlive the thread records;
  // the string literals below do.
  std::vector<std::string_view> names;
  runner.run([&] {
    static const char* const kNames[] = {"a", "b", "c"};
    std::vector<thread_t*> records;
    for (const char* name : kNames) {
      records.push_back(context().createThread(NORMALPRIO, nullptr, [](void*) {}));
      static_cast<sim_thread_t*>(records.back())->name = name;
    }
    // Built directly instead of through createThread, so the registry does not hold it and
    // destroying it must leave the three others in place.
    sim_thread_t stranger(NORMALPRIO);
    context().destroyThread(&stranger);
    context().destroyThread(records[1]);
    names = context().getThreadNames();
  });
  EXPECT_EQ(names, (std::vector<std::string_view>{"a", "c"}));
}

TEST(ThreadContextThreads, PrintThreadStateListsCountAndNames) {
  SimulatedThreadRunner runner;
  testing::internal::CaptureStdout();
  runner.run([&] {
    static_cast<sim_thread_t*>(context().createThread(NORMALPRIO, nullptr, [](void*) {}))->name =
        "control::foc";
    context().createThread(NORMALPRIO, nullptr, [](void*) {});
    // Main has not blocked yet, so neither body has started: the printed count is of records, not
    // of bodies under way. The second record was given no name and prints as <unnamed>.
    context().print_thread_state();
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2 threads running\ncontrol::foc\n<unnamed>\n");
}

// ---- Blocking in simulated time ---------------------------------------------------------------

TEST(ThreadContextBlocking, YieldResumesAfterWhatWasReadyAtTheSameTime) {
  SimulatedThreadRunner runner;
  std::vector<std::string> order;
  std::chrono::microseconds resumed_at{-1};
  runner.run([&] {
    // Moves the clock off zero, so that the expected 40us shows the yield took no simulated time.
    context().blockThreadFor(40us);
    // Queued before the yield and ready at the same 40us, so it is ahead of main, which the yield
    // puts at the back.
    context().schedule_task([&] { order.push_back("task"); });
    context().yield();
    order.push_back("yielder");
    resumed_at = simNow();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"task", "yielder"}));
  EXPECT_EQ(resumed_at, 40us);
}

TEST(ThreadContextBlocking, TaskSwitchCallbackRunsAfterEveryResumeAlsoZeroLength) {
  SimulatedThreadRunner runner;
  std::vector<std::chrono::microseconds> callbacks;
  runner.run([&] {
    // Set from within main, so main's own start is not recorded. The three blocks below end at
    // 0us, 0 + 25 = 25us and 25 + 5 = 30us; the interrupt call counts because it blocks as well.
    context().set_task_switch_callback([&] { callbacks.push_back(simNow()); });
    context().blockThreadFor(0us);
    context().blockThreadFor(25us);
    context().scheduleNextInterruptIn(5us);
  });
  EXPECT_EQ(callbacks, (std::vector<std::chrono::microseconds>{0us, 25us, 30us}));
}

TEST(ThreadContextBlocking, ScheduleNextInterruptInRecordsTheInterval) {
  SimulatedThreadRunner runner;
  std::chrono::microseconds before{-1};
  std::chrono::microseconds after{-1};
  std::chrono::microseconds woke{-1};
  runner.run([&] {
    before = context().latestInterruptDuration();
    // Both records the interval and blocks the caller for it, which is why the time read two lines
    // below is 50us.
    context().scheduleNextInterruptIn(50us);
    after = context().latestInterruptDuration();
    woke = simNow();
  });
  EXPECT_EQ(before, 0us);
  EXPECT_EQ(after, 50us);
  EXPECT_EQ(woke, 50us);
}

TEST(ThreadContextBlocking, BlockingOffASimulationThreadIsAnError) {
  std::string message;
  // Looking up the context works on a plain thread too, as it falls back to the thread's default
  // one; it is the blocking call that is refused.
  onFreshThread([&] { message = thrown_message([] { context().blockThreadFor(1us); }); });
  EXPECT_EQ(message, "no simulation scheduler is bound to this thread");
}

// ---- Events of a thread record ----------------------------------------------------------------

// A thread that waits once with the given time-out and records when and how it woke.
struct EventWaiter {
  // Zero means no time-out at all, not an immediate return.
  std::chrono::microseconds timeout;
  thread_t* record = nullptr;
  // No simulated time is negative, so -1us means the wait has not ended and stays distinct from a
  // wake-up at 0us.
  std::chrono::microseconds woke_at{-1};
  bool signalled = false;

  void start() {
    // The body reads record, which is assigned only when createThread returns. This works because
    // the body cannot start before the creator blocks. The thread keeps a pointer to this object,
    // so it must stay where it is while the thread lives.
    record = context().createThread(NORMALPRIO, this, [](void* self) {
      auto* waiter = static_cast<EventWaiter*>(self);
      waiter->signalled = mock::wait_event(waiter->record, waiter->timeout);
      waiter->woke_at = simNow();
    });
  }
};

TEST(ThreadEvents, TimedWaitEndsAfterItsTimeOutWhenNobodySignals) {
  SimulatedThreadRunner runner;
  EventWaiter waiter{1us};
  // Main returns at once; the run still goes on to 1us to serve the waiter's time-out.
  runner.run([&] { waiter.start(); });
  EXPECT_EQ(waiter.woke_at, 1us);
  EXPECT_FALSE(waiter.signalled);
}

TEST(ThreadEvents, ZeroTimeOutWaitsUntilSignalled) {
  SimulatedThreadRunner runner;
  EventWaiter waiter{0us};
  runner.run([&] {
    waiter.start();
    // Lets the waiter start and fall asleep at 0us, so the signal finds it already waiting.
    // Signalled earlier, the wait would return at once and woke_at would not be 300us.
    context().blockThreadFor(300us);
    static_cast<sim_thread_t*>(waiter.record)->signal_event();
  });
  EXPECT_EQ(waiter.woke_at, 300us);
  EXPECT_TRUE(waiter.signalled);
}

TEST(ThreadEvents, ZeroTimeOutWaitNeverSignalledStaysBlocked) {
  SimulatedThreadRunner runner;
  EventWaiter waiter{0us};
  runner.run([&] {
    waiter.start();
    context().blockThreadFor(300us);
  });
  // Still the start value: the body entered its wait and neither a time-out nor the end of main
  // released it.
  EXPECT_EQ(waiter.woke_at, -1us);
}

TEST(ThreadEvents, SignalsBeforeTheWaitAreConsumedByOneWait) {
  SimulatedThreadRunner runner;
  std::vector<bool> results;
  runner.run([&] {
    // A bare record with no thread behind it is enough, since waiting on it blocks the calling
    // task, here main.
    sim_thread_t record(NORMALPRIO);
    record.signal_event();
    // Pending signals do not add up: the first wait uses up both, so the second finds none and
    // times out. The run therefore ends at 0 + 10 = 10us.
    record.signal_event();
    results.push_back(record.wait_event(10us));  // returns at once, signalled
    results.push_back(record.wait_event(10us));  // nothing left: times out
  });
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(runner.end_time(), 10us);
}

}  // namespace
}  // namespace mock_test
