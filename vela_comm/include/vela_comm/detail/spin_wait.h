// A bounded spin before a blocking wait. On a virtual machine, waking a thread that sleeps on
// an idle core costs tens of microseconds (the host must wake the core), while the event a
// round trip waits for often comes from a thread of this process within a few: a waiter that
// expects it soon looks for it a short, bounded while before it blocks. Internal to vela_comm.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "vela_comm/detail/spin_gate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vela::detail {

// Tells the core that this thread spins, so that it saves power and leaves the pipeline to
// the other thread of the core meanwhile.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() holds (true) or the steady clock reaches `until` (false). After each
// short round of pauses it gives way to other threads of its core: the thread that is to
// answer may be waiting for this very core (the scheduler often puts a woken thread on its
// waker's core), and a spin that held the core for longer rounds measured slower round trips
// than one that yields at every round, whose yields cost it nothing it would use. While the
// machine has no core to spare (see spin_gate.h) it does not spin: it looks once more and
// returns.
template <class Done>
bool spin_until(Done done, std::chrono::steady_clock::time_point until, SpinGate& gate = spin_gate()) {
  // The clock is read once per round of pauses: each pause takes tens of cycles, a clock
  // read about as much.
  constexpr int kPausesPerRound = 8;
  auto round_began = std::chrono::steady_clock::now();
  while (!done()) {
    if (round_began >= until || !gate.open(round_began)) {
      return done();
    }
    for (int i = 0; i < kPausesPerRound; ++i) {
      spin_pause();
    }
    std::this_thread::yield();
    const auto round_ended = std::chrono::steady_clock::now();
    gate.round_ended(round_began, round_ended);
    round_began = round_ended;
  }
  return true;
}

// Takes the mutex of `lock` (which does not hold it), trying it until `until` first: its
// holders keep it for a few microseconds, while a thread that sleeps for it pays a wake-up of
// tens on a virtual machine.
inline void relock_spinning(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until,
                            SpinGate& gate = spin_gate()) {
  if (!lock.try_lock() && !spin_until([&] { return lock.try_lock(); }, until, gate)) {
    lock.lock();
  }
}

// Takes `mutex` as relock_spinning does, trying it for a short while.
inline std::unique_lock<std::mutex> lock_spinning(std::mutex& mutex) {
  constexpr std::chrono::microseconds kLockSpin{20};
  std::unique_lock lock(mutex, std::defer_lock);
  relock_spinning(lock, std::chrono::steady_clock::now() + kLockSpin);
  return lock;
}

}  // namespace vela::detail
