// Record views and fat views, the mask block that precedes partial records in packets, and the
// byte form of a view.
#include "app_utils/reflexio_view.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

#include "reflexio_test_records.h"
#include "test_support/bytes.h"
#include "test_support/thrown_message.h"

namespace reflexio_test {
namespace {

using vela_test::bytes;
using vela_test::thrown_message;
using Bytes = std::vector<std::byte>;

// The mask block depends only on the member count; the configuration record has 129 members.
struct record_of_129 {
  // The 129 members need 17 mask bytes, since 16 bytes cover 128 bits and one bit is left over;
  // the size limits below follow from this.
  static constexpr std::size_t member_count = 129;
};
using view_129 = reflexio::reflexio_view<record_of_129>;

std::bitset<129> bits(std::initializer_list<std::size_t> set) {
  std::bitset<129> mask;
  for (const std::size_t bit : set) {
    mask.set(bit);
  }
  return mask;
}

TEST(ReflexioParseMask, CountZeroClearsTheMask) {
  // Bits are set beforehand, one of them the last, so that clearing is visible.
  std::bitset<129> mask = bits({5, 128});
  // The first byte is the count of mask bytes. With 0 nothing more is consumed, so 0x77 is left
  // for the caller and the result is 1.
  EXPECT_EQ(view_129::parse_mask(bytes({0x00, 0x77}), mask), 1u);
  EXPECT_TRUE(mask.none());
}

TEST(ReflexioParseMask, BitsLeastSignificantFirst) {
  std::bitset<129> mask = bits({100});
  // Three mask bytes follow the count: 0x01 sets bit 0, and 0x80 in the third sets bit 2 * 8 + 7 =
  // 23. The result is 1 + 3, so 0x55 is not read. Bit 100, beyond the bytes given, must be cleared
  // too.
  EXPECT_EQ(view_129::parse_mask(bytes({0x03, 0x01, 0x00, 0x80, 0x55}), mask), 4u);
  EXPECT_EQ(mask, bits({0, 23}));

  // 17 bytes: bits beyond the 129th of the last byte are ignored.
  Bytes block = bytes({17});
  block.resize(18, std::byte{0});
  block[1] = std::byte{0x02};
  // The 17th mask byte starts at bit 128, so just its lowest bit has a member.
  block[17] = std::byte{0xFF};
  EXPECT_EQ(view_129::parse_mask(block, mask), 18u);
  EXPECT_EQ(mask, bits({1, 128}));
}

TEST(ReflexioParseMask, MalformedBlocksRaiseAndLeaveTheMaskAlone) {
  struct Case {
    Bytes block;
    std::string message;
  };
  Bytes sixteen_left = bytes({17});
  sixteen_left.resize(17, std::byte{0xFF});
  Bytes too_long = bytes({18});
  // There are more than 18 bytes after the count, so the buffer check passes and the limit of 17
  // is what raises.
  too_long.resize(19 + 70, std::byte{0xFF});
  const Case cases[] = {
      {sixteen_left, "mask size doesn't fit in buffer: 17 > 16"},
      {bytes({200, 1, 2}), "mask size doesn't fit in buffer: 200 > 2"},
      {too_long, "mask size too large: 18 > 17"},
      {{}, "mask size missing: empty buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A known bit shows that a failing parse writes nothing, not even a cleared mask.
    std::bitset<129> mask = bits({7});
    EXPECT_EQ(thrown_message([&] { view_129::parse_mask(c.block, mask); }), c.message);
    EXPECT_EQ(mask, bits({7}));
  }
}

TEST(ReflexioFatView, OwnsItsRecordThroughCopies) {
  reflexio::reflexio_fat_view<all_types_t> view;
  // The view points into itself, so a copied pointer would still aim at the source's record; copy,
  // assignment and move must each aim it at their own.
  EXPECT_EQ(view.object, &view.record);
  EXPECT_EQ(view.size(), 13u);

  // A set bit leaves a member out, so two bits reduce the size from 13 to 11.
  view.mask.set(2).set(4);
  view.record.small = 9;
  reflexio::reflexio_fat_view<all_types_t> copy = view;
  EXPECT_EQ(copy.object, &copy.record);
  EXPECT_EQ(copy.size(), 11u);
  EXPECT_EQ(copy.record.small, 9);
  copy.record.small = 1;
  EXPECT_EQ(view.record.small, 9);

  reflexio::reflexio_fat_view<all_types_t> assigned;
  assigned = copy;
  EXPECT_EQ(assigned.object, &assigned.record);
  EXPECT_EQ(assigned.mask, copy.mask);
  EXPECT_EQ(assigned.record.small, 1);

  const reflexio::reflexio_fat_view<all_types_t> moved = std::move(assigned);
  EXPECT_EQ(moved.object, &moved.record);
  EXPECT_EQ(moved.record.small, 1);

  // make_vars_mask names the members to carry, so the bits of the others are set and the size is
  // 1.
  const reflexio::reflexio_fat_view<const all_types_t> constant(all_types_t::make_vars_mask(&all_types_t::count));
  EXPECT_EQ(constant.size(), 1u);
  EXPECT_EQ(constant.object->count, 300);
}

TEST(ReflexioViewBytes, MaskBlockThenCarriedMembers) {
  assembly_t record;
  record.hw.x = 4;
  record.z = 9;
  const reflexio::reflexio_view<const assembly_t> whole{{}, &record};
  Bytes out(reflexio::serial_size(whole));
  EXPECT_EQ(reflexio::to_bytes(whole, out), 4u);
  // The 0x00 is the empty mask, which means all members are carried; 4 and 2 belong to hw, and 9
  // is z.
  EXPECT_EQ(out, bytes({0x00, 0x04, 0x02, 0x09}));

  const reflexio::reflexio_view<const assembly_t> partial{assembly_t::make_vars_mask(&assembly_t::z), &record};
  out.assign(reflexio::serial_size(partial), std::byte{0});
  EXPECT_EQ(reflexio::to_bytes(partial, out), 3u);
  // One mask byte follows the count, with bit 0 set to leave out hw; then comes z alone.
  EXPECT_EQ(out, bytes({0x01, 0x01, 0x09}));

  assembly_t read;
  // The target's mask starts empty and is filled from the bytes, so the reader learns which
  // members arrived.
  reflexio::reflexio_view<assembly_t> target{{}, &read};
  EXPECT_EQ(reflexio::from_bytes(out, target), 3u);
  EXPECT_EQ(target.mask, partial.mask);
  EXPECT_EQ(read.z, 9);
  EXPECT_EQ(read.hw.x, 1);  // not carried

  Bytes short_out(2);
  EXPECT_EQ(thrown_message([&] { reflexio::to_bytes(partial, short_out); }),
            "output buffer is not big enough to accommodate object 2 < 3");
}

}  // namespace
}  // namespace reflexio_test
