// A clock that moves only when a test advances it, so that transport tests do not depend on
// the machine's speed. It also counts who reads it and who sleeps on it, so a test can tell
// when a thread has taken its start time or begun to wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "vela_comm/time_source_interface.h"

namespace vela::testing {

// Sleeps end when the clock reaches their target, when notify_waiting_threads is called, or
// after a slice of real time, as a simulation's clock does while simulated time stands still
// (a short one by default); callers re-check their conditions after every sleep. As on a
// simulation's clock, a sleep whose wake predicate already holds when it begins does not wait:
// the notification that announced the change may have come between the caller's last test of
// the predicate and the sleep, and the sleep would outlast it by a whole slice.
class ManualClock : public TimeSourceInterface {
 public:
  static constexpr std::chrono::microseconds kRealTimeSlice{500};

  explicit ManualClock(time_point start = time_point(std::chrono::hours(1)),
                       std::chrono::nanoseconds real_time_slice = kRealTimeSlice)
      : now_(start), real_time_slice_(real_time_slice) {}

  time_point time_now() const override {
    time_point read;
    {
      const std::lock_guard lock(mutex_);
      ++reads_[std::this_thread::get_id()];
      read = now_;
      const auto step = steps_after_read_.find(std::this_thread::get_id());
      if (step == steps_after_read_.end()) {
        return read;
      }
      now_ += step->second;
      ++generation_;
      steps_after_read_.erase(step);
    }
    changed_.notify_all();
    return read;
  }

  void sleep_for(std::chrono::microseconds d) const override { sleep_until(current() + d); }

  bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const override {
    return sleep_until(current() + d, wake);
  }

  void sleep_until(time_point t) const override { wait_from(begin_sleep(), t); }

  bool sleep_until(time_point t, const std::function<bool()>& wake) const override {
    const std::size_t generation = begin_sleep();
    // Tested once the sleep has begun, outside the clock's lock (a predicate may look at
    // anything, this clock included): a change notified before that is seen here, and a
    // notification after it ends the wait.
    if (!wake()) {
      wait_from(generation, t);
    }
    return wake();
  }

  void notify_waiting_threads() const override {
    {
      const std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  void advance(std::chrono::nanoseconds d) {
    {
      const std::lock_guard lock(mutex_);
      now_ += d;
      ++generation_;
    }
    changed_.notify_all();
  }

  // Moves the clock by d right after the calling thread's next read, as if the thread had lost
  // its core there for that long: nothing else runs between the read and the step.
  void advance_after_next_read(std::chrono::nanoseconds d) {
    const std::lock_guard lock(mutex_);
    steps_after_read_[std::this_thread::get_id()] = d;
  }

  // Moves the clock by d unless `threads` read it, together, more than `reads_seen` times (see
  // reads_by): a read by one of them comes either before this look, which then refuses the step,
  // or after the step, and sees it. A driver that looked at what those threads were doing since
  // it counted their reads so never moves the time under one that took its start meanwhile.
  bool advance_unless_read(std::span<const std::thread::id> threads, std::size_t reads_seen,
                           std::chrono::nanoseconds d) {
    {
      const std::lock_guard lock(mutex_);
      if (count_locked(reads_, threads) != reads_seen) {
        return false;
      }
      now_ += d;
      ++generation_;
    }
    changed_.notify_all();
    return true;
  }

  // The time without counting a read.
  time_point current() const {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  std::size_t reads_by(std::thread::id thread) const { return count(reads_, thread); }
  std::size_t sleeps_by(std::thread::id thread) const { return count(sleeps_, thread); }
  std::size_t reads_by(std::span<const std::thread::id> threads) const {
    const std::lock_guard lock(mutex_);
    return count_locked(reads_, threads);
  }

 private:
  using Counts = std::unordered_map<std::thread::id, std::size_t>;

  // Counts the calling thread's sleep and returns the clock's changes so far: a wait from them
  // ends at the next one.
  std::size_t begin_sleep() const {
    const std::lock_guard lock(mutex_);
    ++sleeps_[std::this_thread::get_id()];
    return generation_;
  }

  // Until the clock reaches t, a change after `generation`, or the real-time slice's end.
  void wait_from(std::size_t generation, time_point t) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, real_time_slice_, [&] { return now_ >= t || generation_ != generation; });
  }

  std::size_t count(const Counts& counts, std::thread::id thread) const {
    const std::lock_guard lock(mutex_);
    return count_locked(counts, {&thread, 1});
  }

  std::size_t count_locked(const Counts& counts, std::span<const std::thread::id> threads) const {
    std::size_t total = 0;
    for (const std::thread::id thread : threads) {
      const auto entry = counts.find(thread);
      total += entry == counts.end() ? 0 : entry->second;
    }
    return total;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable time_point now_;
  const std::chrono::nanoseconds real_time_slice_;
  mutable std::size_t generation_ = 0;
  mutable Counts reads_;
  mutable Counts sleeps_;
  mutable std::unordered_map<std::thread::id, std::chrono::nanoseconds> steps_after_read_;
};

}  // namespace vela::testing
