// Counting of live blocks per use kind around a wrapped allocator.
#include "fiber/tracked_allocator.h"

namespace marl {

MemoryBlock TrackedAllocator::allocate(const MemoryRequest& request) {
  {
    // The lock covers the counters alone, so a slow call into the wrapped allocator does not hold
    // up other threads.
    std::lock_guard<std::mutex> held(mutex_);
    UsageStats& usage = stats_.byUse[static_cast<size_t>(request.use)];
    usage.count += 1;
    usage.bytes += static_cast<int64_t>(request.size);
  }
  return allocator_->allocate(request);
}

void TrackedAllocator::free(const MemoryBlock& block) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    // Use and size come from the block's own request, so it must still match the one passed to
    // allocate() for the totals to balance.
    UsageStats& usage = stats_.byUse[static_cast<size_t>(block.request.use)];
    usage.count -= 1;
    usage.bytes -= static_cast<int64_t>(block.request.size);
  }
  allocator_->free(block);
}

TrackedAllocator::Stats TrackedAllocator::stats() {
  std::lock_guard<std::mutex> held(mutex_);
  return stats_;
}

}  // namespace marl
