// Whether bounded spins are worth their core just now. While the machine has cores to spare,
// a spinner that yields gets its core back at once. When a yield keeps it off its core for
// a good part of a scheduler slice, other threads want every core: a spinning waiter then
// stays runnable behind them when its event comes, where a blocked one would be woken ahead
// of them, and a round trip takes a whole slice. Spins then stay off for a while and waits
// block at once. One gate serves every spin of the process; its state is a hint, so relaxed
// operations do. Internal to vela_comm, and to the simulated CAN bus, whose yields after each
// frame keep a gate of their own.
#pragma once

#include <atomic>
#include <chrono>

namespace vela::detail {

class SpinGate {
 public:
  using clock = std::chrono::steady_clock;
  // A round of a spin (a few pauses and a yield) takes about a microsecond when the spinner
  // keeps its core; one that took this long lost it to other runnable threads.
  static constexpr std::chrono::microseconds kLostCore{2000};
  // How long spins stay off after that.
  static constexpr std::chrono::milliseconds kClosedFor{1000};

  explicit SpinGate(clock::duration lost_core = kLostCore) noexcept : lost_core(lost_core) {}
  // A gate that no round closes: for checks of what a spin does while it runs, whose verdict
  // must not hang on how the machine schedules the spinner.
  static SpinGate never_closing() noexcept { return SpinGate(clock::duration::max()); }

  bool open(clock::time_point now) const noexcept {
    return now.time_since_epoch().count() >= reopens_at.load(std::memory_order_relaxed);
  }

  // After a round of a spin that began at `began` and ended at `ended`.
  void round_ended(clock::time_point began, clock::time_point ended) noexcept {
    if (ended - began >= lost_core) {
      reopens_at.store((ended + kClosedFor).time_since_epoch().count(), std::memory_order_relaxed);
    }
  }

 private:
  clock::duration lost_core;
  std::atomic<clock::rep> reopens_at{0};
};

// The process's gate.
inline SpinGate& spin_gate() noexcept {
  static SpinGate gate;
  return gate;
}

}  // namespace vela::detail
