// The default allocator, the tracking allocator, the owning helpers and the allocator-aware
// containers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "fiber/allocator.h"
#include "fiber/containers.h"
#include "fiber/tracked_allocator.h"

namespace marl {
namespace {

TEST(DefaultAllocator, HonoursTheRequestedAlignment) {
  // Alignments 0 and 1 ask for nothing special. They skip the modulo check, which for 0 would
  // divide by zero.
  for (const size_t alignment : {size_t{0}, size_t{1}, size_t{8}, size_t{16}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(alignment);
    const MemoryBlock block = Allocator::Default->allocate({100, alignment, false, MemoryUse::Unspecified});
    ASSERT_NE(block.address, nullptr);
    if (alignment > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.address) % alignment, 0u);
    }
    std::memset(block.address, 0xA5, 100);  // the whole block is ours
    // The block carries its request unchanged, an alignment of 0 included, and it is the block
    // that free takes back.
    EXPECT_EQ(block.request.alignment, alignment);
    Allocator::Default->free(block);
  }
}

TEST(DefaultAllocator, GuardedBlocksArePageAlignedAndWritable) {
  // The request asks for 16-byte alignment, but a guarded block starts on a page boundary, since
  // the page just below it is the guard.
  const MemoryBlock block = Allocator::Default->allocate({10000, 16, true, MemoryUse::FiberStack});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.address) % pageSize(), 0u);
  std::memset(block.address, 1, 10000);
  Allocator::Default->free(block);
}

TEST(DefaultAllocator, GuardedBlockRefusesAnAlignmentAboveThePageSize) {
  try {
    Allocator::Default->allocate({64, pageSize() * 2, true, MemoryUse::FiberStack});
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    // The text is searched for and not compared whole, so what() may hold more around it. The
    // numbers are built at run time because the page size depends on the machine.
    EXPECT_NE(std::string(error.what()).find("a guarded block is page aligned; alignment " +
                                             std::to_string(pageSize() * 2) + " exceeds the page size " +
                                             std::to_string(pageSize())),
              std::string::npos)
        << error.what();
  }
}

TEST(DefaultAllocatorDeathTest, TouchingTheGuardPageBelowAGuardedBlockFaults) {
  const MemoryBlock block = Allocator::Default->allocate({4096, 16, true, MemoryUse::FiberStack});
  // The volatile access keeps the compiler from dropping a write whose result is not read.
  auto* below = static_cast<volatile char*>(block.address) - 1;
  // The write runs in a child process, which dies of it. The parent's block is untouched, so it
  // can still be freed below.
  EXPECT_DEATH(*below = 1, "");
  Allocator::Default->free(block);
}

TEST(DefaultAllocatorDeathTest, TouchingTheGuardPageAboveAGuardedBlockFaults) {
  const MemoryBlock block = Allocator::Default->allocate({4096, 16, true, MemoryUse::FiberStack});
  // With 4 KiB pages the 4096 bytes fill their page exactly, so the next byte is the first of the
  // upper guard page. A smaller block would leave writable slack before it.
  auto* above = static_cast<volatile char*>(block.address) + 4096;
  EXPECT_DEATH(*above = 1, "");
  Allocator::Default->free(block);
}

// Keeps the number of live instances in a counter owned by the test, which must outlive the
// objects because the destructor writes to it.
struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

TEST(TrackedAllocator, CountsLiveBlocksAndBytesPerUse) {
  TrackedAllocator tracked(Allocator::Default);
  int live = 0;
  {
    auto unique = tracked.make_unique<Counted>(&live);
    auto shared = tracked.make_shared<Counted>(&live);
    const MemoryBlock stack = tracked.allocate({1 << 20, 16, true, MemoryUse::FiberStack});
    const auto stats = tracked.stats();
    EXPECT_EQ(stats.of(MemoryUse::Object).count, 2);
    EXPECT_EQ(stats.of(MemoryUse::Object).bytes, static_cast<int64_t>(2 * sizeof(Counted)));
    EXPECT_EQ(stats.of(MemoryUse::FiberStack).count, 1);
    // The bytes are those asked for, 1048576, with nothing added for the guard pages.
    EXPECT_EQ(stats.of(MemoryUse::FiberStack).bytes, 1 << 20);
    EXPECT_EQ(live, 2);
    // A raw block has to be given back by hand, whereas the unique and the shared pointer return
    // theirs when the scope ends.
    tracked.free(stack);
  }
  EXPECT_EQ(live, 0);
  const auto stats = tracked.stats();
  // Going through all uses also catches a block that was freed under another use than it was
  // allocated for: one count would stay above zero and another drop below it.
  for (size_t use = 0; use < kMemoryUseCount; ++use) {
    SCOPED_TRACE(use);
    EXPECT_EQ(stats.byUse[use].count, 0);
    EXPECT_EQ(stats.byUse[use].bytes, 0);
  }
}

TEST(TrackedAllocator, MakeUniqueReturnsTheBlockWhenTheConstructorThrows) {
  struct Throws {
    Throws() { throw std::runtime_error("refused"); }
  };
  TrackedAllocator tracked(Allocator::Default);
  // The block exists before the constructor runs, and no pointer owns it yet when the exception
  // passes, so make_unique itself has to free it.
  EXPECT_THROW(tracked.make_unique<Throws>(), std::runtime_error);
  EXPECT_EQ(tracked.stats().of(MemoryUse::Object).count, 0);
}

TEST(ContainersVector, KeepsItsFirstElementsInlineThenGrowsToTwiceTheNeededCount) {
  TrackedAllocator tracked(Allocator::Default);
  containers::vector<std::string, 4> strings(&tracked);
  for (int i = 0; i < 4; ++i) strings.push_back(std::to_string(i));
  EXPECT_EQ(tracked.stats().of(MemoryUse::VectorStorage).count, 0);
  strings.push_back("4");
  EXPECT_EQ(tracked.stats().of(MemoryUse::VectorStorage).count, 1);
  // The fifth element no longer fits the four inline places. The vector then takes room for twice
  // the needed count, 2 * 5 = 10, in a single block.
  EXPECT_EQ(tracked.stats().of(MemoryUse::VectorStorage).bytes,
            static_cast<int64_t>(10 * sizeof(std::string)));
  containers::vector<std::string, 4> moved(std::move(strings));
  containers::vector<std::string, 4> copied(moved, &tracked);
  // Erases the half-open range of elements 1 and 2, which leaves 0, 3 and 4. The copy made before
  // must still hold five, hence "034" followed by ",0,1,2,3,4".
  moved.erase(moved.begin() + 1, moved.begin() + 3);
  std::string joined;
  for (const auto& text : moved) joined += text;
  for (const auto& text : copied) joined += "," + text;
  EXPECT_EQ(joined, "034,0,1,2,3,4");
}

TEST(ContainersRingQueue, KeepsFirstInFirstOutAcrossWrapAndGrowth) {
  TrackedAllocator tracked(Allocator::Default);
  std::string order;
  {
    containers::ring_queue<std::string> queue(&tracked);
    int next = 0;
    // Six in and four out leave two more behind in each round, so after five rounds ten remain.
    // The front keeps moving on through the buffer while it fills, which brings about both the
    // wrap and the growth.
    for (int round = 0; round < 5; ++round) {
      for (int i = 0; i < 6; ++i) queue.push_back(std::to_string(next++));
      for (int i = 0; i < 4; ++i) order += queue.pop_front() + " ";
    }
    while (!queue.empty()) order += queue.pop_front() + " ";
    // One block is left even though the queue has grown and is now empty: the smaller buffers were
    // returned, and the last one is kept until the queue is destroyed.
    EXPECT_EQ(tracked.stats().of(MemoryUse::ContainerNode).count, 1);
  }
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += std::to_string(i) + " ";
  EXPECT_EQ(order, expected);
  EXPECT_EQ(tracked.stats().of(MemoryUse::ContainerNode).count, 0);
}

}  // namespace
}  // namespace marl
