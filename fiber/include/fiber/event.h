// The wake-up object of the simulation: an event that any thread may signal, on which a fiber
// waits in its scheduler's time and a plain thread waits on a condition variable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "fiber/allocator.h"

namespace marl {

class Event {
 public:
  enum class Mode : uint8_t {
    Auto = 0,    // a successful wait clears the event; a signal wakes one waiter
    Manual = 1,  // waits leave the event set; a signal wakes every waiter
  };

  // Copies share one state, made through `allocator`.
  explicit Event(Mode mode = Mode::Auto, bool initialState = false,
                 Allocator* allocator = Allocator::Default);

  // Sets the event and wakes waiters; does nothing when it is set already. Callable from
  // any thread.
  void signal() const;

  // Unsets the event without waking anyone. Callable from any thread.
  void clear() const;

  // Blocks until the event is set.
  void wait() const;

  // Blocks until the event is set or `timeout` has passed on the clock of the scheduler
  // bound to the calling thread (the system clock on a thread without one). False when the
  // deadline came first; a signal arriving at the deadline itself stays for the next wait. A
  // deadline beyond the clock's range is none: the wait lasts until the signal.
  bool wait_for(std::chrono::microseconds timeout) const;

  // Whether the event is set, without clearing it: a momentary answer.
  bool isSignalled() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace marl
