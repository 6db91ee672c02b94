// Described records: what one member declaration yields (member, default, constant descriptor,
// table entry), type texts and codes, value lists, bounds, member indices and masks, and the
// typed access that later layers build on.
#include "app_utils/reflexio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "reflexio_test_records.h"
#include "test_support/thrown_message.h"

namespace reflexio_test {
namespace {

using testing::ElementsAre;
using vela_test::thrown_message;

// Descriptors and tables are constant data: these need no code to run at start-up.
constinit const reflexio::member_descriptor_t* const first_descriptor = all_types_t::s_member_var_register[0];
// Comparing the addresses in a static_assert requires both the table and the descriptor to be
// usable in constant expressions. Index 6 is voltage, counting from ratio at 0.
static_assert(all_types_t::s_member_var_register[6] == &all_types_t::__voltage_descr);
static_assert(all_types_t::__count_descr.get_offset() == offsetof(all_types_t, count));
// The serial form is shorter than the 80 bytes the record takes in memory, so the two sizes are
// not interchangeable when sizing a buffer.
static_assert(reflexio::serial_size_v<all_types_t> == 70);
// Standard layout is what makes offsetof well defined for these records, and trivial copyability
// is what allows them to be copied as raw bytes. A member type that breaks either one fails here
// at compile time.
static_assert(sizeof(all_types_t) == 80 && std::is_standard_layout_v<all_types_t> &&
              std::is_trivially_copyable_v<all_types_t>);
// An empty base adds no storage to a standard-layout record, so the first member stays at offset
// 0.
static_assert(std::is_empty_v<reflexio::ReflexioStructBase<all_types_t, 13>>);

TEST(ReflexioDeclaration, MembersStartAtTheirDefaults) {
  const all_types_t record;
  EXPECT_EQ(record.ratio, 0.5f);
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.small, 7);
  EXPECT_EQ(record.offset, -2);
  EXPECT_EQ(record.count, 300);
  EXPECT_EQ(record.total, 70000u);
  EXPECT_EQ(record.voltage.value(), 48.0f);
  EXPECT_EQ(record.angle.value(), 90.0f);
  EXPECT_EQ(record.wide, Wide_wrapper_t::Two);
  EXPECT_EQ(record.narrow, Narrow_wrapper_t::High);
  EXPECT_EQ(record.name, (std::array<char, 32>{}));
  EXPECT_EQ(record.point.x, 1);
  EXPECT_EQ(record.point.y, 2);
  // The default is held in the descriptor as well as in the member's initialiser, and the two must
  // agree; otherwise a new record would not count as default.
  EXPECT_EQ(all_types_t::__point_descr.default_value.y, 2);
  EXPECT_EQ(all_types_t::__voltage_descr.default_value.value(), 48.0f);
  // Undescribed storage keeps its own initialiser.
  EXPECT_EQ(measured_t{}.scratch, (std::array<std::int32_t, 3>{2048, 2048, 2048}));
}

TEST(ReflexioDeclaration, TableListsTheDescriptorsInDeclarationOrder) {
  std::vector<std::string_view> names;
  for (const reflexio::member_descriptor_t* descriptor : all_types_t::s_member_var_register) {
    names.push_back(descriptor->name);
  }
  // This order also fixes the member indices and the mask bits, so inserting or moving a
  // declaration shifts the meaning of existing masks.
  EXPECT_THAT(names, ElementsAre("ratio", "enabled", "small", "offset", "count", "total", "voltage",
                                 "angle", "wide", "narrow", "name", "table", "point"));
  EXPECT_EQ(all_types_t::__small_descr.description, "a byte");
  EXPECT_EQ(measured_t::__current_descr.description, "");
  // Offsets skip undescribed storage.
  EXPECT_EQ(measured_t::__level_descr.offset, offsetof(measured_t, level));
  // current takes 4 bytes and the three 32-bit integers of scratch take 12, which puts level at
  // 16.
  EXPECT_EQ(measured_t::__level_descr.offset, 16u);
}

TEST(ReflexioDeclaration, DescriptorAddressesTheMemberInAnyRecord) {
  all_types_t record;
  const all_types_t& constant = record;
  for (const reflexio::member_descriptor_t* descriptor : all_types_t::s_member_var_register) {
    SCOPED_TRACE(descriptor->name);
    // The address is the start of the record plus the descriptor's offset. Both the const and the
    // non-const form must yield the same place.
    EXPECT_EQ(descriptor->get_value_void_ptr(&record),
              reinterpret_cast<std::byte*>(&record) + descriptor->get_offset());
    EXPECT_EQ(descriptor->get_value_void_ptr(&constant), descriptor->get_value_void_ptr(&record));
  }
  EXPECT_EQ(all_types_t::__total_descr.get_value_void_ptr(&record), &record.total);
  EXPECT_EQ(all_types_t::__point_descr.get_value_void_ptr(&record), &record.point);
}

TEST(ReflexioDeclaration, TypeNames) {
  // Both enum members give the same text, "EnumType", so type_name() can't tell two enum types
  // apart; type_code() can, as the next test shows. Fixed-width integers appear without their
  // std:: prefix.
  const std::pair<const reflexio::member_descriptor_t*, std::string> cases[] = {
      {&all_types_t::__ratio_descr, "float"},
      {&all_types_t::__enabled_descr, "bool"},
      {&all_types_t::__small_descr, "uint8_t"},
      {&all_types_t::__offset_descr, "int16_t"},
      {&all_types_t::__count_descr, "uint16_t"},
      {&all_types_t::__total_descr, "uint32_t"},
      {&all_types_t::__voltage_descr, "unit<units::voltage::volts_, float, units::linear_scale>"},
      {&measured_t::__current_descr, "unit<units::current::amperes_, float, units::linear_scale>"},
      {&all_types_t::__angle_descr, "byte_degree_t"},
      {&all_types_t::__wide_descr, "EnumType"},
      {&all_types_t::__narrow_descr, "EnumType"},
      {&all_types_t::__name_descr, "std::array<char, 32>"},
      {&all_types_t::__table_descr, "std::array<uint8_t, 15>"},
      {&all_types_t::__point_descr, "point_t"},
  };
  for (const auto& [descriptor, text] : cases) {
    SCOPED_TRACE(descriptor->name);
    EXPECT_EQ(descriptor->type_name(), text);
    // Kept for the life of the process.
    EXPECT_EQ(descriptor->type_name(), descriptor->type_name());
  }
}

TEST(ReflexioDeclaration, TypeCodesAreEqualExactlyForEqualTypes) {
  // ratio and level belong to different records but are both float. voltage and current, by
  // contrast, both store a float but are different unit types, so their codes differ.
  EXPECT_EQ(all_types_t::__ratio_descr.type_code(), measured_t::__level_descr.type_code());
  EXPECT_EQ(all_types_t::__narrow_descr.type_code(), measured_t::__state_descr.type_code());
  EXPECT_NE(all_types_t::__ratio_descr.type_code(), all_types_t::__voltage_descr.type_code());
  EXPECT_NE(all_types_t::__voltage_descr.type_code(), measured_t::__current_descr.type_code());
  EXPECT_NE(all_types_t::__wide_descr.type_code(), all_types_t::__narrow_descr.type_code());
}

TEST(ReflexioDeclaration, ValuesListOfEnumMembersOnly) {
  // The names come in enumerator order, and the values here run from 0 without gaps, so a name's
  // position equals its value: "Two" is at position 2.
  EXPECT_THAT(reflexio::values_list(all_types_t::__wide_descr), ElementsAre("Zero", "One", "Two", "Three"));
  EXPECT_THAT(reflexio::values_list(all_types_t::__narrow_descr), ElementsAre("Low", "High"));
  // Members of one enum type share the same name-list function, whatever the record.
  EXPECT_EQ(all_types_t::__narrow_descr.get_values_list_void_ptr(),
            measured_t::__state_descr.get_values_list_void_ptr());
  for (const reflexio::member_descriptor_t* descriptor : all_types_t::s_member_var_register) {
    // Every member that isn't an enum yields a null pointer, so callers must test for null before
    // using the result as a name-list function.
    if (descriptor != &all_types_t::__wide_descr && descriptor != &all_types_t::__narrow_descr) {
      SCOPED_TRACE(descriptor->name);
      EXPECT_EQ(descriptor->get_values_list_void_ptr(), nullptr);
    }
  }
}

TEST(ReflexioDeclaration, BoundsAreConstantsOfTheMemberType) {
  // The untyped bound carries no type information, so this cast is right only for float members
  // such as ratio. The typed min_value_fn and max_value_fn below need no cast.
  const auto bound = [](const void* address) { return *static_cast<const float*>(address); };
  EXPECT_EQ(bound(all_types_t::__ratio_descr.get_min_value_void_ptr()), 0.0f);
  EXPECT_EQ(bound(all_types_t::__ratio_descr.get_max_value_void_ptr()), 1.0f);
  EXPECT_EQ(all_types_t::__voltage_descr.min_value_fn()->value(), 0.0f);
  EXPECT_EQ(all_types_t::__voltage_descr.max_value_fn()->value(), 60.0f);
  // A maximum alone, and a minimum alone.
  EXPECT_EQ(all_types_t::__small_descr.get_min_value_void_ptr(), nullptr);
  // small is declared with no_bound in the minimum's place and 100 as the maximum. total passes a
  // single bound, which is taken as the minimum, so its maximum is null.
  EXPECT_EQ(*all_types_t::__small_descr.max_value_fn(), 100);
  EXPECT_EQ(*all_types_t::__total_descr.min_value_fn(), 1u);
  EXPECT_EQ(all_types_t::__total_descr.get_max_value_void_ptr(), nullptr);
  // Each descriptor has its own type, so the casts to the common base are needed for the braced
  // list to have one element type.
  for (const auto* descriptor : {static_cast<const reflexio::member_descriptor_t*>(&all_types_t::__enabled_descr),
                                 static_cast<const reflexio::member_descriptor_t*>(&all_types_t::__name_descr),
                                 static_cast<const reflexio::member_descriptor_t*>(&all_types_t::__point_descr)}) {
    SCOPED_TRACE(descriptor->name);
    EXPECT_EQ(descriptor->get_min_value_void_ptr(), nullptr);
    EXPECT_EQ(descriptor->get_max_value_void_ptr(), nullptr);
  }
}

TEST(ReflexioMemberIndex, FromPointerToMember) {
  static_assert(all_types_t::member_index(&all_types_t::ratio) == 0);
  static_assert(all_types_t::member_index(&all_types_t::point) == 12);
  EXPECT_EQ(all_types_t::member_index(&all_types_t::voltage), 6u);
  EXPECT_EQ(all_types_t::member_index(&all_types_t::angle), 7u);
  EXPECT_EQ(measured_t::member_index(&measured_t::level), 1u);
  // Storage without a descriptor has no index of its own.
  EXPECT_EQ(measured_t::find_member_index(&measured_t::scratch), std::nullopt);
  // member_index answers 0 here, which is also the index of current, so the result alone doesn't
  // show that a member is described. find_member_index keeps the two cases apart by returning
  // nullopt.
  EXPECT_EQ(measured_t::member_index(&measured_t::scratch), 0u);
}

TEST(ReflexioMemberIndex, VarsMaskCarriesExactlyTheNamedMembers) {
  // Naming a member clears its bit: 13 bits less voltage (6), name (10) and small (2) leave 10
  // set. The order of the arguments has no effect on the mask.
  const auto mask = all_types_t::make_vars_mask(&all_types_t::voltage, &all_types_t::name, &all_types_t::small);
  EXPECT_EQ(mask.count(), 10u);
  EXPECT_FALSE(mask[2]);
  EXPECT_FALSE(mask[6]);
  EXPECT_FALSE(mask[10]);
  // to_string() prints the highest bit first, so the single zero at the right end is bit 0, ratio.
  EXPECT_EQ(all_types_t::make_vars_mask(&all_types_t::ratio).to_string(), "1111111111110");
  // level alone would be accepted; a single undescribed member is enough to reject the whole call,
  // and the message names the record type.
  EXPECT_EQ(thrown_message([] { measured_t::make_vars_mask(&measured_t::level, &measured_t::scratch); }),
            "make_vars_mask: member without a descriptor in reflexio_test::measured_t");
}

// A layer that needs member types (the Python properties and numpy fields are one) builds its
// own constant table from the typed descriptors, without any change to the records.
template <class F>
constexpr char format_letter() {
  // The choice is made at compile time from the member type. Unit values and byte degrees share
  // the letter of a plain float, while other integers, enums, arrays and nested records fall
  // through to 'x'.
  if constexpr (std::is_same_v<F, float> || units::unit_value<F> || std::is_same_v<F, byte_degree_t>) {
    return 'f';
  } else if constexpr (std::is_same_v<F, bool>) {
    return '?';
  } else if constexpr (std::is_same_v<F, std::uint8_t>) {
    return 'B';
  } else {
    return 'x';
  }
}

template <class R>
constexpr auto format_letters() {
  std::array<char, R::member_count> letters{};
  std::size_t i = 0;
  // The lambda is instantiated once per descriptor type, which makes the member's type available
  // at compile time; the table's base pointers could not offer that. The second argument is the
  // matching pointer to member.
  reflexio::for_each_member<R>([&](const auto& descriptor, auto member) {
    using field = std::remove_cvref_t<decltype(descriptor.default_value)>;
    static_assert(std::is_same_v<decltype(member), field R::*>);
    // i advances once per visited member, so letters line up with member indices only because the
    // visit follows declaration order, and the array has exactly member_count places.
    letters[i++] = format_letter<field>();
  });
  return letters;
}

TEST(ReflexioTypedAccess, LayersBuildConstantTablesFromTypedDescriptors) {
  static constexpr auto letters = format_letters<all_types_t>();
  static_assert(letters[0] == 'f' && letters[1] == '?' && letters[2] == 'B' && letters[6] == 'f' &&
                letters[7] == 'f' && letters[12] == 'x');
  // Typed access by index returns the very object that the table points to, not a copy, so
  // addresses from either route can be compared.
  static_assert(&reflexio::typed_descriptor<all_types_t, 6>() == &all_types_t::__voltage_descr);
  // Read in declaration order: f for ratio, ? for enabled, B for small, xxx for offset, count and
  // total, ff for voltage and angle, then five x from wide to point.
  EXPECT_EQ(std::string(letters.begin(), letters.end()), "f?Bxxxffxxxxx");
}

}  // namespace
}  // namespace reflexio_test
