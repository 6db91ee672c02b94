// The simulated clock: one writer moving the time, sleepers on other threads woken only when
// the time reaches one of their targets or when their predicates may have changed.
//
// Why no wake-up is lost without a lock on the writer's fast path: a sleeper registers its
// target (earliest_target) before it reads the time, and the writer stores the time before it
// reads earliest_target, all sequentially consistent. So either the sleeper sees the new time,
// or the writer sees the target and takes the mutex, which the sleeper holds until it waits.
//
// Holds: a host's reader decides by the clock's time (a reply's time-out, a silence), so a
// simulation that ran on while the reader waited for a core made every decision late by what
// the simulation thread did meanwhile (over a hundred simulated milliseconds on a loaded
// machine). A reader therefore sleeps held: each thread registers its target; the writer,
// before each step, waits on writer_condition while a holder whose target the time reached has
// not slept again, and cuts its step to the earliest target, so a reader acts at the very time
// it slept until. A holder's registration, its next sleep and its end notify the writer, under
// the mutex the writer waits with. A holder that does not act within its bound is forgiven
// until its next held sleep. While the writer waits for a holder the clock is held, not
// stopped: the other sleepers' bound for a still clock counts from the end of the hold, so a
// reader held longer than that bound (a slow receive callback, a starved core) does not end
// their sleeps short of their targets.
#include "mock/sim_clock.h"

#include <algorithm>

#include "time_arithmetic.h"

namespace vela {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

sim_clock::sim_clock(nanoseconds real_time_bound, const real_time_source& real_time)
    : real_time_bound(real_time_bound), real_time(real_time) {}

microseconds sim_clock::time_since_start(time_point tp) const {
  return duration_cast<microseconds>(tp.time_since_epoch());
}

microseconds sim_clock::time_diff(time_point a, time_point b) const {
  return duration_cast<microseconds>(a - b);
}

microseconds sim_clock::time_since(time_point tp) const { return time_diff(time_now(), tp); }

sim_clock::time_point sim_clock::to_time_point(microseconds since_zero) const {
  return ::mock::deadlineAfter(time_point{}, since_zero);
}

std::unique_lock<std::mutex> sim_clock::make_lock() const {
  return std::unique_lock<std::mutex>(mutex);
}

void sim_clock::set_time(time_point tp) {
  const std::int64_t ns = tp.time_since_epoch().count();
  current_time.store(ns);
  if (num_waiters.load() == 0 || ns < earliest_target.load()) return;
  {
    std::lock_guard<std::mutex> held(mutex);
    wake_all_locked();
  }
}

void sim_clock::advance_time(const microseconds& d) {
  set_time(::mock::deadlineAfter(time_now(), d));
}

void sim_clock::notify_waiting_threads() const {
  if (num_waiters.load() == 0) return;
  // Under the mutex: a sleeper between its predicate test and its wait cannot miss this.
  std::lock_guard<std::mutex> held(mutex);
  wake_all_locked();
}

void sim_clock::wake_all_locked() const {
  earliest_target.store(kNoTarget);
  condition.notify_all();
}

bool sim_clock::sleep_until_held(time_point tp, const std::function<bool()>& predicate, nanoseconds hold_bound) const {
  {
    std::lock_guard<std::mutex> held(mutex);
    auto own = own_holder_locked();
    if (own == holders.end()) own = holders.insert(holders.end(), holder_t{.thread = std::this_thread::get_id()});
    own->target = tp.time_since_epoch().count();
    own->bound = hold_bound;
    own->due = false;
    holders_changed_locked();
  }
  return sleep_to(tp, &predicate);
}

void sim_clock::end_hold() const {
  std::lock_guard<std::mutex> held(mutex);
  const auto own = own_holder_locked();
  if (own == holders.end()) return;
  holders.erase(own);
  holders_changed_locked();
}

sim_clock::time_point sim_clock::hold_step(time_point next, const std::atomic<bool>& give_up) {
  if (earliest_hold.load() > next.time_since_epoch().count()) return next;
  std::unique_lock<std::mutex> held(mutex);
  for (;;) {
    auto wake_at = real_time_source::time_point::max();
    if (give_up.load() || !hold_due_locked(wake_at)) break;
    writer_held = true;
    real_time.wait_until(writer_condition, held, wake_at);
  }
  if (writer_held) {
    writer_held = false;
    hold_released_at = real_time.now();
  }
  if (give_up.load()) return next;
  // No holder is due: every target left lies ahead of the time.
  return std::min(next, time_point{nanoseconds{earliest_hold.load()}});
}

void sim_clock::wake_writer() const {
  std::lock_guard<std::mutex> held(mutex);
  writer_condition.notify_all();
}

std::vector<sim_clock::holder_t>::iterator sim_clock::own_holder_locked() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::find_if(holders.begin(), holders.end(), [&](const holder_t& holder) { return holder.thread == self; });
}

void sim_clock::holders_changed_locked() const {
  std::int64_t earliest = kNoTarget;
  for (const holder_t& holder : holders) earliest = std::min(earliest, holder.target);
  earliest_hold.store(earliest);
  writer_condition.notify_all();
}

bool sim_clock::hold_due_locked(real_time_source::time_point& wake_at) const {
  const std::int64_t now_ns = current_time.load();
  const auto real_now = real_time.now();
  bool due = false;
  bool forgiven = false;
  for (holder_t& holder : holders) {
    if (holder.target > now_ns) continue;
    if (!holder.due) {
      holder.due = true;
      holder.give_up_at = real_now + holder.bound;
    }
    if (real_now >= holder.give_up_at) {
      holder.target = kNoTarget;
      forgiven = true;
      continue;
    }
    due = true;
    wake_at = std::min(wake_at, holder.give_up_at);
  }
  if (forgiven) holders_changed_locked();
  return due;
}

void sim_clock::sleep_for(microseconds d) const {
  sleep_to(::mock::deadlineAfter(time_now(), d), nullptr);
}

bool sim_clock::sleep_for(microseconds d, const std::function<bool()>& predicate) const {
  return sleep_to(::mock::deadlineAfter(time_now(), d), &predicate);
}

void sim_clock::sleep_until(time_point tp) const { sleep_to(tp, nullptr); }

bool sim_clock::sleep_until(time_point tp, const std::function<bool()>& predicate) const {
  return sleep_to(tp, &predicate);
}

bool sim_clock::sleep_to(time_point target, const std::function<bool()>* predicate) const {
  std::unique_lock<std::mutex> held(mutex);
  num_waiters.fetch_add(1);
  const std::int64_t target_ns = target.time_since_epoch().count();
  const auto done = [&] {
    return current_time.load() >= target_ns || (predicate != nullptr && (*predicate)());
  };
  // The bound counts only real time in which the clock stands still and nobody holds it: a
  // clock seen to have moved when the bound runs out starts it again, a held one starts it at
  // the end of the hold. Steps short of the target wake nobody, so movement is only looked for
  // then.
  std::int64_t time_at_bound_start = current_time.load();
  auto deadline = real_time.now() + real_time_bound;
  for (;;) {
    // Registered before the time is read; lowered again after every wake-up.
    std::int64_t earliest = earliest_target.load();
    while (target_ns < earliest && !earliest_target.compare_exchange_weak(earliest, target_ns)) {
    }
    if (done()) break;
    real_time.wait_until(condition, held, deadline);
    const auto real_now = real_time.now();
    if (real_now < deadline) continue;
    const std::int64_t now_ns = current_time.load();
    if (now_ns != time_at_bound_start) {
      time_at_bound_start = now_ns;
      deadline = real_now + real_time_bound;
      continue;
    }
    // A writer waiting for a holder is a simulation that runs, not one that stopped; the
    // holder's own bound keeps the wait finite.
    const auto still_since = writer_held ? real_now : hold_released_at;
    if (still_since > real_now - real_time_bound) {
      deadline = still_since + real_time_bound;
      continue;
    }
    done();  // evaluated once more; the bound ends the sleep whatever it says
    break;
  }
  num_waiters.fetch_sub(1);
  return predicate != nullptr ? (*predicate)() : true;
}

}  // namespace vela
