// The hook through which a scheduler reads its clock and asks for simulated time to advance.
#pragma once

#include <chrono>
#include <type_traits>

namespace marl {

// A point on the scheduler clock: wall-clock time, or simulated time counted from the
// simulation's zero when a replay controller drives the clock. Nanosecond resolution.
using TimePoint = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);

class ReplayController {
 public:
  virtual ~ReplayController() = default;

  // The current time of the replay clock; read whenever the scheduler clock is read.
  virtual TimePoint time_now() const = 0;

  // Called on the bound thread, with no scheduler lock held, when no task is queued and no
  // fiber is ready; `next_wake` is the earliest wake time of the fibers waiting with a
  // time-out. The controller may enqueue tasks and make fibers ready on the same thread,
  // normally advances its clock to `next_wake`, and answers whether the run goes on.
  virtual bool replay_step(TimePoint next_wake) = 0;
};

}  // namespace marl
