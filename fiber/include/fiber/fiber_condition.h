// A condition variable for fibers and plain threads alike: a fiber that waits blocks only
// itself (through its worker), a plain thread blocks on an ordinary condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "fiber/allocator.h"
#include "fiber/scheduler.h"

namespace marl {

// Every wait and notify holds the caller's lock (a std::unique_lock of any lockable), the
// same one for all of them; it also guards the waiter list, so a wait or a wake-up takes no
// lock of its own.
class FiberCondition {
 public:
  // Waiter entries come from `allocator` in chunks (use ListStorage) that are recycled
  // through a free list, so waiting allocates nothing once the list has reached its size.
  explicit FiberCondition(Allocator* allocator = Allocator::Default);
  // Fibers still listed (blocked forever) are unlinked, so releasing them later touches
  // nothing of this condition.
  ~FiberCondition();
  FiberCondition(const FiberCondition&) = delete;
  FiberCondition& operator=(const FiberCondition&) = delete;

  // Blocks until `predicate` holds; `held` is released while blocked and held whenever the
  // predicate is evaluated.
  template <typename Lock, typename Predicate>
  void wait(Lock& held, Predicate&& predicate) {
    waitUntil(held, nullptr, predicate);
  }

  // As wait(); false when the deadline came first. On a fiber the deadline is read on its
  // scheduler's clock and is tested before the predicate after each resumption; on a plain
  // thread it is read on the system clock.
  template <typename Lock, typename Predicate>
  bool wait_until(Lock& held, const TimePoint& deadline, Predicate&& predicate) {
    return waitUntil(held, &deadline, predicate);
  }

  // Wakes the fiber that started waiting last, or else one plain thread. The caller's lock
  // is held.
  void notify_one() {
    if (waiting_ == 0) return;
    if (head_ != nullptr) {
      head_->fiber->notify();
    } else if (waitingThreads_ > 0) {
      threadCondition_.notify_one();
    }
  }
  // Wakes every fiber, most recent first, then every plain thread. The caller's lock is held.
  void notify_all();

  // Takes `fiber` off the waiter list it is on, if any. Called when a worker releases its
  // fibers without resuming them.
  static void forgetWaiter(Scheduler::Fiber& fiber);

 private:
  struct Entry {
    Scheduler::Fiber* fiber;
    Entry* prev;
    Entry* next;
  };
  struct Chunk;

  // Locks and unlocks the caller's lock, known only by its address, at teardown.
  struct CallerLock {
    void* mutex = nullptr;
    void (*lock)(void* mutex) = nullptr;
    void (*unlock)(void* mutex) = nullptr;
  };

  template <typename Mutex>
  static CallerLock callerLockOf(Mutex* mutex) {
    return {mutex, [](void* m) { static_cast<Mutex*>(m)->lock(); },
            [](void* m) { static_cast<Mutex*>(m)->unlock(); }};
  }

  template <typename Lock, typename Predicate>
  bool waitUntil(Lock& held, const TimePoint* deadline, Predicate& predicate) {
    if (predicate()) return true;
    ++waiting_;
    bool satisfied = false;
    if (Scheduler::Fiber* fiber = Scheduler::Fiber::current()) {
      Entry* entry = enlist(fiber, callerLockOf(held.mutex()));
      satisfied = fiber->worker->wait(held, deadline, predicate);
      unlink(entry);
    } else {
      ++waitingThreads_;
      if (deadline != nullptr) {
        satisfied = threadCondition_.wait_until(held, *deadline, predicate);
      } else {
        threadCondition_.wait(held, predicate);
        satisfied = true;
      }
      --waitingThreads_;
    }
    --waiting_;
    return satisfied;
  }

  // The most recent waiter goes to the head.
  Entry* enlist(Scheduler::Fiber* fiber, const CallerLock& callerLock) {
    callerLock_ = callerLock;
    if (free_ == nullptr) addChunk();
    Entry* entry = free_;
    free_ = entry->next;
    *entry = {fiber, nullptr, head_};
    if (head_ != nullptr) head_->prev = entry;
    head_ = entry;
    fiber->waitingOn_ = this;
    return entry;
  }

  // The entry goes back to the free list.
  void unlink(Entry* entry) {
    (entry->prev != nullptr ? entry->prev->next : head_) = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    entry->fiber->waitingOn_ = nullptr;
    entry->next = free_;
    free_ = entry;
  }

  void addChunk();

  // Everything below is guarded by the caller's lock.
  Allocator* const allocator_;
  CallerLock callerLock_;  // for unlinking at teardown
  Entry* head_ = nullptr;              // the most recent waiter
  Entry* free_ = nullptr;
  Chunk* chunks_ = nullptr;
  size_t capacity_ = 0;
  std::condition_variable_any threadCondition_;
  int32_t waiting_ = 0;         // fibers and threads
  int32_t waitingThreads_ = 0;  // plain threads only
};

}  // namespace marl
