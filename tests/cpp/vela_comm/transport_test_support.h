// Shared pieces of the transport tests: a fixture with a manual clock and a loopback link that
// drives the clock only while the reader has caught up, and bounded real-time waits that only
// turn a hang into a failure.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "loopback_transport.h"
#include "manual_clock.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "watched_calls.h"

namespace vela::testing {

using namespace std::chrono_literals;

// A clock that stands still, as a paused simulation's does, and whose sleeps last until they
// are woken: a sleep on it that nothing ends outlasts the hang limit.
inline std::shared_ptr<ManualClock> standing_clock() {
  return std::make_shared<ManualClock>(ManualClock::time_point{}, 2 * kHangLimit);
}

// Clocks that tests install again and again, in turn: the same clock again, and two clocks
// taking turns, one near zero (a simulation's) and one far ahead of it (the wall clock).
struct ClockTurns {
  const char* name;
  std::vector<std::shared_ptr<ManualClock>> clocks;
};

inline std::vector<ClockTurns> clock_turns(const std::shared_ptr<ManualClock>& clock) {
  return {{"the same clock", {clock}},
          {"two clocks in turn",
           {std::make_shared<ManualClock>(ManualClock::time_point{}),
            std::make_shared<ManualClock>(clock->current() + std::chrono::hours(24))}}};
}

// Installs a receive callback on the link that takes every packet offered to it, and counts
// them: a reply that reaches the callback was awaited by no request. The callback points at the
// count, so no packet may reach the link once the count is gone.
class OfferedCount {
 public:
  explicit OfferedCount(LoopbackTransport& link) {
    link.setOnReceive([this](std::span<const std::byte>) {
      ++offered;
      return true;
    });
  }
  OfferedCount(const OfferedCount&) = delete;
  OfferedCount& operator=(const OfferedCount&) = delete;

  int load() const { return offered.load(); }

 private:
  std::atomic<int> offered{0};
};

// A transport on a manual clock, its link (a loopback transport, or one derived from it) not yet
// connected. Transports of tests live on the heap (a fixture is heap-allocated): ThreadSanitizer
// does not see a std::mutex destroyed, so transports of successive tests at one stack address
// would show lock cycles that never were.
template <class Link>
class TransportTestOn : public ::testing::Test {
 protected:
  void SetUp() override { link.set_time_source(clock); }

  void connect() {
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(link.has_background_thread());
  }

  // Runs fn on a new thread and returns its result (or its error) as a future. The call is
  // watched by run_clock_until_returned until it returns.
  template <class Fn>
  auto on_other_thread(Fn fn) {
    return calls.start(std::move(fn));
  }

  // Moves the clock in steps until the call behind `result` has returned, and returns what it
  // returned. A step is taken only once the reader has routed every byte the far end sent and
  // has stored the time of the step before, and every call started on another thread has
  // returned or blocked: the calls can then only be waiting on the clock. A call that has yet to
  // get a core, or to take its next step after a reply, lets no time pass meanwhile, and none
  // passes under a wait that a call starts before its reply is read. `before_each_look`, when
  // given, runs first at each look (the far end's doing while the clock runs: a line each step).
  template <class T>
  T run_clock_until_returned(std::future<T>& result, std::chrono::nanoseconds step = 10ms,
                            const std::function<void()>& before_each_look = {}) {
    run_clock_while([&] { return !has_returned(result); }, step, before_each_look);
    return result.get();
  }

  // Whether every call started on another thread has returned or blocked.
  bool calls_blocked() const { return calls.all_blocked(); }

  // Moves the clock on by `span` in steps as run_clock_until_returned does.
  void run_clock_by(std::chrono::nanoseconds span, std::chrono::nanoseconds step,
                    const std::function<void()>& before_each_look = {}) {
    const ManualClock::time_point until = clock->current() + span;
    run_clock_while([&] { return clock->current() < until; }, step, before_each_look);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Link link;

 private:
  void run_clock_while(const std::function<bool()>& going_on, std::chrono::nanoseconds step,
                       const std::function<void()>& before_each_look) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (going_on()) {
      if (before_each_look) {
        before_each_look();
      }
      require_ended(std::chrono::steady_clock::now() <= deadline && eventually([this] { return link.all_read(); }),
                    "the run of the clock to end");
      link.wait_background_thread(2);
      if (going_on()) {
        calls.step_once_blocked(*clock, step, [this] { return link.all_read(); });
      }
    }
  }

  WatchedCalls calls;
};

using TransportTest = TransportTestOn<LoopbackTransport>;

}  // namespace vela::testing
