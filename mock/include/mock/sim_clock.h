// The simulated time line of one simulation: moved by its simulation thread once per step,
// read and slept on by any thread. Simulated time starts at zero and does not depend on real
// time, except that a sleep on it ends once the clock has stood still, and no reader held it,
// for a real-time bound (3 s): a paused or stopped simulation never holds a sleeper for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mock/real_time_source.h"
#include "vela_comm/time_source_interface.h"

namespace vela {

class sim_clock {
 public:
  // System-clock points whose epoch stands for simulated zero, nanosecond resolution.
  using time_point = TimeSourceInterface::time_point;
  static constexpr std::chrono::nanoseconds kRealTimeBound{3'000'000'000};

  // real_time_bound: the real time after which a sleep on a clock that does not move ends,
  // counted on real_time, which must outlive the clock.
  explicit sim_clock(std::chrono::nanoseconds real_time_bound = kRealTimeBound,
                     const real_time_source& real_time = real_time_source::steady());
  sim_clock(const sim_clock&) = delete;
  sim_clock& operator=(const sim_clock&) = delete;

  // Read without the lock.
  time_point time_now() const {
    return time_point{std::chrono::nanoseconds{current_time.load()}};
  }
  // Microsecond conversions truncate toward zero.
  std::chrono::microseconds time_since_start(time_point tp) const;
  std::chrono::microseconds time_diff(time_point a, time_point b) const;
  std::chrono::microseconds time_since(time_point tp) const;
  time_point to_time_point(std::chrono::microseconds since_zero) const;

  // The clock's mutex, locked. Predicates of the sleeps run under it.
  std::unique_lock<std::mutex> make_lock() const;

  // Stores the time (it may move backwards), then wakes the sleepers when it reaches the
  // earliest of their targets. Costs one store and one atomic read when nobody sleeps.
  void set_time(time_point tp);
  void advance_time(const std::chrono::microseconds& d);
  // Wakes every sleeper to re-test its predicate; call when predicates may have changed.
  void notify_waiting_threads() const;

  // Sleep until the clock reaches now + d or the time point, for predicate forms also until
  // the predicate holds, however long that takes while the clock moves; a sleep ends early
  // once the clock has not moved for a whole real-time bound, counted from the end of the
  // latest hold (see sleep_until_held) if one kept it still meanwhile. The predicate forms
  // return the predicate's value at the end; predicates are called with the clock's mutex held
  // and must neither sleep on this clock nor call make_lock.
  void sleep_for(std::chrono::microseconds d) const;
  bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& predicate) const;
  void sleep_until(time_point tp) const;
  bool sleep_until(time_point tp, const std::function<bool()>& predicate) const;

  // A sleep of a thread that acts on what reached it by the clock's time (a host transport's
  // reader): as sleep_until(tp, predicate), and once the clock reaches tp it moves no further
  // until this thread has acted, that is sleeps so again or calls end_hold, or for hold_bound of
  // real time at most (a reader gone or slow costs one bound, never a hang). Each thread holds
  // on its own: several readers may hold one clock.
  bool sleep_until_held(time_point tp, const std::function<bool()>& predicate,
                        std::chrono::nanoseconds hold_bound) const;
  // Ends the calling thread's hold, if it has one.
  void end_hold() const;
  // The writer's side of the holds, before it moves the time to next: waits until every holder
  // whose target the time has reached has acted (or its bound ran out, or give_up holds), then
  // returns next cut to the earliest target of a holder, so that each holder acts at its own
  // time. Costs one atomic read when nobody holds.
  time_point hold_step(time_point next, const std::atomic<bool>& give_up);
  // Wakes a writer waiting in hold_step to test give_up again.
  void wake_writer() const;

  // How long a sleep waits on a clock that does not move.
  std::chrono::nanoseconds get_real_time_bound() const { return real_time_bound; }
  // Threads inside a sleep call right now.
  std::int64_t waiting_threads() const { return num_waiters.load(); }

 private:
  static constexpr std::int64_t kNoTarget = INT64_MAX;

  struct holder_t {
    std::thread::id thread;
    std::int64_t target = kNoTarget;  // kNoTarget once forgiven: its bound ran out
    std::chrono::nanoseconds bound{};
    real_time_source::time_point give_up_at{};  // set once the time reaches target
    bool due = false;
  };

  // Steps of all four sleeps; predicate may be null.
  bool sleep_to(time_point target, const std::function<bool()>* predicate) const;
  // Under the mutex: wakes everybody, who then register their targets again.
  void wake_all_locked() const;
  // Under the mutex: the calling thread's holder, or holders.end().
  std::vector<holder_t>::iterator own_holder_locked() const;
  // Under the mutex: publishes the earliest target of the holders and wakes the writer.
  void holders_changed_locked() const;
  // Under the mutex: whether a holder whose target the time reached has yet to act; forgives
  // those whose bound ran out, and lowers wake_at to the earliest bound still running.
  bool hold_due_locked(real_time_source::time_point& wake_at) const;

  mutable std::mutex mutex;
  mutable std::condition_variable condition;
  mutable std::atomic<std::int64_t> num_waiters{0};
  std::atomic<std::int64_t> current_time{0};  // nanoseconds since simulated zero
  // The earliest target of the sleepers since the last wake-up, in nanoseconds; steps that do
  // not reach it wake nobody.
  mutable std::atomic<std::int64_t> earliest_target{kNoTarget};
  // Threads holding the clock (sleep_until_held), under the mutex; grows once per holding
  // thread, so a step allocates nothing.
  mutable std::vector<holder_t> holders;
  // The earliest target of the holders, kNoTarget when none holds.
  mutable std::atomic<std::int64_t> earliest_hold{kNoTarget};
  mutable std::condition_variable writer_condition;
  // Under the mutex: whether the writer waits in hold_step for a holder, and the real time at
  // which it last stopped waiting; sleepers do not count held real time as a still clock.
  bool writer_held = false;
  real_time_source::time_point hold_released_at = real_time_source::time_point::min();
  const std::chrono::nanoseconds real_time_bound;
  const real_time_source& real_time;
};

}  // namespace vela
