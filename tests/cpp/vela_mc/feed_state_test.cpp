// The state-feed record: its 22 members against the schema table, the NaN defaults of its
// measured values, and the masked byte form of a feed.
#include "vela_mc/feed_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "record_schema.h"

namespace vela {
namespace {

using Bytes = std::vector<std::byte>;
using schema_test::schema_row;
using testing::ElementsAre;

// Transcribed mechanically from the record's documentation table.
// clang-format off
constexpr schema_row kFeedStateSchema[] = {
    {"board_temp", "celsius", "NaN", "", "", "board temperature"},
    {"mcu_temp", "celsius", "NaN", "", "", "MCU temperature"},
    {"input_current", "amperes", "NaN", "", "", "input current (negative when regenerating)"},
    {"dutycycle", "dutycycles", "NaN", "", "", "realized duty-cycle"},
    {"speed", "revolutions_per_minute", "NaN", "", "", "output shaft speed"},
    {"input_voltage", "volts", "NaN", "", "", "input voltage (greater than supply when regenerating)"},
    {"fault", "vela::FaultType_wrapper_t::EnumType", "NoFault (0)", "", "", ""},
    {"position", "degrees", "NaN", "", "", "output axis angle in [0-360[ or multi-turn"},
    {"encoder_speed", "revolutions_per_minute", "NaN", "", "", "output shaft speed from encoder"},
    {"pid_p_term", "float", "NaN", "", "", ""},
    {"pid_i_term", "float", "NaN", "", "", ""},
    {"pid_d_term", "float", "NaN", "", "", ""},
    {"control_mode", "vela::ControlMode_wrapper_t::EnumType", "None (0)", "", "", "control mode in use"},
    {"motor_current", "amperes", "NaN", "", "", "torque-producing current (on q axis)"},
    {"input_power", "watts", "NaN", "", "", "power drawn (regenerated if negative) = input_voltage * input_current"},
    {"energy_drawn", "watt_hours", "NaN", "", "", "energy drawn"},
    {"energy_regened", "watt_hours", "NaN", "", "", "energy fed back to the supply"},
    {"charge_drawn", "ampere_hours", "NaN", "", "", "charge drawn"},
    {"charge_regened", "ampere_hours", "NaN", "", "", "charge fed back to the supply"},
    {"motor_temp", "celsius", "NaN", "", "", "motor temperature"},
    {"uptime", "seconds", "NaN", "", "", "device up time"},
    {"timestamp", "uint32_t", "0", "", "", "timestamp in milliseconds since device boot, subject to wrap around"},
};
// clang-format on

// 1, 2, ..., 82: a full feed whose every byte is told apart.
Bytes counting_feed() {
  Bytes form(82);
  for (std::size_t i = 0; i < form.size(); ++i) {
    // The values run from 1 to 82 and fit a byte, so no two bytes are alike and a shifted or
    // swapped member shows up.
    form[i] = static_cast<std::byte>(i + 1);
  }
  return form;
}

TEST(FeedState, SchemaAndLayout) {
  schema_test::check_schema<feed_state_t>(kFeedStateSchema);
  // Twenty 4-byte members and two 1-byte enums make 82 bytes in the byte form; in memory each enum
  // is padded to four bytes, which gives 88.
  EXPECT_EQ(sizeof(feed_state_t), 88u);
  EXPECT_EQ(reflexio::serial_size_v<feed_state_t>, 82u);
}

TEST(FeedState, NewRecordIsUnmeasured) {
  const feed_state_t state;
  const std::vector<std::string_view> unmeasured = {
      "board_temp", "mcu_temp", "input_current", "dutycycle", "speed", "input_voltage", "position",
      "encoder_speed", "pid_p_term", "pid_i_term", "pid_d_term", "motor_current", "input_power", "energy_drawn",
      "energy_regened", "charge_drawn", "charge_regened", "motor_temp", "uptime"};
  // Members that default to NaN are listed because NaN does not equal its own default. Fault,
  // control mode and timestamp have comparable defaults and are absent.
  EXPECT_EQ(reflexio::non_default_values(state), unmeasured);
  // NaN equals nothing, so two new records differ in the same 19 members.
  EXPECT_EQ(reflexio::differing_members(state, feed_state_t{}), unmeasured);
  EXPECT_EQ(state.fault, FaultType_wrapper_t::NoFault);
  EXPECT_EQ(state.control_mode, ControlMode_wrapper_t::None);
  EXPECT_EQ(state.timestamp, 0u);
}

TEST(FeedState, FeedWithoutThePidTerms) {
  feed_state_t state;
  // Gives every member a value other than its default. The top byte of each float is at most 82
  // (0x52), far below the 0x7F that a NaN needs, so the later comparison of members is meaningful.
  ASSERT_EQ(reflexio::from_bytes(counting_feed(), state), 82u);
  reflexio::mask_t<feed_state_t> mask;
  // A set bit leaves its member out of the byte form. The three terms are members 9, 10 and 11
  // counted from zero, hence the mask 0xE00, and they take 12 bytes off the 82.
  mask.set(feed_state_t::member_index(&feed_state_t::pid_p_term));
  mask.set(feed_state_t::member_index(&feed_state_t::pid_i_term));
  mask.set(feed_state_t::member_index(&feed_state_t::pid_d_term));
  EXPECT_EQ(mask.to_ulong(), 0b1110'0000'0000u);
  ASSERT_EQ(reflexio::serial_size<feed_state_t>(mask), 70u);

  // The three terms are bytes 33 to 44 of the full feed (after the one-byte fault).
  Bytes feed(70);
  EXPECT_EQ(reflexio::to_bytes(state, feed, mask), 70u);
  const Bytes full = counting_feed();
  // The first 33 bytes and the 37 from offset 45 on: the members around the gap close up, with no
  // filler where the terms were.
  Bytes expected(full.begin(), full.begin() + 33);
  expected.insert(expected.end(), full.begin() + 45, full.end());
  EXPECT_EQ(feed, expected);

  // Reading it writes the carried members only.
  feed_state_t read;
  // A marker value: if reading reset the masked members to their defaults, it would turn into NaN.
  read.pid_i_term = 1.5f;
  EXPECT_EQ(reflexio::from_bytes(feed, read, mask), 70u);
  EXPECT_EQ(read.pid_i_term, 1.5f);
  EXPECT_TRUE(std::isnan(read.pid_p_term) && std::isnan(read.pid_d_term));
  // Everything carried has come through equal. The terms differ because the full record holds
  // values from the counting bytes, while this one kept 1.5 and its two NaNs.
  EXPECT_THAT(reflexio::differing_members(read, state), ElementsAre("pid_p_term", "pid_i_term", "pid_d_term"));
}

}  // namespace
}  // namespace vela
