// The event's shared state: the flag under its lock and the fibers and threads waiting on it.
#include "fiber/event.h"

#include <mutex>

#include "fiber/fiber_condition.h"
#include "fiber/scheduler.h"
#include "fiber/spin_lock.h"

namespace marl {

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
  if (shared_->signalled) return;
  shared_->signalled = true;
  if (shared_->mode == Mode::Auto) {
    shared_->condition.notify_one();
  } else {
    shared_->condition.notify_all();
  }
}

void Event::wait() const {
  Shared& shared = *shared_;
  std::unique_lock<SpinLock> held(shared.mutex);
  if (!shared.signalled) shared.condition.wait(held, [&shared] { return shared.signalled; });
  if (shared.mode == Mode::Auto) shared.signalled = false;
}

bool Event::wait_for(std::chrono::microseconds timeout) const {
  Shared& shared = *shared_;
  std::unique_lock<SpinLock> held(shared.mutex);
  const Scheduler* scheduler = Scheduler::get();
  const TimePoint deadline =
      (scheduler != nullptr ? scheduler->time_now() : std::chrono::system_clock::now()) + timeout;
  const bool signalled = shared.signalled ||
      shared.condition.wait_until(held, deadline, [&shared] { return shared.signalled; });
  if (signalled && shared.mode == Mode::Auto) shared.signalled = false;
  return signalled;
}

}  // namespace marl
