// The fault-history record: its 12 members against the schema table, its NaN defaults and its
// 41-byte byte form.
#include "vela_mc/fault_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "record_schema.h"

namespace vela {
namespace {

using schema_test::schema_row;
using testing::ElementsAre;

// Transcribed mechanically from the record's documentation table.
// clang-format off
constexpr schema_row kFaultContextSchema[] = {
    {"fault", "vela::FaultType_wrapper_t::EnumType", "NoFault (0)", "", "", ""},
    {"time", "seconds", "0", "", "", "time since startup when fault was recorded"},
    {"current", "amperes", "NaN", "", "", ""},
    {"current_filtered", "amperes", "NaN", "", "", ""},
    {"bus_voltage", "volts", "NaN", "", "", ""},
    {"dutycycle", "dutycycles", "NaN", "", "", ""},
    {"e_speed", "revolutions_per_minute", "NaN", "", "", ""},
    {"cycles_running", "uint32_t", "0", "", "", ""},
    {"board_temp", "celsius", "NaN", "", "", ""},
    {"motor_temp", "celsius", "NaN", "", "", ""},
    {"drv8353_fault1", "uint16_t", "0", "", "", ""},
    {"drv8353_fault2", "uint16_t", "0", "", "", ""},
};
// clang-format on

TEST(FaultContext, SchemaAndLayout) {
  schema_test::check_schema<fault_context_t>(kFaultContextSchema);
  // The byte form is 1 byte of fault code, nine 4-byte members and two 2-byte ones: 1 + 36 + 4 =
  // 41. In memory three padding bytes align the member after the fault code, which makes 44.
  EXPECT_EQ(sizeof(fault_context_t), 44u);
  EXPECT_EQ(reflexio::serial_size_v<fault_context_t>, 41u);
}

TEST(FaultContext, NewRecordIsDefaultOnlyWhereNotMeasured) {
  // NaN is unequal even to itself, so members that default to NaN are listed although nobody has
  // set them. The other five start at zero and are not.
  EXPECT_THAT(reflexio::non_default_values(fault_context_t{}),
              ElementsAre("current", "current_filtered", "bus_voltage", "dutycycle", "e_speed", "board_temp",
                          "motor_temp"));
}

TEST(FaultContext, ByteForm) {
  fault_context_t entry;
  entry.fault = FaultType_wrapper_t::PowerStage;
  entry.time = units::time::second_t(0.5f);
  // Four different bytes, so a wrong byte order would show.
  entry.cycles_running = 0x01020304;
  entry.drv8353_fault1 = 0xABCD;
  entry.drv8353_fault2 = 0x0102;
  const std::vector<std::byte> form = schema_test::byte_form(entry);
  // The quiet NaN 0x7FC00000, lowest byte first.
  const auto nan = {std::byte{0x00}, std::byte{0x00}, std::byte{0xC0}, std::byte{0x7F}};
  std::vector<std::byte> expected = {std::byte{0x03}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00},
                                     std::byte{0x3F}};  // PowerStage, 0.5 s
  for (int i = 0; i < 5; ++i) {  // current to e_speed
    expected.insert(expected.end(), nan);
  }
  expected.insert(expected.end(), {std::byte{0x04}, std::byte{0x03}, std::byte{0x02}, std::byte{0x01}});
  for (int i = 0; i < 2; ++i) {  // the two temperatures
    expected.insert(expected.end(), nan);
  }
  expected.insert(expected.end(), {std::byte{0xCD}, std::byte{0xAB}, std::byte{0x02}, std::byte{0x01}});
  EXPECT_EQ(form, expected);

  fault_context_t read;
  EXPECT_EQ(reflexio::from_bytes(form, read), 41u);
  // The bytes are compared, not the members, because the seven NaN members would never compare
  // equal.
  EXPECT_EQ(schema_test::byte_form(read), form);
}

}  // namespace
}  // namespace vela
