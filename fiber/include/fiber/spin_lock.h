// A lock for sections of a few instructions that are taken very often: the worker lock of
// the scheduler and the lock of an event. It spins, yielding the processor after a while,
// instead of going through the operating system's mutex; its release is a plain store.
#pragma once

#include <atomic>

namespace marl {

class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) waitUntilFree();
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  void waitUntilFree() noexcept;

  std::atomic<bool> locked_{false};
};

}  // namespace marl
