// YAML values of members: what a descriptor writes after "name: " and how it reads the rest of
// its line back, comments and rejected values included.
#include "app_utils/yaml_utils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "app_utils/reflexio.h"
#include "reflexio_test_records.h"
#include "test_support/thrown_message.h"

namespace reflexio_test {
namespace {

using vela_test::thrown_message;

// The tests call the static member descriptors directly, giving them a record and a stream that
// stands where a document reader would be after the colon. Reading consumes the rest of the line
// with its line end, drops blanks and comment, and converts what is left into the record's member.
// Writing appends only the value, without name or line end. Each test has its own records, so an
// untouched member shows its default.
std::string rest_of(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(YamlValueReader, RestOfLineWithBlanksAndComments) {
  // The variants cover a missing blank, a tab, a trailing comment and a carriage return before the
  // line end. All must give 1.5 V and leave the stream at the start of the next line.
  for (const char* rest : {" 1.5 V\nnext", "1.5 V\nnext", " 1.5 V   # a comment\nnext", "\t1.5 V\nnext",
                           " 1.5 V\r\nnext"}) {
    SCOPED_TRACE(rest);
    all_types_t record;
    std::istringstream in(rest);
    all_types_t::__voltage_descr.set_value_from_yaml(&record, in);
    EXPECT_EQ(record.voltage.value(), 1.5f);
    EXPECT_EQ(rest_of(in), "next");
  }
  // The last line of a document may lack its line end.
  all_types_t record;
  // Reaching the end of the input while reading the line must not count as a failure.
  std::istringstream last(" 2 V");
  all_types_t::__voltage_descr.set_value_from_yaml(&record, last);
  EXPECT_EQ(record.voltage.value(), 2.0f);
}

TEST(YamlValueReader, RejectedValueNamesTheLineAsRead) {
  all_types_t record;
  std::istringstream in(" 1.5V  # volts\nnext");
  // The number and its unit need a blank between them. The message quotes the raw line, so its
  // second blank after the colon is the line's own, and the comment is still there.
  EXPECT_EQ(thrown_message([&] { all_types_t::__voltage_descr.set_value_from_yaml(&record, in); }),
            "failed converting to yaml:  1.5V  # volts");
  // A refused value leaves the member at its default of 48 V.
  EXPECT_EQ(record.voltage.value(), 48.0f);
  EXPECT_EQ(rest_of(in), "next");  // consumed anyway
}

TEST(YamlValueReader, EmptyValuesAreErrorsForUnitsAndEnums) {
  all_types_t record;
  // Without its comment the line is empty, and an empty value is refused instead of keeping the
  // default silently.
  std::istringstream unit(" # nothing\n");
  EXPECT_EQ(thrown_message([&] { all_types_t::__voltage_descr.set_value_from_yaml(&record, unit); }),
            "failed converting to yaml:  # nothing");
  std::istringstream wide(" three\n");
  EXPECT_EQ(thrown_message([&] { all_types_t::__wide_descr.set_value_from_yaml(&record, wide); }),
            "failed converting to yaml:  three");
  std::istringstream byte(" # nothing\n");
  // The number member reports the same empty value as std::invalid_argument; only the type is
  // checked here.
  EXPECT_THROW(all_types_t::__small_descr.set_value_from_yaml(&record, byte), std::invalid_argument);
  // set_value_from_string ignores what the YAML reader refuses.
  all_types_t::__wide_descr.set_value_from_string(&record, "three");
  EXPECT_EQ(record.wide, Wide_wrapper_t::Two);
}

TEST(YamlValueReader, ScalarsEnumsAndAngles) {
  all_types_t record;
  // All reads go into one record, so a check proves something only if the member held another
  // value before. That is why enabled is read as false before 1.
  const auto read = [&record](const reflexio::member_descriptor_t& descriptor, const char* rest) {
    std::istringstream in(rest);
    descriptor.set_value_from_yaml(&record, in);
  };
  read(all_types_t::__small_descr, " 9 # nine");
  EXPECT_EQ(record.small, 9);
  read(all_types_t::__enabled_descr, " false");
  EXPECT_FALSE(record.enabled);
  read(all_types_t::__enabled_descr, " 1");
  EXPECT_TRUE(record.enabled);
  for (const char* rest : {" One # c", " Wide::One", " Wide.One"}) {
    // Reset each time, so that every spelling, bare or qualified with colons or a dot, has to set
    // One by itself.
    record.wide = Wide_wrapper_t::Zero;
    read(all_types_t::__wide_descr, rest);
    EXPECT_EQ(record.wide, Wide_wrapper_t::One);
  }
  read(all_types_t::__angle_descr, " 180 deg");
  EXPECT_EQ(record.angle.value(), 180.0f);
  read(all_types_t::__ratio_descr, " 0.25");
  EXPECT_EQ(record.ratio, 0.25f);
}

TEST(YamlValueWriter, ArraysAsListsOfNumbers) {
  all_types_t record;
  std::ostringstream empty;
  all_types_t::__name_descr.value_to_yaml(&record, empty);
  // The array has 32 elements: one zero here and 31 more from the loop. Zero bytes are written out
  // too, not cut off as the end of a string.
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) {
    zeros += ", 0";
  }
  EXPECT_EQ(empty.str(), zeros + "]");

  // A name in UTF-8 shows its bytes as signed numbers; the list reads back to the same bytes.
  std::memcpy(record.name.data(), "\xC3\xA9t\xC3\xA9", 5);
  // As signed bytes 0xC3 is 195 - 256 = -61 and 0xA9 is 169 - 256 = -87, while t is 116.
  std::ostringstream name;
  all_types_t::__name_descr.value_to_yaml(&record, name);
  EXPECT_TRUE(name.str().starts_with("[-61, -87, 116, -61, -87, 0, 0"));
  all_types_t read;
  // The added blank and line end make the list look like the rest of a document line.
  std::istringstream in(" " + name.str() + "\n");
  all_types_t::__name_descr.set_value_from_yaml(&read, in);
  EXPECT_EQ(read.name, record.name);

  std::istringstream word(" motor\n");
  // A word in place of a list gives no error message, unlike a bad unit or enum value.
  EXPECT_EQ(thrown_message([&] { all_types_t::__name_descr.set_value_from_yaml(&read, word); }), "");

  // This array holds unsigned bytes, so 200 is written as 200 and not as -56.
  record.table[0] = 200;
  std::ostringstream table;
  all_types_t::__table_descr.value_to_yaml(&record, table);
  EXPECT_EQ(table.str(), "[200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  std::istringstream table_in(" " + table.str());
  all_types_t::__table_descr.set_value_from_yaml(&read, table_in);
  EXPECT_EQ(read.table, record.table);
}

TEST(YamlValueWriter, DefaultsAndValuesAsText) {
  std::ostringstream out;
  // Defaults come from the descriptor alone, without a record. The bars keep the three values
  // apart in one stream.
  all_types_t::__voltage_descr.default_to_yaml(out);
  out << '|';
  all_types_t::__narrow_descr.default_to_yaml(out);
  out << '|';
  all_types_t::__angle_descr.default_to_yaml(out);
  EXPECT_EQ(out.str(), "48 V|High|90 deg");
}

}  // namespace
}  // namespace reflexio_test
