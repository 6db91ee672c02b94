// Text forms of member types: the writer and the reader of every type, with the quirks that
// stored files rely on, and the text operations of member descriptors.
#include "app_utils/value_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/reflexio.h"
#include "reflexio_test_records.h"
#include "test_support/thrown_message.h"

namespace reflexio_test {
namespace {

using app_utils::strutils::from_string;
using app_utils::strutils::to_string;
using vela_test::thrown_message;

TEST(TextFormWriters, NumbersUnitsAndAngles) {
  // Unit values are written in plain decimals without trailing zeros, so 0.0000004 s is too small
  // for the digits kept and gives "0 s", with the sign surviving in "-0 s". Plain floats use eight
  // significant digits instead, which is why 0.005f gives "0.005 duty" as a unit but
  // "0.0049999999" alone.
  const std::pair<std::string, std::string> cases[] = {
      {to_string(units::voltage::volt_t(1.5f)), "1.5 V"},
      {to_string(units::time::millisecond_t(100.0f)), "100 ms"},
      {to_string(units::dutycycle_dim::dutycycle_t(0.005f)), "0.005 duty"},
      {to_string(units::time::second_t(0.0000004f)), "0 s"},
      {to_string(units::time::second_t(-0.0000004f)), "-0 s"},
      {to_string(units::frequency::hertz_t(1e10f)), "10000000000 Hz"},
      {to_string(units::voltage::volt_t(std::bit_cast<float>(0x7FC00000u))), "nan V"},
      {to_string(units::angular_velocity::rpm_t(100.0f / 3.0f)), "33.333332 rpm"},
      {to_string(0.005f), "0.0049999999"},
      {to_string(0.95f), "0.94999999"},
      {to_string(123456789.0f), "1.2345679e+08"},
      {to_string(byte_degree_t(90.0f)), "90 deg"},
      {to_string(std::uint8_t{200}), "200"},
      {to_string(std::int16_t{-5}), "-5"},
      {to_string(std::uint16_t{65535}), "65535"},
      {to_string(std::uint32_t{4294967295u}), "4294967295"},
      {to_string(true), "true"},
      {to_string(false), "false"},
  };
  for (const auto& [written, expected] : cases) {
    EXPECT_EQ(written, expected);
  }
}

TEST(TextFormWriters, EnumsAndArrays) {
  EXPECT_EQ(to_string(Wide_wrapper_t::Two), "Two");
  // A value without an enumerator gives a fixed text instead of raising, so a record with a stray
  // value can still be printed.
  EXPECT_EQ(to_string(static_cast<wide_t>(200)), "<INVALID ENUM VALUE>");
  EXPECT_EQ(to_string(static_cast<narrow_t>(-1)), "<INVALID ENUM VALUE>");

  std::array<char, 32> name{};
  // No terminator is copied; the zeros from the initialisation end the text after five characters.
  std::memcpy(name.data(), "motor", 5);
  EXPECT_EQ(to_string(name), "motor");
  // With all 32 characters in use there is no terminator, so the writer must stop at the array's
  // length.
  name.fill('a');
  EXPECT_EQ(to_string(name), std::string(32, 'a'));

  std::array<std::uint8_t, 15> table{};
  // Elements of type uint8_t are written as numbers, not as characters.
  EXPECT_EQ(to_string(table), "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  table[0] = 255;
  table[14] = 7;
  EXPECT_EQ(to_string(table), "[255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7]");
}

TEST(TextFormUnitReader, NumberBlankAbbreviationOnly) {
  units::voltage::volt_t volts(9.0f);
  EXPECT_TRUE(from_string(volts, "1.5 V"));
  EXPECT_EQ(volts.value(), 1.5f);
  // A wrong form returns false and keeps the value. There must be exactly one blank and the type's
  // own abbreviation in its own case; "1.5 mV" is refused, not scaled. In "1.5e V" the number does
  // not fill the text before the blank.
  for (const char* rejected : {"1.5V", "1.5  V", " 1.5 V", "1.5 V ", "1.5 v", "1.5 mV", "1.5", "", "1.5e V"}) {
    SCOPED_TRACE(rejected);
    EXPECT_FALSE(from_string(volts, rejected));
    EXPECT_EQ(volts.value(), 1.5f);
  }
  // Once the abbreviation matches, a missing number raises instead of returning false, so callers
  // have to deal with both outcomes.
  EXPECT_THROW(from_string(volts, "abc V"), std::invalid_argument);
  EXPECT_THROW(from_string(volts, " V"), std::invalid_argument);
  // The largest float is about 3.4e38, so 1e39 has no finite float value.
  EXPECT_THROW(from_string(volts, "1e39 V"), std::out_of_range);
  EXPECT_EQ(volts.value(), 1.5f);
}

TEST(TextFormNumberReaders, FloatsFillTheText) {
  float value = 0.0f;
  EXPECT_TRUE(from_string(value, "-2.5e3"));
  EXPECT_EQ(value, -2500.0f);
  // Trailing text raises with a message that names the type, whereas a text with no number at all
  // raises std::invalid_argument.
  EXPECT_EQ(thrown_message([&] { from_string(value, "2.5x"); }), "failed converting 2.5x to float");
  EXPECT_EQ(value, 2.5f);  // stored before the check
  EXPECT_TRUE(from_string(value, "nan"));
  EXPECT_TRUE(std::isnan(value));
  EXPECT_THROW(from_string(value, "x"), std::invalid_argument);
}

// The writer prints subnormal floats (configurations pulled from a device may hold them); the
// reader takes each back, while a number below every float or above the largest is out of range.
TEST(TextFormNumberReaders, SubnormalFloatsReadBackTheirText) {
  // All three lie below the smallest normal float, about 1.18e-38, where a plain stof may report a
  // range error.
  for (const float subnormal : {std::numeric_limits<float>::denorm_min(), 3.0752434e-39f, -1.0e-40f}) {
    const std::string text = to_string(subnormal);
    SCOPED_TRACE(text);
    float value = 0.0f;
    EXPECT_TRUE(from_string(value, text));
    // Equality is exact: subnormals have at most 23 significant bits, which eight decimal digits
    // are enough to restore.
    EXPECT_EQ(value, subnormal);
  }
  // 1e-400 and -1e400 are beyond double as well, while -1e-60 and 1e39 fit a double but not a
  // float, so both stages of a conversion through double are covered.
  for (const std::string_view beyond : {"1e-400", "-1e-60", "1e39", "-1e400"}) {
    SCOPED_TRACE(beyond);
    float value = 7.0f;
    try {
      from_string(value, beyond);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range& error) {
      // The text is compared too, so a reader that does its own range check has to raise with this
      // same word.
      EXPECT_STREQ(error.what(), "stof");
    }
    EXPECT_EQ(value, 7.0f);
  }
}

// Integers read any number that the signed or the unsigned type of their width holds, and keep
// its low bits; a number beyond both raises instead of being cut.
TEST(TextFormNumberReaders, IntegersReadTheRangeOfTheirWidth) {
  std::uint8_t byte = 0;
  // A leading blank is accepted, while the trailing one in "7 " below raises.
  EXPECT_TRUE(from_string(byte, " 7"));
  EXPECT_EQ(byte, 7);
  // Numbers are decimal: reading stops at the 'x' after the 0, and that 0 is stored before the
  // leftover text raises.
  EXPECT_EQ(thrown_message([&] { from_string(byte, "0x10"); }), "failed converting 0x10 to uint8_t");
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(thrown_message([&] { from_string(byte, "7 "); }), "failed converting 7 to uint8_t");
  EXPECT_EQ(byte, 7);

  std::uint16_t half = 0;
  EXPECT_TRUE(from_string(half, "-1"));
  // The low 16 bits of -1 are all ones, which gives 65535.
  EXPECT_EQ(half, 65535);
  std::int16_t signed_half = 0;
  EXPECT_TRUE(from_string(signed_half, "40000"));
  // 40000 fits the unsigned type of this width and keeps its bits: 40000 - 65536 = -25536.
  EXPECT_EQ(signed_half, -25536);
  EXPECT_EQ(thrown_message([&] { from_string(signed_half, "1 2"); }), "failed converting 1 2 to int16_t");

  std::uint32_t word = 0;
  EXPECT_TRUE(from_string(word, "-1"));
  EXPECT_EQ(word, 4294967295u);
  // 3000000000 is above the signed 32-bit maximum, so the reader must cover the unsigned range for
  // the writer's text to come back.
  EXPECT_TRUE(from_string(word, to_string(std::uint32_t{3000000000u})));
  EXPECT_EQ(word, 3000000000u);
  EXPECT_EQ(thrown_message([&] { from_string(word, "12x"); }), "failed converting 12x to uint32_t");
}

TEST(TextFormNumberReaders, NumbersBeyondTheWidthRaiseAndChangeNothing) {
  struct Case {
    std::string_view text;
    std::function<void(std::string_view)> read;
  };
  std::uint8_t byte = 9;
  std::int16_t signed_half = 9;
  std::uint16_t half = 9;
  std::uint32_t word = 9;
  // The readers hold references to the variables above, so one table can serve targets of
  // different types.
  const std::vector<Case> cases = {
      {"255", [&](auto t) { from_string(byte, t); }},  // the edges are accepted
      {"-128", [&](auto t) { from_string(byte, t); }},
      {"65535", [&](auto t) { from_string(half, t); }},
      {"-32768", [&](auto t) { from_string(signed_half, t); }},
      {"4294967295", [&](auto t) { from_string(word, t); }},
      {"-2147483648", [&](auto t) { from_string(word, t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NO_THROW(c.read(c.text));
  }
  // The accepted edges have overwritten the targets, so they are reset to a value that shows any
  // later store.
  byte = 9;
  signed_half = 9;
  half = 9;
  word = 9;
  // The bounds are shared by both signs of a width: 16 bits accept -32768 to 65535, so 65536 fails
  // for the signed target and -32769 for the unsigned one. The last number does not fit 64 bits
  // either.
  const std::vector<Case> beyond = {
      {"256", [&](auto t) { from_string(byte, t); }},
      {"300", [&](auto t) { from_string(byte, t); }},
      {"-129", [&](auto t) { from_string(byte, t); }},
      {"65536", [&](auto t) { from_string(signed_half, t); }},
      {"-32769", [&](auto t) { from_string(half, t); }},
      {"4294967296", [&](auto t) { from_string(word, t); }},
      {"-2147483649", [&](auto t) { from_string(word, t); }},
      {"99999999999999999999999", [&](auto t) { from_string(word, t); }},
  };
  for (const auto& c : beyond) {
    SCOPED_TRACE(c.text);
    try {
      c.read(c.text);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range& error) {
      // The same word is expected for all widths, 32 bits included.
      EXPECT_STREQ(error.what(), "stoi");
    }
  }
  // A number out of range is refused before the store, unlike one with trailing text, which is
  // stored and then raises.
  EXPECT_EQ(byte, 9);
  EXPECT_EQ(signed_half, 9);
  EXPECT_EQ(half, 9);
  EXPECT_EQ(word, 9u);
}

TEST(TextFormBoolReader, WordsOrZeroOrOne) {
  // Besides the two words, the text is read as an integer, so a sign or a leading blank is
  // accepted as long as the number is 0 or 1.
  for (const auto& [text, expected] : {std::pair{"true", true}, std::pair{"false", false}, std::pair{"1", true},
                                       std::pair{"0", false}, std::pair{"+1", true}, std::pair{"-0", false},
                                       std::pair{" 1", true}}) {
    SCOPED_TRACE(text);
    // Starting from the opposite value makes a reader that stores nothing fail.
    bool value = !expected;
    EXPECT_TRUE(from_string(value, text));
    EXPECT_EQ(value, expected);
  }
  bool value = true;
  // The words are case-sensitive; "True" is then tried as a number and has no digits.
  EXPECT_THROW(from_string(value, "True"), std::invalid_argument);
  EXPECT_EQ(thrown_message([&] { from_string(value, "2"); }), "");  // the location alone
  EXPECT_EQ(thrown_message([&] { from_string(value, "1x"); }), "failed converting 1x to bool");
  EXPECT_EQ(thrown_message([&] { from_string(value, "0x"); }), "failed converting 0x to bool");
  // None of the failures has stored anything, not even "0x", whose leading 0 would have given
  // false; the integer readers do store in that case.
  EXPECT_TRUE(value);
}

TEST(TextFormEnumReader, NamesBareOrQualified) {
  // The qualifier is "Wide", not the C++ type name wide_t, and either "::" or "." may follow it.
  for (const char* text : {"Three", "Wide::Three", "Wide.Three"}) {
    SCOPED_TRACE(text);
    wide_t value = Wide_wrapper_t::Zero;
    EXPECT_TRUE(from_string(value, text));
    EXPECT_EQ(value, Wide_wrapper_t::Three);
  }
  // Names must match exactly, blanks and case included, and the qualifier of another enum is
  // refused. Failure is a false result here, not an exception.
  for (const char* text : {"three", "", " Three", "Narrow::Three"}) {
    SCOPED_TRACE(text);
    wide_t value = Wide_wrapper_t::One;
    EXPECT_FALSE(from_string(value, text));
    EXPECT_EQ(value, Wide_wrapper_t::One);
  }
  narrow_t narrow = Narrow_wrapper_t::Low;
  EXPECT_TRUE(from_string(narrow, "High"));
  EXPECT_EQ(static_cast<int>(narrow), 1);
}

TEST(TextFormListReader, ExactlyNElementsOfEightBitsStored) {
  std::array<std::uint8_t, 15> table{};
  EXPECT_TRUE(from_string(table, "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255]"));
  EXPECT_EQ(table[14], 255);
  EXPECT_THROW(from_string(table, "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256]"), std::out_of_range);
  EXPECT_EQ(table[14], 255);  // a number out of range is not stored
  // The brackets are optional, and blanks around the elements are accepted.
  EXPECT_TRUE(from_string(table, " 1,2 , 3,4,5,6,7,8,9,10,11,12,13,14,15 "));
  EXPECT_EQ(table[2], 3);
  EXPECT_EQ(table[14], 15);
  // Fourteen elements for fifteen places raise; the count must match exactly.
  EXPECT_EQ(thrown_message([&] { from_string(table, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]"); }), "");
  EXPECT_EQ(thrown_message([&] { from_string(table, "[9, 9, 1x, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]"); }),
            "failed converting 1x to uint8_t");
  // Elements before the failing one keep their new values; it holds its number.
  EXPECT_EQ(table[0], 9);
  // Reading "1x" stored the 1 before the 'x' raised, so a failed list leaves the array partly
  // changed. Callers that need all or nothing must read into a copy.
  EXPECT_EQ(table[2], 1);
  EXPECT_EQ(table[3], 4);

  std::array<char, 32> name{};
  EXPECT_EQ(thrown_message([&] { from_string(name, "motor"); }), "");  // one element, not 32
  std::string list = "[-1, 200";
  // Two elements are already in the text, so thirty more make up the 32 that the array requires.
  for (int i = 2; i < 32; ++i) {
    list += ", 0";
  }
  EXPECT_TRUE(from_string(name, list + "]"));
  // Elements are numbers cut to eight bits: -1 gives 0xFF and 200 gives 0xC8. The cast keeps the
  // comparison independent of whether plain char is signed.
  EXPECT_EQ(static_cast<unsigned char>(name[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(name[1]), 0xC8);
  // The 31 commas make 32 elements, so the count is right and the error comes from the first
  // element.
  EXPECT_EQ(thrown_message([&] { from_string(name, "[1a" + std::string(31, ',') + "]"); }),
            "failed converting 1a to char");
  EXPECT_THROW(from_string(name, "[a" + std::string(31, ',') + "]"), std::invalid_argument);
}

// The angle reader accepts what its writer gives, so samples round-trip through text.
TEST(TextFormByteDegreeReader, ReadsItsOwnForm) {
  byte_degree_t angle(10.0f);
  // The writer's text, "90 deg", is fed straight back to the reader.
  EXPECT_TRUE(from_string(angle, to_string(byte_degree_t(90.0f))));
  EXPECT_EQ(angle.value(), 90.0f);
  EXPECT_TRUE(from_string(angle, ""));  // accepted, nothing changes
  EXPECT_EQ(angle.value(), 90.0f);
  // The blank and the abbreviation are both required, and an angle in another unit is refused, not
  // converted.
  for (const char* rejected : {"90", "1.5 rad", "90deg"}) {
    SCOPED_TRACE(rejected);
    EXPECT_FALSE(from_string(angle, rejected));
    EXPECT_EQ(angle.value(), 90.0f);
  }
}

TEST(TextFormDescriptors, ThinWrappersOverTheTypesForms) {
  all_types_t record;
  // The default text needs no record, unlike value_as_string, which reads the member from the
  // record it is given.
  EXPECT_EQ(all_types_t::__narrow_descr.default_as_string(), "High");
  EXPECT_EQ(all_types_t::__voltage_descr.value_as_string(&record), "48 V");
  // The setter has the member's own reader parse the text, so the unit has to be written out: "13"
  // below is refused for lack of one.
  all_types_t::__voltage_descr.set_value_from_string(&record, "12 V");
  EXPECT_EQ(record.voltage.value(), 12.0f);
  // A rejected text changes nothing and raises nothing.
  all_types_t::__voltage_descr.set_value_from_string(&record, "13");
  all_types_t::__wide_descr.set_value_from_string(&record, "Four");
  EXPECT_EQ(record.voltage.value(), 12.0f);
  // "Four" names no enumerator, so the member keeps the value it had from construction.
  EXPECT_EQ(record.wide, Wide_wrapper_t::Two);
  // Reader errors pass.
  EXPECT_EQ(thrown_message([&] { all_types_t::__small_descr.set_value_from_string(&record, "9z"); }),
            "failed converting 9z to uint8_t");
  std::memcpy(record.name.data(), "M1", 2);
  EXPECT_EQ(all_types_t::__name_descr.value_as_string(&record), "M1");
  EXPECT_EQ(all_types_t::__angle_descr.value_as_string(&record), "90 deg");

  // A nested record's text is its document.
  EXPECT_EQ(all_types_t::__point_descr.default_as_string(), "x: 1\ny: 2\n");
  all_types_t::__point_descr.set_value_from_string(&record, "x: 5\ny: 6\n");
  // Both members changed, so the setter read the whole nested document, in the same form that
  // default_as_string writes.
  EXPECT_EQ(record.point.x, 5);
  EXPECT_EQ(record.point.y, 6);
}

}  // namespace
}  // namespace reflexio_test
