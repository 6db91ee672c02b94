// The gateway configuration: its 3 members against the schema table, its byte form and memory
// image, and the text and YAML forms of its members.
#include "gateway/gw_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../vela_mc/record_schema.h"
#include "test_support/thrown_message.h"

namespace {

using vela_test::thrown_message;
using Bytes = std::vector<std::byte>;
using schema_test::schema_row;
using testing::ElementsAre;
using testing::IsEmpty;

// Transcribed mechanically from the record's documentation table.
// clang-format off
constexpr schema_row kGatewayConfigurationSchema[] = {
    {"name", "std::array of 32 char", "32 zero bytes (empty name)", "", "", "user-friendly name up to 32 chars"},
    {"can_bus_id", "uint8_t", "1", "", "", "CAN bus identifier"},
    {"can_baudrate", "CAN_Baudrate_wrapper_t::EnumType", "1M (3)", "", "", ""},
};
// clang-format on

constexpr const reflexio::member_descriptor_t& name_member = gw_configuration::__name_descr;
// A descriptor belongs to the record type and not to one record, so each call below passes the
// address of the record to read or change.
constexpr const reflexio::member_descriptor_t& bus_id_member = gw_configuration::__can_bus_id_descr;
constexpr const reflexio::member_descriptor_t& baudrate_member = gw_configuration::__can_baudrate_descr;

// The first zero is in the opening text and the loop adds 31 more, giving the 32 elements of an
// empty name without a trailing comma.
std::string list_of_zeros() {
  std::string text = "[0";
  for (int i = 1; i < 32; ++i) {
    text += ", 0";
  }
  return text + "]";
}

TEST(GwConfiguration, SchemaAndLayout) {
  schema_test::check_schema<gw_configuration>(kGatewayConfigurationSchema);
  // In memory the 32 name bytes and the id are followed by 3 bytes of padding, so that the 4-byte
  // bit rate is aligned: 32 + 1 + 3 + 4 = 40. The byte form has no padding and stores the rate in
  // one byte: 32 + 1 + 1 = 34.
  EXPECT_EQ(sizeof(gw_configuration), 40u);
  EXPECT_EQ(reflexio::serial_size_v<gw_configuration>, 34u);
  // A name's position is its stored number, so "1M" at index 3 matches the default byte 0x03;
  // reordering would change the meaning of stored records.
  EXPECT_THAT(reflexio::values_list(baudrate_member),
              ElementsAre("125K", "250K", "500K", "1M", "2M", "3M", "5M", "8M"));
  EXPECT_THAT(reflexio::values_list(name_member), IsEmpty());
  EXPECT_THAT(reflexio::values_list(bus_id_member), IsEmpty());
}

TEST(GwConfiguration, NewRecordByteForm) {
  Bytes expected(32);
  expected.push_back(std::byte{0x01});
  expected.push_back(std::byte{0x03});
  EXPECT_EQ(schema_test::byte_form(gw_configuration{}), expected);

  gw_configuration read;
  // Values other than the defaults, so that the check below fails if from_bytes() leaves these
  // members untouched.
  read.can_bus_id = 9;
  read.can_baudrate = CAN_Baudrate_wrapper_t::_8M;
  EXPECT_EQ(reflexio::from_bytes(expected, read), 34u);
  EXPECT_TRUE(reflexio::has_all_default_values(read));
}

// The gateway stores the record as its memory image; the bit rate is a 32-bit word there.
TEST(GwConfiguration, MemoryImage) {
  gw_configuration record;
  record.name = {'b', 'u', 's', '-', 'A'};
  record.can_bus_id = 0x7E;
  record.can_baudrate = CAN_Baudrate_wrapper_t::_2M;
  Bytes image(sizeof record);
  std::memcpy(image.data(), &record, sizeof record);
  // Six bytes are compared, so the zero after "bus-A" is checked too.
  EXPECT_EQ(std::memcmp(image.data(), "bus-A", 6), 0);
  EXPECT_EQ(image[32], std::byte{0x7E});
  // Bytes 33 to 35 are padding with no defined value, so they are skipped. The rate 2M is 4,
  // stored with its lowest byte first.
  EXPECT_EQ(Bytes(image.begin() + 36, image.end()), (Bytes{std::byte{4}, std::byte{0}, std::byte{0}, std::byte{0}}));
}

TEST(GwConfiguration, NameText) {
  gw_configuration record;
  // The text form stops at the first zero byte, while the YAML form writes all 32 elements as
  // numbers.
  EXPECT_EQ(name_member.value_as_string(&record), "");
  std::ostringstream yaml;
  name_member.value_to_yaml(&record, yaml);
  EXPECT_EQ(yaml.str(), list_of_zeros());

  // Exactly 32 characters fill the array and leave no terminating zero, so reading must stop at
  // the array's end.
  const std::string full = "0123456789abcdefghijklmnopqrstuv";
  std::memcpy(record.name.data(), full.data(), 32);
  EXPECT_EQ(name_member.value_as_string(&record), full);

  // The list form reads back; an element is a signed or an unsigned 8-bit code.
  std::string list = "[104, 105, 65";
  // Three codes plus 29 zeros make the full 32 elements. The zeros must also overwrite the rest of
  // the long name set above, or it would follow "hiA".
  for (int i = 3; i < 32; ++i) {
    list += ", 0";
  }
  name_member.set_value_from_string(&record, list + "]");
  EXPECT_EQ(name_member.value_as_string(&record), "hiA");
}

TEST(GwConfiguration, NameTextErrors) {
  gw_configuration record;
  record.name = {'k', 'e', 'e', 'p'};
  std::string thirty_one = "[1";
  for (int i = 1; i < 31; ++i) {
    thirty_one += ", 1";
  }
  // A list of the wrong length is ignored without an error, and the old name stays.
  EXPECT_EQ(thrown_message([&] { name_member.set_value_from_string(&record, thirty_one + "]"); }), "");
  EXPECT_EQ(name_member.value_as_string(&record), "keep");
  // The 32nd element makes the length right, so the elements are now converted. Trailing
  // characters, a number too large and a text without digits each raise a different error. The
  // name is not checked after these, so do not count on it being kept.
  EXPECT_EQ(thrown_message([&] { name_member.set_value_from_string(&record, thirty_one + ", 1x]"); }),
            "failed converting 1x to char");
  EXPECT_THROW(name_member.set_value_from_string(&record, thirty_one + ", 99999999999]"), std::out_of_range);
  EXPECT_THROW(name_member.set_value_from_string(&record, thirty_one + ", x]"), std::invalid_argument);
}

TEST(GwConfiguration, BusIdText) {
  struct bus_id_case {
    std::string_view text;
    std::uint8_t stored;
  };
  // "-1" is accepted as a signed 8-bit value and stored as 255.
  for (const bus_id_case& c : {bus_id_case{"17", 17}, bus_id_case{"255", 255}, bus_id_case{"-1", 255}}) {
    SCOPED_TRACE(c.text);
    gw_configuration record;
    bus_id_member.set_value_from_string(&record, c.text);
    EXPECT_EQ(record.can_bus_id, c.stored);
    EXPECT_EQ(bus_id_member.value_as_string(&record), std::to_string(c.stored));
  }
  gw_configuration record;
  // An id beyond 8 bits is refused rather than cut to another node's id.
  EXPECT_THROW(bus_id_member.set_value_from_string(&record, "300"), std::out_of_range);
  // Cut to 8 bits, 300 would have become 44.
  EXPECT_EQ(record.can_bus_id, gw_configuration().can_bus_id);
  EXPECT_EQ(thrown_message([&] { bus_id_member.set_value_from_string(&record, "12x"); }),
            "failed converting 12x to uint8_t");
  EXPECT_THROW(bus_id_member.set_value_from_string(&record, "x12"), std::invalid_argument);
}

TEST(GwConfiguration, BaudrateText) {
  for (const std::string_view text : {"1M", "CAN_Baudrate::1M", "CAN_Baudrate.1M"}) {
    SCOPED_TRACE(text);
    gw_configuration record;
    // The default is already 1M, so the record starts at another rate to show that the text was
    // really applied.
    record.can_baudrate = CAN_Baudrate_wrapper_t::_125K;
    baudrate_member.set_value_from_string(&record, text);
    EXPECT_EQ(record.can_baudrate, CAN_Baudrate_wrapper_t::_1M);
  }
  // As text an unknown name changes nothing; as a YAML value it is an error.
  for (const std::string_view text : {"1m", "1000K", ""}) {
    // Names must match exactly: case counts, and "1000K" is not taken as another spelling of "1M".
    SCOPED_TRACE(text);
    gw_configuration record;
    record.can_baudrate = CAN_Baudrate_wrapper_t::_250K;
    baudrate_member.set_value_from_string(&record, text);
    EXPECT_EQ(record.can_baudrate, CAN_Baudrate_wrapper_t::_250K);
    std::istringstream yaml(std::string(text) + " # bit rate\n");
    // The error quotes the whole line, trailing comment included but without its newline.
    EXPECT_EQ(thrown_message([&] { baudrate_member.set_value_from_yaml(&record, yaml); }),
              "failed converting to yaml: " + std::string(text) + " # bit rate");
    EXPECT_EQ(record.can_baudrate, CAN_Baudrate_wrapper_t::_250K);
  }
  // The valid values are 0 to 7, so these lie just outside either end.
  for (const int value : {8, -1}) {
    gw_configuration record;
    record.can_baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(value);
    EXPECT_EQ(baudrate_member.value_as_string(&record), "<INVALID ENUM VALUE>");
  }
}

}  // namespace
