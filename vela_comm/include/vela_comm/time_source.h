// The wall clock: the time source every transport starts with.
#pragma once

#include "vela_comm/time_source_interface.h"

namespace vela {

// Stateless, so any number of threads may share one. Sleeps are nanosleeps resumed after a
// signal; wake predicates are called once, after the sleep, and do not shorten it, because
// nothing sleeps on a condition of the wall clock.
class TimeSource : public TimeSourceInterface {
 public:
  // The system clock.
  time_point time_now() const override;
  // Sleeps d (at once for d <= 0), continuing with the remaining time when a signal
  // interrupts. Any other nanosleep failure ends the sleep early.
  void sleep_for(std::chrono::microseconds d) const override;
  // sleep_for(d), then wake(); std::bad_function_call when wake is empty.
  bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const override;
  // Sleeps until the system clock reads t or later (at once for a past t).
  void sleep_until(time_point t) const override;
  // sleep_until(t), then wake(); std::bad_function_call when wake is empty.
  bool sleep_until(time_point t, const std::function<bool()>& wake) const override;
  // Nothing to wake.
  void notify_waiting_threads() const override;
};

}  // namespace vela
