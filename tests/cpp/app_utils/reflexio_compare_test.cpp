// Defaults, copies and comparisons of members and records, with the equality rule of each
// member type.
#include "app_utils/reflexio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "reflexio_test_records.h"

namespace reflexio_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Two records that differ only in what change() writes into b.
template <class Change>
bool member_differs(const reflexio::member_descriptor_t& descriptor, Change change) {
  all_types_t a;
  all_types_t b;
  change(a, b);
  // The descriptor is used through its base type and takes untyped record addresses, so it must be
  // one of all_types_t's own descriptors; another record's descriptor would apply its offset to
  // the wrong layout.
  return descriptor.differs(&a, &b);
}

TEST(ReflexioEquality, PlainFloatsCompareAsIeeeNumbers) {
  // Returns a callable that writes x into the first record and y into the second, so a case can
  // put the same special value, such as NaN, on both sides.
  const auto set = [](float x, float y) {
    return [x, y](all_types_t& a, all_types_t& b) {
      a.ratio = x;
      b.ratio = y;
    };
  };
  // 1.0000001f rounds to the float right after 1.0f, so one step already counts as a difference:
  // plain floats have no tolerance.
  EXPECT_TRUE(member_differs(all_types_t::__ratio_descr, set(1.0f, 1.0000001f)));
  EXPECT_FALSE(member_differs(all_types_t::__ratio_descr, set(0.0f, -0.0f)));
  EXPECT_TRUE(member_differs(all_types_t::__ratio_descr, set(nan, nan)));
  EXPECT_FALSE(member_differs(all_types_t::__ratio_descr, set(inf, inf)));
}

TEST(ReflexioEquality, UnitValuesAndByteDegreesUseTheUnitTolerance) {
  struct Case {
    float a, b;
    bool differs;
  };
  // The tolerance is relative: a gap of about 0.0001 is ignored at 1000 but counts at 1. Two
  // infinities differ because inf - inf is NaN, which passes no tolerance test. 1e-39 is below the
  // smallest normal float and counts as equal to zero.
  const Case cases[] = {
      {1000.0f, 1000.0001f, false}, {0.0f, -0.0f, false}, {inf, inf, true},  {nan, nan, true},
      {1.0f, 1.0001f, true},        {1e-39f, 0.0f, false}, {48.0f, 48.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    all_types_t a;
    all_types_t b;
    a.voltage = units::voltage::volt_t(c.a);
    b.voltage = units::voltage::volt_t(c.b);
    a.angle = byte_degree_t(c.a);
    b.angle = byte_degree_t(c.b);
    EXPECT_EQ(all_types_t::__voltage_descr.differs(&a, &b), c.differs);
    EXPECT_EQ(all_types_t::__angle_descr.differs(&a, &b), c.differs);
  }
}

TEST(ReflexioEquality, BoolsCompareTheirStoredBytes) {
  all_types_t a;
  all_types_t b;
  const unsigned char two = 2;
  // The default is true, stored as 1. Writing 2 through memcpy avoids a conversion to bool, which
  // would turn it back into 1, so the two records hold different bytes for what both mean as true.
  std::memcpy(&b.enabled, &two, 1);  // a true that a device may leave in memory
  EXPECT_TRUE(all_types_t::__enabled_descr.differs(&a, &b));
  EXPECT_FALSE(all_types_t::__enabled_descr.is_default(&b));
  // A normal assignment stores 1 again, and the bytes match the default once more.
  b.enabled = true;
  EXPECT_FALSE(all_types_t::__enabled_descr.differs(&a, &b));
}

TEST(ReflexioEquality, ArraysCompareEveryByte) {
  all_types_t record;
  // Six bytes are the five letters and the terminating zero, so index 20 lies in the unused tail
  // that a string comparison would skip.
  std::memcpy(record.name.data(), "motor", 6);
  all_types_t other = record;
  other.name[20] = 'x';  // after the terminating zero
  EXPECT_TRUE(all_types_t::__name_descr.differs(&record, &other));
  all_types_t fresh;
  // Index 31 is the last of the 32 characters, and index 14 below is the last of the 15 table
  // bytes, so a comparison that stops early would miss both.
  fresh.name[31] = 1;
  EXPECT_FALSE(all_types_t::__name_descr.is_default(&fresh));
  fresh.table[14] = 9;
  EXPECT_FALSE(all_types_t::__table_descr.is_default(&fresh));
}

TEST(ReflexioEquality, IntegersAndEnumsCompareExactly) {
  all_types_t a;
  all_types_t b;
  b.offset = -3;
  // 200 is not one of the enumerators Zero to Three; the comparison goes by the stored number and
  // needs no name for it.
  b.wide = static_cast<wide_t>(200);
  EXPECT_THAT(reflexio::differing_members(a, b), ElementsAre("offset", "wide"));
}

TEST(ReflexioEquality, NestedRecordsCompareTheirDescribedMembers) {
  all_types_t a;
  all_types_t b;
  b.point.y = 9;
  EXPECT_TRUE(all_types_t::__point_descr.differs(&a, &b));
  EXPECT_FALSE(all_types_t::__point_descr.is_default(&b));
  // The nested member is named, not its inner member.
  EXPECT_THAT(reflexio::differing_members(a, b), ElementsAre("point"));

  // Undescribed storage inside a nested record does not count.
  logger_t c;
  logger_t d;
  // current and level default to NaN, which differs even from itself. Both must hold equal numbers
  // here, or the final check would fail whatever scratch contains.
  c.last.current = units::current::ampere_t(1.0f);
  d.last.current = units::current::ampere_t(1.0f);
  c.last.level = d.last.level = 2.0f;
  d.last.scratch[0] = 5;
  EXPECT_FALSE(logger_t::__last_descr.differs(&c, &d));
}

TEST(ReflexioEquality, RecordEqualityIsNoMemberDiffering) {
  all_types_t a;
  all_types_t b;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  // 48.00001f is a different float from the default 48.0f but lies within the unit tolerance, so
  // record equality inherits the rule of each member rather than comparing bytes.
  b.voltage = units::voltage::volt_t(48.00001f);
  EXPECT_TRUE(a == b);
  b.count = 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  // NaN members make even two new records unequal.
  EXPECT_FALSE(measured_t{} == measured_t{});
  // samples and state are equal in both records, so only the two NaN members are reported.
  EXPECT_THAT(reflexio::differing_members(measured_t{}, measured_t{}), ElementsAre("current", "level"));
}

TEST(ReflexioDefaults, NanDefaultsAreNeverDefault) {
  measured_t record;
  EXPECT_FALSE(reflexio::has_all_default_values(record));
  EXPECT_THAT(reflexio::non_default_values(record), ElementsAre("current", "level"));
  reflexio::mask_t<measured_t> mask;
  // A set bit leaves a member out. Bits 0 and 1 are current and level, since scratch, declared
  // between them, takes no index; samples and state remain and hold their defaults.
  mask.set(0).set(1);
  EXPECT_TRUE(reflexio::has_all_default_values(record, mask));
  EXPECT_THAT(reflexio::non_default_values(record, mask), IsEmpty());
}

TEST(ReflexioDefaults, EveryBitSetLeavesNothingToCheck) {
  all_types_t record;
  // The default is 7, so the unmasked check fails and the fully masked one passes only because no
  // member is looked at.
  record.small = 99;
  EXPECT_FALSE(reflexio::has_all_default_values(record));
  reflexio::mask_t<all_types_t> all;
  all.set();
  EXPECT_TRUE(reflexio::has_all_default_values(record, all));
  EXPECT_THAT(reflexio::non_default_values(record, all), IsEmpty());
}

TEST(ReflexioDefaults, SetToDefaultRestoresEveryMember) {
  all_types_t record;
  record.ratio = 3.0f;
  record.enabled = false;
  record.small = 1;
  record.offset = 5;
  record.count = 6;
  record.total = 7;
  record.voltage = units::voltage::volt_t(1.0f);
  record.angle = byte_degree_t(3.0f);
  record.wide = Wide_wrapper_t::Zero;
  record.narrow = Narrow_wrapper_t::Low;
  record.name[3] = 'a';
  record.table[2] = 2;
  record.point.x = 8;
  // One change was made to each of the 13 members. The count proves that none of them still held
  // its default, so the loop below really has something to restore in every case.
  EXPECT_EQ(reflexio::non_default_values(record).size(), 13u);
  for (const reflexio::member_descriptor_t* descriptor : all_types_t::s_member_var_register) {
    SCOPED_TRACE(descriptor->name);
    descriptor->set_to_default(&record);
    EXPECT_TRUE(descriptor->is_default(&record));
  }
  EXPECT_TRUE(record == all_types_t{});
  // Except for members whose default is NaN.
  measured_t measured;
  // The reset writes NaN back into current and level, and NaN never compares equal to the default,
  // so a caller can't use non_default_values to confirm the reset of such members.
  reflexio::set_to_default_values(measured);
  EXPECT_THAT(reflexio::non_default_values(measured), ElementsAre("current", "level"));
}

TEST(ReflexioCopies, MaskedCopyLeavesExcludedMembersAlone) {
  all_types_t source;
  source.small = 1;
  source.count = 2;
  source.point.x = 3;
  all_types_t destination;
  // The mask has clear bits for small and point only, so count keeps the destination's default of
  // 300 although the source holds 2.
  const auto mask = all_types_t::make_vars_mask(&all_types_t::small, &all_types_t::point);
  reflexio::copy_values(destination, source, mask);
  EXPECT_EQ(destination.small, 1);
  EXPECT_EQ(destination.count, 300);
  EXPECT_EQ(destination.point.x, 3);
}

// Copy and reset act on the whole nested object, including scratch, while comparison looks at
// described members only. Two nested records can therefore compare equal and still change when one
// is copied over the other.
TEST(ReflexioCopies, NestedRecordsAreCopiedAndResetWhole) {
  logger_t source;
  source.last.scratch = {1, 2, 3};
  logger_t destination;
  logger_t::__last_descr.copy_value(&destination, &source);
  EXPECT_EQ(destination.last.scratch, (std::array<std::int32_t, 3>{1, 2, 3}));
  logger_t::__last_descr.set_to_default(&destination);
  EXPECT_EQ(destination.last.scratch, (std::array<std::int32_t, 3>{2048, 2048, 2048}));
}

TEST(ReflexioCopies, CopiedNanStillDiffers) {
  measured_t source;
  measured_t destination;
  // The copy does carry the NaN over, as the next check shows; differs still reports true, so it
  // can't serve as proof that a copy failed.
  measured_t::__level_descr.copy_value(&destination, &source);
  EXPECT_TRUE(std::isnan(destination.level));
  EXPECT_TRUE(measured_t::__level_descr.differs(&destination, &source));
}

}  // namespace
}  // namespace reflexio_test
