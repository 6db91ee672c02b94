// The tests' manual clock keeps the promise of a simulation's clock that the transport's sleeps
// rely on: a change announced before a sleep began is not slept through.
#include "manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "test_support/finished.h"
#include "transport_test_support.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;

// The caller tested its predicate, found it false, and another thread made it true and notified
// the clock before the caller's sleep began: the sleep must end on the predicate, since no
// notification is left to end it. The standing clock's slice outlasts the hang limit.
TEST(ManualClockSleep, PredicateThatHoldsWhenTheSleepBeginsEndsItAtOnce) {
  struct Case {
    const char* name;
    std::function<bool(const ManualClock&, const std::function<bool()>&)> sleep;
  };
  const Case cases[] = {
      {"sleep_until", [](const ManualClock& clock, const std::function<bool()>& wake) {
         return clock.sleep_until(clock.current() + 1s, wake);
       }},
      {"sleep_for", [](const ManualClock& clock, const std::function<bool()>& wake) {
         return clock.sleep_for(1s, wake);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = standing_clock();
    std::atomic<bool> changed{false};
    // The other thread's change and its notification.
    changed = true;
    clock->notify_waiting_threads();
    EXPECT_TRUE(on_new_thread([&] { return c.sleep(*clock, [&] { return changed.load(); }); },
                              "a sleep whose wake predicate held when it began"));
  }
}

}  // namespace
}  // namespace vela::testing
