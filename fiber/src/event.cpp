// The event's shared state: the flag under its lock and the fibers and threads waiting on it.
#include "fiber/event.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "fiber/fiber_condition.h"
#include "fiber/scheduler.h"
#include "fiber/spin_lock.h"

namespace marl {
namespace {

// now + timeout, or nothing when that lies beyond the clock's range: such a wait has no
// deadline. A negative time-out is over already; one reaching below the range ends now.
std::optional<TimePoint> deadlineAfter(TimePoint now, std::chrono::microseconds timeout) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNsPerUs = 1000;
  const int64_t since_zero = now.time_since_epoch().count();
  if (timeout.count() > 0) {
    // Nanoseconds left above `now`; a time before the epoch counts as 0 so that the subtraction
    // cannot overflow. If 5500 are left, 5500 / 1000 = 5, so a time-out of 5 microseconds is added
    // and one of 6 gives no deadline.
    const int64_t room = std::numeric_limits<int64_t>::max() - std::max<int64_t>(since_zero, 0);
    if (timeout.count() > room / kNsPerUs) return std::nullopt;
  } else {
    // The mirror case: the distance down to the lowest value, as a negative number. A zero
    // time-out also comes here and yields `now`.
    const int64_t room = std::numeric_limits<int64_t>::min() - std::min<int64_t>(since_zero, 0);
    if (timeout.count() < room / kNsPerUs) return now;
  }
  return now + std::chrono::duration_cast<TimePoint::duration>(
                   nanoseconds{timeout.count() * kNsPerUs});
}

}  // namespace

struct Event::Shared {
  Shared(Allocator* allocator, Mode mode, bool signalled)
      : condition(allocator), mode(mode), signalled(signalled) {}

  SpinLock mutex;  // guards `signalled` and the condition
  FiberCondition condition;
  const Mode mode;
  bool signalled;
};

Event::Event(Mode mode, bool initialState, Allocator* allocator)
    : shared_(allocator->make_shared<Shared>(allocator, mode, initialState)) {}

void Event::signal() const {
  std::lock_guard<SpinLock> held(shared_->mutex);
  // Signals do not add up: a second one before the first is consumed changes nothing.
  if (shared_->signalled) return;
  shared_->signalled = true;
  // An Auto signal is consumed by one waiter, so waking more would be useless; otherwise the flag
  // stays set and lets all of them through.
  if (shared_->mode == Mode::Auto) {
    shared_->condition.notify_one();
  } else {
    shared_->condition.notify_all();
  }
}

void Event::clear() const {
  std::lock_guard<SpinLock> held(shared_->mutex);
  shared_->signalled = false;
}

void Event::wait() const {
  Shared& shared = *shared_;
  std::unique_lock<SpinLock> held(shared.mutex);
  // The predicate is tested under the lock, so a waiter that wakes after another has consumed the
  // signal goes on waiting.
  if (!shared.signalled) shared.condition.wait(held, [&shared] { return shared.signalled; });
  // Reset under the same hold of the lock that saw the flag set, so two waiters cannot both take
  // one Auto signal.
  if (shared.mode == Mode::Auto) shared.signalled = false;
}

bool Event::wait_for(std::chrono::microseconds timeout) const {
  Shared& shared = *shared_;
  std::unique_lock<SpinLock> held(shared.mutex);
  const Scheduler* scheduler = Scheduler::get();
  // A thread with a scheduler measures the time-out by that scheduler's clock, any other by the
  // system clock.
  const std::optional<TimePoint> deadline = deadlineAfter(
      scheduler != nullptr ? scheduler->time_now() : std::chrono::system_clock::now(), timeout);
  const auto isSignalled = [&shared] { return shared.signalled; };
  bool signalled = shared.signalled;
  if (!signalled && deadline) {
    signalled = shared.condition.wait_until(held, *deadline, isSignalled);
  } else if (!signalled) {
    shared.condition.wait(held, isSignalled);
    // Without a deadline the wait ends only once the flag is set.
    signalled = true;
  }
  // After a time-out the flag is left alone, as no signal was consumed.
  if (signalled && shared.mode == Mode::Auto) shared.signalled = false;
  return signalled;
}

// Does not consume an Auto signal; the answer may be outdated once the lock is released.
bool Event::isSignalled() const {
  std::lock_guard<SpinLock> held(shared_->mutex);
  return shared_->signalled;
}

}  // namespace marl
