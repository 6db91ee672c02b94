// A condition variable for fibers and plain threads alike: a fiber that waits blocks only
// itself (through its worker), a plain thread blocks on an ordinary condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fiber/allocator.h"
#include "fiber/scheduler.h"

namespace marl {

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
  template <typename Predicate>
  void wait(lock& held, Predicate&& predicate) {
    waitUntil(held, nullptr, predicate);
  }

  // As wait(); false when the deadline came first. On a fiber the deadline is read on its
  // scheduler's clock and is tested before the predicate after each resumption; on a plain
  // thread it is read on the system clock.
  template <typename Predicate>
  bool wait_until(lock& held, const TimePoint& deadline, Predicate&& predicate) {
    return waitUntil(held, &deadline, predicate);
  }

  // Wakes the fiber that started waiting last, or else one plain thread.
  void notify_one();
  // Wakes every fiber, most recent first, then every plain thread.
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

  template <typename Predicate>
  bool waitUntil(lock& held, const TimePoint* deadline, Predicate& predicate) {
    if (predicate()) return true;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    bool satisfied = false;
    if (Scheduler::Fiber* fiber = Scheduler::Fiber::current()) {
      Entry* entry = enlist(fiber);
      satisfied = fiber->worker->wait(held, deadline, predicate);
      delist(entry);
    } else {
      waitingThreads_.fetch_add(1, std::memory_order_relaxed);
      if (deadline != nullptr) {
        satisfied = threadCondition_.wait_until(held, *deadline, predicate);
      } else {
        threadCondition_.wait(held, predicate);
        satisfied = true;
      }
      waitingThreads_.fetch_sub(1, std::memory_order_relaxed);
    }
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return satisfied;
  }

  Entry* enlist(Scheduler::Fiber* fiber);
  void delist(Entry* entry);
  void unlink(Entry* entry);
  Entry* takeFreeEntry();

  Allocator* const allocator_;
  std::mutex listMutex_;
  Entry* head_ = nullptr;  // the most recent waiter
  Entry* free_ = nullptr;
  Chunk* chunks_ = nullptr;
  size_t capacity_ = 0;
  std::condition_variable threadCondition_;
  std::atomic<int32_t> waiting_{0};         // fibers and threads
  std::atomic<int32_t> waitingThreads_{0};  // plain threads only
};

}  // namespace marl
