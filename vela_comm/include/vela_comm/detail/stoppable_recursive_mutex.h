// A recursive mutex whose waiters can be told to give up: the transport's connect lock, for
// which the auto-connect thread waits while the holder may be about to join that thread.
// Internal to vela_comm.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vela::detail {

// Meets the standard's Lockable requirements, so std::unique_lock and std::lock_guard hold it.
// A thread that holds it may lock it again, and must unlock it as often; as with
// std::recursive_mutex, only the holder may unlock it.
class StoppableRecursiveMutex {
 public:
  StoppableRecursiveMutex() = default;
  StoppableRecursiveMutex(const StoppableRecursiveMutex&) = delete;
  StoppableRecursiveMutex& operator=(const StoppableRecursiveMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Blocks until the mutex is taken (true), or until `stop` is asked to stop or give_up()
  // holds (false). give_up() is tested on every release of the mutex and every
  // wake_waiters(), under an internal lock: it must not take this mutex.
  bool lock_unless(std::stop_token stop, const std::function<bool()>& give_up);
  // Lets waiters in lock_unless test give_up() again, after the change that may make it hold.
  void wake_waiters();
  // Whether the calling thread holds the mutex.
  bool held_by_caller() const;

 private:
  // Takes the mutex for the calling thread if it is free or already the caller's; state_mutex held.
  bool take_for_caller();

  mutable std::mutex state_mutex;
  std::condition_variable_any released;
  std::thread::id owner;   // state_mutex
  std::size_t depth = 0;   // state_mutex
};

}  // namespace vela::detail
