// An allocator that counts the live blocks and bytes of another allocator per use kind.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "fiber/allocator.h"

namespace marl {

class TrackedAllocator : public Allocator {
 public:
  struct UsageStats {
    int64_t count = 0;  // live blocks
    int64_t bytes = 0;  // their requested sizes
  };

  struct Stats {
    std::array<UsageStats, kMemoryUseCount> byUse{};
    const UsageStats& of(MemoryUse use) const { return byUse[static_cast<size_t>(use)]; }
  };

  explicit TrackedAllocator(Allocator* allocator) : allocator_(allocator) {}

  MemoryBlock allocate(const MemoryRequest& request) override;
  void free(const MemoryBlock& block) override;

  Stats stats();

 private:
  Allocator* const allocator_;
  std::mutex mutex_;
  Stats stats_;
};

}  // namespace marl
