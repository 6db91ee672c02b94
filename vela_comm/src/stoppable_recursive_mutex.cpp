// The connect lock of the transport: a recursive mutex built on a condition, so that a waiter
// can block until it is free or told to give up (see detail/stoppable_recursive_mutex.h).
#include "vela_comm/detail/stoppable_recursive_mutex.h"

namespace vela::detail {

bool StoppableRecursiveMutex::take_for_caller() {
  const std::thread::id caller = std::this_thread::get_id();
  if (depth == 0) {
    owner = caller;
  } else if (owner != caller) {
    return false;
  }
  ++depth;
  return true;
}

void StoppableRecursiveMutex::lock() {
  std::unique_lock guard(state_mutex);
  released.wait(guard, [this] { return take_for_caller(); });
}

bool StoppableRecursiveMutex::held_by_caller() const {
  const std::lock_guard guard(state_mutex);
  return depth > 0 && owner == std::this_thread::get_id();
}

bool StoppableRecursiveMutex::try_lock() {
  const std::lock_guard guard(state_mutex);
  return take_for_caller();
}

void StoppableRecursiveMutex::unlock() {
  {
    const std::lock_guard guard(state_mutex);
    if (--depth > 0) {
      return;
    }
    owner = std::thread::id();
  }
  released.notify_all();
}

bool StoppableRecursiveMutex::lock_unless(std::stop_token stop, const std::function<bool()>& give_up) {
  std::unique_lock guard(state_mutex);
  bool taken = false;
  released.wait(guard, stop, [&] {
    taken = take_for_caller();
    return taken || give_up();
  });
  return taken;
}

void StoppableRecursiveMutex::wake_waiters() {
  {
    // Taking the lock orders the caller's change before the waiters' next test.
    const std::lock_guard guard(state_mutex);
  }
  released.notify_all();
}

}  // namespace vela::detail
