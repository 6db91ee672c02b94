// Proof that the byte form of records and views allocates nothing outside its error paths:
// this test program counts every call of the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "app_utils/reflexio_view.h"
#include "reflexio_test_records.h"

namespace {
std::atomic<std::size_t> allocation_count{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocation_count;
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

namespace reflexio_test {
namespace {

TEST(ReflexioAllocation, ByteFormAllocatesNothing) {
  all_types_t record;
  all_types_t read;
  const auto mask = all_types_t::make_vars_mask(&all_types_t::voltage, &all_types_t::point, &all_types_t::table);
  reflexio::reflexio_fat_view<all_types_t> view(mask);
  std::vector<std::byte> buffer(256);

  const std::size_t before = allocation_count.load();
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    record.count = static_cast<std::uint16_t>(i);
    total += reflexio::serial_size<all_types_t>();
    total += reflexio::to_bytes(record, buffer);
    total += reflexio::from_bytes(buffer, read);
    total += reflexio::serial_size<all_types_t>(mask);
    total += reflexio::to_bytes(record, buffer, mask);
    total += reflexio::from_bytes(buffer, read, mask);
    total += reflexio::to_bytes(reflexio::reflexio_view<const all_types_t>{mask, &record}, buffer);
    total += reflexio::from_bytes(buffer, view);
  }
  EXPECT_EQ(allocation_count.load() - before, 0u);
  EXPECT_EQ(read.count, 99);
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace reflexio_test
