// Proof that the byte form of records and views allocates nothing outside its error paths:
// this test program links the counting operator new (vela_allocation_counter).
#include <gtest/gtest.h>

#include <vector>

#include "app_utils/reflexio_view.h"
#include "reflexio_test_records.h"
#include "test_support/allocation_counter.h"

namespace reflexio_test {
namespace {

TEST(ReflexioAllocation, ByteFormAllocatesNothing) {
  all_types_t record;
  all_types_t read;
  const auto mask = all_types_t::make_vars_mask(&all_types_t::voltage, &all_types_t::point, &all_types_t::table);
  reflexio::reflexio_fat_view<all_types_t> view(mask);
  std::vector<std::byte> buffer(256);

  const std::size_t before = vela_test::allocation_count();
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
  EXPECT_EQ(vela_test::allocation_count() - before, 0u);
  EXPECT_EQ(read.count, 99);
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace reflexio_test
