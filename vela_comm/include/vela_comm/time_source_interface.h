// The clock that every wait of a transport runs on: the wall clock against hardware, a
// simulation's clock against a simulated device.
#pragma once

#include <chrono>
#include <functional>

namespace vela {

class TimeSourceInterface {
 public:
  // Time points of every clock are system-clock points with nanosecond resolution; points of
  // two different clocks are not comparable.
  using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  // Never decreases. Every operation may be called from several threads at once.
  virtual time_point time_now() const = 0;
  // Returns once the clock has advanced by d, or earlier: callers re-check their condition.
  virtual void sleep_for(std::chrono::microseconds d) const = 0;
  // As sleep_for(d), but may end as soon as wake() is true; returns wake() at the end.
  virtual bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const = 0;
  // Returns once the clock has reached t, or earlier.
  virtual void sleep_until(time_point t) const = 0;
  // As sleep_until(t), but may end as soon as wake() is true; returns wake() at the end.
  virtual bool sleep_until(time_point t, const std::function<bool()>& wake) const = 0;
  // Makes the threads sleeping on this clock evaluate their wake predicates again. A sleep with
  // a predicate that begins after this call tests the predicate before it waits, so that a
  // change notified between a caller's last test and its sleep is not slept through (the wall
  // clock aside: it ignores predicates, and nothing sleeps on it where a wake-up matters).
  virtual void notify_waiting_threads() const = 0;
  // The sleep of a thread that acts on what reached it by this clock's time (a transport's
  // reader): as sleep_until(t, wake), and a clock that another thread moves (a simulation's)
  // besides moves no further than t, once there, until this thread sleeps so again or calls
  // end_hold(), or hold_bound of real time has passed. A clock that moves by itself waits for
  // nobody.
  virtual bool sleep_until_held(time_point t, const std::function<bool()>& wake,
                                std::chrono::nanoseconds /*hold_bound*/) const {
    return sleep_until(t, wake);
  }
  // Ends the calling thread's hold on this clock, if it has one.
  virtual void end_hold() const {}

  // Declared last on purpose: a class deriving from this one as its primary base continues
  // its own virtual operations after the destructor's slot.
  virtual ~TimeSourceInterface() = default;
};

}  // namespace vela
