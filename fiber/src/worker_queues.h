// The worker's intrusive fiber queues: the ready queue and parked list (doubly linked through
// the fibers) and the timed waiters (a binary heap whose slots the fibers remember). Neither
// allocates per wait. Private to the fiber library; included by worker.cpp only.
#pragma once

#include "fiber/scheduler.h"

namespace marl {

using Fiber = Scheduler::Fiber;
using Worker = Scheduler::Worker;

inline void Worker::FiberList::push_back(Fiber* fiber) {
  fiber->prev_ = tail_;
  fiber->next_ = nullptr;
  (tail_ != nullptr ? tail_->next_ : head_) = fiber;
  tail_ = fiber;
}

inline void Worker::FiberList::push_front(Fiber* fiber) {
  fiber->prev_ = nullptr;
  fiber->next_ = head_;
  (head_ != nullptr ? head_->prev_ : tail_) = fiber;
  head_ = fiber;
}

inline Fiber* Worker::FiberList::pop_front() {
  Fiber* fiber = head_;
  remove(fiber);
  return fiber;
}

inline void Worker::FiberList::remove(Fiber* fiber) {
  (fiber->prev_ != nullptr ? fiber->prev_->next_ : head_) = fiber->next_;
  (fiber->next_ != nullptr ? fiber->next_->prev_ : tail_) = fiber->prev_;
  fiber->prev_ = fiber->next_ = nullptr;
}

// Earlier wake time first; equal wake times in ascending fiber id.
inline bool Worker::TimedWaiters::before(const Fiber* a, const Fiber* b) {
  if (a->wakeTime_ != b->wakeTime_) return a->wakeTime_ < b->wakeTime_;
  return a->id < b->id;
}

inline void Worker::TimedWaiters::place(Fiber* fiber, uint32_t index) {
  heap_[index] = fiber;
  fiber->timedIndex_ = index;
}

inline void Worker::TimedWaiters::siftUp(uint32_t index) {
  Fiber* fiber = heap_[index];
  while (index > 0) {
    const uint32_t parent = (index - 1) / 2;
    if (!before(fiber, heap_[parent])) break;
    place(heap_[parent], index);
    index = parent;
  }
  place(fiber, index);
}

inline void Worker::TimedWaiters::siftDown(uint32_t index) {
  Fiber* fiber = heap_[index];
  const auto count = static_cast<uint32_t>(heap_.size());
  for (;;) {
    uint32_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], fiber)) break;
    place(heap_[child], index);
    index = child;
  }
  place(fiber, index);
}

inline void Worker::TimedWaiters::add(Fiber* fiber, TimePoint wakeTime) {
  fiber->wakeTime_ = wakeTime;
  heap_.push_back(fiber);
  siftUp(static_cast<uint32_t>(heap_.size() - 1));
}

inline void Worker::TimedWaiters::remove(Fiber* fiber) {
  const uint32_t index = fiber->timedIndex_;
  Fiber* last = heap_.back();
  heap_.pop_back();
  if (last == fiber) return;
  place(last, index);
  siftDown(index);
  siftUp(last->timedIndex_);
}

inline Fiber* Worker::TimedWaiters::pop_front() {
  Fiber* fiber = heap_[0];
  remove(fiber);
  return fiber;
}

}  // namespace marl
