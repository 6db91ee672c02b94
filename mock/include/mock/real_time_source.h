// The real time that bounds a sleep on a simulated clock standing still: the steady clock,
// or a time that a test moves by hand so that no outcome depends on how soon a thread runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vela {

class real_time_source {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Never decreases.
  virtual time_point now() const = 0;
  // Waits on `condition`, releasing `held`, until it is notified, or, for a source that moves
  // by itself, at the latest until now() reaches the deadline; may return earlier. A source
  // moved by hand only wakes the waiters when whoever moves it notifies the condition.
  virtual void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                          time_point deadline) const = 0;

  // The steady clock; one for the whole process.
  static const real_time_source& steady();

  virtual ~real_time_source() = default;
};

}  // namespace vela
