// A condition variable whose waiter may spin a bounded while for the next notification before
// it blocks (see spin_wait.h): the reply waits of the transport. Internal to vela_comm.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vela_comm/detail/spin_wait.h"

namespace vela::detail {

class SpinnableCondition {
 public:
  using clock = std::chrono::steady_clock;

  void notify_all() noexcept {
    notifications.fetch_add(1);
    changed.notify_all();
  }

  // With `lock` held: releases it, spins until the next notification or `until`, and takes
  // the lock again. False, without releasing the lock, when `until` has passed already or the
  // gate is closed (see spin_gate.h): the waiter is to block instead. The waiter tests its
  // predicate again after a spin, whatever ended it: notifiers change the state under the
  // lock, which the spin did not hold.
  bool spin_for_notification(std::unique_lock<std::mutex>& lock, clock::time_point until,
                             SpinGate& gate = spin_gate()) {
    const clock::time_point now = clock::now();
    if (now >= until || !gate.open(now)) {
      return false;
    }
    const std::uint64_t seen = notifications.load();
    lock.unlock();
    spin_until([&] { return notifications.load() != seen; }, until, gate);
    // The notifier may still hold the lock: try it while the spin lasts, so that the waiter
    // does not go to sleep for it at the last moment.
    relock_spinning(lock, until, gate);
    return true;
  }

  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, clock::time_point deadline) {
    return changed.wait_until(lock, deadline);
  }

 private:
  std::atomic<std::uint64_t> notifications{0};
  std::condition_variable changed;
};

}  // namespace vela::detail
