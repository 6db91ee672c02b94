// The waiter list of a fiber condition: entries from recycled chunks, wake-ups, and the
// unlinking of fibers that are released while they wait.
#include "fiber/fiber_condition.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace marl {

namespace {
// Serialises the two teardown paths, a worker releasing a listed fiber and a condition
// being destroyed, so that neither frees what the other is touching. Ordinary waits and
// wake-ups never take it. Lock order: this, then a caller's lock.
std::mutex teardownMutex;
}  // namespace

struct FiberCondition::Chunk {
  MemoryBlock block;
  Chunk* next;
  size_t count;

  // The entries follow the header; its size keeps them aligned.
  Entry* entries() {
    static_assert(sizeof(Chunk) % alignof(Entry) == 0);
    return reinterpret_cast<Entry*>(this + 1);
  }
};

FiberCondition::FiberCondition(Allocator* allocator) : allocator_(allocator) {}

// Whoever destroys the condition is its last user, so the caller's lock is not needed; a
// worker releasing a listed fiber is held off by the teardown lock.
FiberCondition::~FiberCondition() {
  {
    std::lock_guard<std::mutex> teardown(teardownMutex);
    for (Entry* entry = head_; entry != nullptr; entry = entry->next) entry->fiber->waitingOn_ = nullptr;
  }
  while (chunks_ != nullptr) {
    Chunk* chunk = chunks_;
    chunks_ = chunk->next;
    allocator_->free(chunk->block);
  }
}

void FiberCondition::notify_all() {
  if (waiting_ == 0) return;
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) entry->fiber->notify();
  if (waitingThreads_ > 0) threadCondition_.notify_all();
}

// A chunk holds max(8, capacity) entries, so capacity goes 8, 16, 32...
void FiberCondition::addChunk() {
  const size_t count = std::max<size_t>(8, capacity_);
  const MemoryBlock block = allocator_->allocate(
      {sizeof(Chunk) + count * sizeof(Entry), alignof(Chunk), false, MemoryUse::ListStorage});
  auto* chunk = new (block.address) Chunk{block, chunks_, count};
  chunks_ = chunk;
  Entry* entries = chunk->entries();
  for (size_t i = 0; i < count; ++i) {
    new (&entries[i]) Entry{nullptr, nullptr, free_};
    free_ = &entries[i];
  }
  capacity_ += count;
}

void FiberCondition::forgetWaiter(Scheduler::Fiber& fiber) {
  std::lock_guard<std::mutex> teardown(teardownMutex);
  FiberCondition* condition = fiber.waitingOn_;
  if (condition == nullptr) return;
  const CallerLock& caller = condition->callerLock_;
  caller.lock(caller.mutex);
  for (Entry* entry = condition->head_; entry != nullptr; entry = entry->next) {
    if (entry->fiber == &fiber) {
      condition->unlink(entry);
      break;
    }
  }
  --condition->waiting_;
  caller.unlock(caller.mutex);
}

}  // namespace marl
