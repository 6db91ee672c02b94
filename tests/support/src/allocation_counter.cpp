// The counting replacement of the global operator new and its matching operator delete. The
// standard library's array and nothrow forms call this operator new, so they count as well;
// the over-aligned forms do not.
#include "test_support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// Defined beside the operator: a program that reads the count always links the replacement.
std::size_t vela_test::allocation_count() { return allocations.load(); }

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// GCC pairs the inlined replacement operators with new-expressions and calls free()
// mismatched; these operators are the allocator, so malloc and free do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
