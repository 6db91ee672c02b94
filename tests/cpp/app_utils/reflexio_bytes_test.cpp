// The byte form of described records: layout and encodings, member masks, and the reader's and
// writer's errors with what they leave in the record.
#include "app_utils/reflexio.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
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

// Takes front by value, so a shared constant such as default_form can be extended without being
// changed.
Bytes append(Bytes front, const Bytes& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// A new all_types_t, member by member.
const Bytes default_form = append(
    append(bytes({
               0x00, 0x00, 0x00, 0x3F,  // ratio 0.5f
               0x01,                    // enabled
               0x07,                    // small
               0xFE, 0xFF,              // offset -2
               0x2C, 0x01,              // count 300
               0x70, 0x11, 0x01, 0x00,  // total 70000
               0x00, 0x00, 0x40, 0x42,  // voltage 48 V
               0x3E,                    // angle 90 deg as 62
               0x02,                    // wide Two
               0x01,                    // narrow High
           }),
           Bytes(32 + 15, std::byte{0})),  // name, table
    bytes({0x01, 0x02}));                 // point x, y

// Sizes the buffer with serial_size, so the check inside also ties to_bytes' return value to that
// size on each call. The default mask has no bit set and leaves nothing out.
Bytes write(const all_types_t& record, const reflexio::mask_t<all_types_t>& mask = {}) {
  Bytes out(reflexio::serial_size<all_types_t>(mask));
  EXPECT_EQ(reflexio::to_bytes(record, out, mask), out.size());
  return out;
}

// Offsets used by the later tests follow from this layout: ratio 0, enabled 4, count 8, total 10,
// voltage 14, angle 18, wide 19, narrow 20, name 21, table 53, point 68. The size is 21 + 32 + 15
// + 2 = 70.
TEST(ReflexioBytes, FullFormOfEveryMemberType) {
  EXPECT_EQ(write(all_types_t{}), default_form);
  EXPECT_EQ(reflexio::serial_size<all_types_t>(), 70u);

  all_types_t record;
  record.ratio = 3.0f;
  record.angle = byte_degree_t(180.0f);  // a whole step, so that it reads back equal
  record.name[0] = 'M';
  record.table[14] = 0xAB;
  record.point.y = 9;
  const Bytes form = write(record);
  all_types_t read;
  // Differs from both the default 0.5 and the written 3.0, so equality can only come from the
  // read.
  read.ratio = 0.0f;
  EXPECT_EQ(reflexio::from_bytes(form, read), 70u);
  EXPECT_TRUE(read == record);
  EXPECT_EQ(read.name[0], 'M');
  EXPECT_EQ(read.table[14], 0xAB);
  EXPECT_EQ(read.point.y, 9);
}

TEST(ReflexioBytes, MaskLeavesMembersOutOfSizeWritingAndReading) {
  // A set bit leaves a member out. make_vars_mask gives the mask that keeps just the named
  // members, so its complement drops voltage and name and keeps the rest.
  const auto mask = ~all_types_t::make_vars_mask(&all_types_t::voltage, &all_types_t::name);
  EXPECT_EQ(reflexio::serial_size<all_types_t>(mask), 70u - 4 - 32);
  const Bytes form = write(all_types_t{}, mask);
  // The kept bytes close up without gaps: 14 before voltage, 3 between voltage and name, 17 after
  // name, together 34 = 70 - 4 - 32.
  Bytes expected(default_form.begin(), default_form.begin() + 14);
  expected.insert(expected.end(), default_form.begin() + 18, default_form.begin() + 21);  // angle, wide, narrow
  expected.insert(expected.end(), default_form.begin() + 53, default_form.end());         // table, point
  EXPECT_EQ(form, expected);

  all_types_t read;
  // Both values differ from the defaults (48 V and 300), so an untouched member can be told from
  // one that was read. The reader needs the same mask as the writer, because the bytes don't say
  // which members are present.
  read.voltage = units::voltage::volt_t(1.0f);
  read.count = 0;
  EXPECT_EQ(reflexio::from_bytes(form, read, mask), form.size());
  EXPECT_EQ(read.voltage.value(), 1.0f);  // left out: untouched
  EXPECT_EQ(read.count, 300);
}

// With no member to handle, empty spans are enough on both sides and neither call reports missing
// data.
TEST(ReflexioBytes, EveryMemberLeftOutReadsAndWritesNothing) {
  reflexio::mask_t<all_types_t> all;
  all.set();
  all_types_t record;
  EXPECT_EQ(reflexio::serial_size<all_types_t>(all), 0u);
  EXPECT_EQ(reflexio::to_bytes(record, std::span<std::byte>{}, all), 0u);
  EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>{}, record, all), 0u);
}

TEST(ReflexioBytes, BoolReadsAnyNonZeroByteAsTrueAndWritesOne) {
  for (const int stored : {2, 255, 1}) {
    SCOPED_TRACE(stored);
    Bytes form = default_form;
    form[4] = static_cast<std::byte>(stored);
    all_types_t record;
    // A new record has enabled set to true, which would hide a read that did nothing.
    record.enabled = false;
    reflexio::from_bytes(form, record);
    EXPECT_TRUE(record.enabled);
    EXPECT_EQ(write(record)[4], std::byte{1});
  }
  // A bool whose stored byte is not 1 still writes 1.
  all_types_t record;
  const unsigned char two = 2;
  // Assigning 2 to a bool would convert it to true first, so the byte is copied straight into its
  // storage.
  std::memcpy(&record.enabled, &two, 1);
  EXPECT_EQ(write(record)[4], std::byte{1});
}

TEST(ReflexioBytes, EnumsTakeOneByteWhateverTheirWidth) {
  all_types_t record;
  record.wide = Wide_wrapper_t::Three;
  EXPECT_EQ(write(record)[19], std::byte{3});
  // Only the low byte is written: 0x1234 goes out as 0x34 and the upper part is lost.
  record.wide = static_cast<wide_t>(0x1234);
  EXPECT_EQ(write(record)[19], std::byte{0x34});

  Bytes form = default_form;
  // The record still holds 0x1234 in wide, so the 200 expected below also shows that the read
  // replaces the whole value, not just its low byte. The byte widens without a sign there, while
  // 0xFF in the one-byte narrow is -1.
  form[19] = std::byte{200};
  form[20] = std::byte{0xFF};
  reflexio::from_bytes(form, record);
  EXPECT_EQ(static_cast<std::int32_t>(record.wide), 200);  // no enumerator: kept as read
  EXPECT_EQ(static_cast<std::int8_t>(record.narrow), -1);
}

TEST(ReflexioBytes, ByteDegreeTravelsAsOneStep) {
  all_types_t record;
  // One step is 180 / 125 = 1.44 degrees. The quotient drops its fraction and keeps its low eight
  // bits: -10 / 1.44 gives -6, stored as 250 and read back as 360; 400 / 1.44 gives 277, stored as
  // 21 and read back as 30.24.
  for (const auto& [degrees, byte, read_back] : {std::tuple{180.0f, 125, 180.0f}, std::tuple{-10.0f, 250, 360.0f},
                                                  std::tuple{400.0f, 21, 30.24f}}) {
    SCOPED_TRACE(degrees);
    record.angle = byte_degree_t(degrees);
    const Bytes form = write(record);
    EXPECT_EQ(form[18], static_cast<std::byte>(byte));
    all_types_t read;
    reflexio::from_bytes(form, read);
    EXPECT_FLOAT_EQ(read.angle.value(), read_back);
  }
}

TEST(ReflexioBytes, ExtraInputIsNotExamined) {
  // The input has 76 bytes, but the result counts the 70 consumed, so a caller can tell where the
  // record ended.
  const Bytes longer = append(default_form, Bytes(6, std::byte{0xEE}));
  all_types_t record;
  EXPECT_EQ(reflexio::from_bytes(longer, record), 70u);
}

TEST(ReflexioBytesErrors, ReaderNamesTheMemberAndTheRecord) {
  struct Case {
    std::size_t length;
    std::string message;
  };
  // Input that ends exactly where a member starts gives "no data left"; input that ends inside a
  // member gives "not enough data". The required count runs from the start of the record: total
  // starts at 10 and takes 4 bytes, hence 14.
  const Case cases[] = {
      {0, "ratio: no data left for deserialization of reflexio_test::all_types_t"},
      {3, "ratio: not enough data for deserialization of reflexio_test::all_types_t required 4 bytes, found 3"},
      {10, "total: no data left for deserialization of reflexio_test::all_types_t"},
      {12, "total: not enough data for deserialization of reflexio_test::all_types_t required 14 bytes, found 12"},
      {67, "table: not enough data for deserialization of reflexio_test::all_types_t required 68 bytes, found 67"},
      {68, "point: no data left for deserialization of reflexio_test::all_types_t"},
      // Inside a nested record the nested member and type are named.
      {69, "y: no data left for deserialization of reflexio_test::point_t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    all_types_t record;
    EXPECT_EQ(thrown_message([&] { reflexio::from_bytes(std::span(default_form).first(c.length), record); }),
              c.message);
  }
}

// Length 10 stops on the boundary before total and counts as partial; length 12 cuts total in half
// and counts as corrupted.
TEST(ReflexioBytesErrors, ErrorClassesTellPartialFromCorrupted) {
  all_types_t record;
  EXPECT_THROW(reflexio::from_bytes(std::span(default_form).first(10), record),
               reflexio::PartialDeserializationException);
  EXPECT_THROW(reflexio::from_bytes(std::span(default_form).first(12), record),
               reflexio::CorruptedDeserializationException);
  // The corrupted error is also caught through DeserializationException, so a caller can handle it
  // without naming the exact class.
  try {
    reflexio::from_bytes(std::span(default_form).first(12), record);
    ADD_FAILURE() << "nothing thrown";
  } catch (const reflexio::DeserializationException& error) {
    EXPECT_NE(std::string(error.what()).find(" from_bytes():\n"), std::string::npos);
  }
}

// Members are stored one by one as they are read and nothing is rolled back, so after an exception
// the record mixes new and old values.
TEST(ReflexioBytesErrors, MembersBeforeTheFailureHoldTheirNewValues) {
  Bytes form = write([] {
    all_types_t changed;
    changed.ratio = 2.0f;
    changed.count = 5;
    changed.total = 6;
    return changed;
  }());
  all_types_t record;
  record.ratio = 0.0f;
  // Neither the default 70000 nor the 6 in the input, so a partial or full write to total would
  // show.
  record.total = 1;
  EXPECT_THROW(reflexio::from_bytes(std::span(form).first(12), record), reflexio::CorruptedDeserializationException);
  EXPECT_EQ(record.ratio, 2.0f);
  EXPECT_EQ(record.count, 5);
  EXPECT_EQ(record.total, 1u);  // none of its bytes was read
}

TEST(ReflexioBytesErrors, LeftOutMembersCountInTheMessagesAsAbsent) {
  reflexio::mask_t<all_types_t> mask;
  // Bits follow the member order, so bit 0 is ratio and the first member to miss its data becomes
  // enabled.
  mask.set(0);
  all_types_t record;
  EXPECT_EQ(thrown_message([&] { reflexio::from_bytes(std::span<const std::byte>{}, record, mask); }),
            "enabled: no data left for deserialization of reflexio_test::all_types_t");
}

// The whole size is checked before the first member is written; the 0x55 fill would reveal even
// one byte stored early.
TEST(ReflexioBytesErrors, WriterRefusesAShortOutputWithoutWriting) {
  Bytes out(69, std::byte{0x55});
  EXPECT_EQ(thrown_message([&] { reflexio::to_bytes(all_types_t{}, out); }),
            "output buffer is not big enough to accommodate object 69 < 70");
  EXPECT_EQ(out, Bytes(69, std::byte{0x55}));
}

TEST(ReflexioBytesErrors, MemberOperationsCheckTheirOwnRoom) {
  all_types_t record;
  const Bytes two = bytes({1, 2});
  // Called on its own, a member's descriptor counts from the start of the span it is given, so
  // total requires 4 bytes here, not the 14 reported when a whole record is read.
  EXPECT_EQ(thrown_message([&] { all_types_t::__total_descr.from_bytes(two, &record); }),
            "total: not enough data for deserialization of reflexio_test::all_types_t required 4 bytes, found 2");
  EXPECT_EQ(thrown_message([&] { all_types_t::__total_descr.from_bytes({}, &record); }),
            "total: no data left for deserialization of reflexio_test::all_types_t");
  Bytes three(3);
  EXPECT_EQ(thrown_message([&] { all_types_t::__total_descr.to_bytes(three, &record); }),
            "output buffer is not big enough to accommodate object 3 < 4");
  EXPECT_EQ(thrown_message([&] { all_types_t::__point_descr.to_bytes(std::span(three).first(1), &record); }),
            "output buffer is not big enough to accommodate object 1 < 2");
  Bytes four(4);
  EXPECT_EQ(all_types_t::__total_descr.to_bytes(four, &record), 4u);
  EXPECT_EQ(four, bytes({0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(all_types_t::__point_descr.serial_size(), 2u);
}

}  // namespace
}  // namespace reflexio_test
