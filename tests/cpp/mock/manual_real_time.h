// Real time that moves only when a test moves it, for the bound of a simulated clock's sleeps:
// a sleep then ends by the bound exactly when the test says, however late any thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>

#include "mock/real_time_source.h"
#include "mock/sim_clock.h"

namespace vela::testing {

class manual_real_time final : public real_time_source {
 public:
  time_point now() const override { return time_point{std::chrono::nanoseconds{elapsed.load()}}; }

  // Waits until notified; records the time at which the wait began while it lasts. Clocks of
  // several simulations may share one source.
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                  time_point /*deadline*/) const override {
    std::multiset<time_point>::iterator entry;
    {
      const std::lock_guard lock(mutex);
      entry = waits_begun_at.insert(now());
    }
    condition.wait(held);
    const std::lock_guard lock(mutex);
    waits_begun_at.erase(entry);
  }

  // Moves the time by d and wakes the clock's sleepers, and its writer waiting for a holder, to
  // look at it.
  void pass(std::chrono::nanoseconds d, const sim_clock& clock) {
    elapsed += d.count();
    clock.notify_waiting_threads();
    clock.wake_writer();
  }

  // Sleepers that began their current wait at or after `since`: they have seen that time and
  // found no reason to end.
  std::size_t waiting_since(time_point since) const {
    const std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::distance(waits_begun_at.lower_bound(since), waits_begun_at.end()));
  }

 private:
  std::atomic<std::int64_t> elapsed{0};  // nanoseconds
  mutable std::mutex mutex;
  mutable std::multiset<time_point> waits_begun_at;  // guarded by mutex
};

}  // namespace vela::testing
