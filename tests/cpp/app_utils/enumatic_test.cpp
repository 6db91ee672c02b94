// Wrapper enums: tables built from the declaration text, names of values, parsing of names,
// and the width each enum keeps in memory.
#include "app_utils/enumatic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_utils/link_enums.h"
#include "app_utils/record_enums.h"
#include "app_utils/vela_model.h"
#include "app_utils/vela_packet_id.h"

namespace {

// Compares the type as well as the size, so a change of sign alone fails too: int8_t and uint8_t
// are both one byte wide.
template <class E, class Underlying>
constexpr bool has_width() {
  return std::is_same_v<std::underlying_type_t<E>, Underlying> && sizeof(E) == sizeof(Underlying);
}

static_assert(has_width<vela::ControlMode_wrapper_t::EnumType, std::uint8_t>());
static_assert(has_width<vela::mc_hfi_style_wrapper_t::EnumType, std::uint8_t>());
// Signed, unlike the other one-byte enums here: the cast of -1 in the test of invalid values stays
// -1 and does not become 255.
static_assert(has_width<vela::FaultType_wrapper_t::EnumType, std::int8_t>());
// The packet values go up to 253, which a signed byte could not hold.
static_assert(has_width<vela::VelaPacketID_wrapper_t::EnumType, std::uint8_t>());
static_assert(has_width<vela::SamplingMode_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::SampleSendMode_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::sensor_port_mode_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::sensor_mode_t_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::dq_decoupling_mode_t_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::e_angle_observer_t_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::MTPA_mode_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::hfi_sample_t_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::DeprecatedT_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<CAN_Baudrate_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::VelaModel_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<ConnectionType_wrapper_t::EnumType, std::int32_t>());
static_assert(has_width<vela::AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType,
                        std::int32_t>());

// The tables are compile-time data, and so are the conversions.
using Baudrate = Enumatic<CAN_Baudrate_wrapper_t::EnumType>;
// Being static assertions, these stop the build as soon as a table or a conversion can no longer
// be used in a constant expression.
static_assert(Baudrate::enum_value_details.size() == 8);
// An identifier cannot start with a digit, so the enumerator is _1M while the table calls it 1M.
// Index and value agree here because the baud rates count from 0 without a gap; tables with gaps
// do not have this property.
static_assert(Baudrate::enum_value_details[3].name == "1M");
static_assert(Baudrate::enum_value_details[3].value == 3);
// The result is an optional, so the comparison holds only if the text was parsed and gave exactly
// this enumerator.
static_assert(Baudrate::from_string("CAN_Baudrate::1M") == CAN_Baudrate_wrapper_t::_1M);
static_assert(Enumatic<vela::FaultType_wrapper_t::EnumType>::to_string(
                  vela::FaultType_wrapper_t::Heartbeat) == "Heartbeat");
// For a type that is no wrapper enum the answer has to be false, not a compile error; otherwise it
// could not be used to choose between templates.
static_assert(enumatic::wrapper_enum<vela::FaultType_wrapper_t::EnumType>);
static_assert(!enumatic::wrapper_enum<int>);

// The table of E as "value name" pairs joined by ", ".
template <class E>
std::string table_of() {
  // Keeps the order of the table and does not sort, so that a changed order shows up in the text
  // as well. SampleSendMode gives "0 NoSend, 1 ASAP, 2 AtEnd".
  std::string text;
  for (const auto& entry : Enumatic<E>::enum_value_details) {
    // The text is empty only before the first entry, since each entry adds at least a digit and a
    // blank; so no separator leads or trails.
    if (!text.empty()) text += ", ";
    text += std::to_string(entry.value) + " " + std::string(entry.name);
  }
  return text;
}

// The table is an owned string because table_of builds it on the spot. The enum name is only a
// view, so it must refer to text that outlives the list of cases, as the static name of Enumatic
// does.
struct table_case {
  std::string_view enum_name;
  std::string table;
  std::string expected;
};

// Compares each table as one text, so an enumerator that is missing, added, renamed, renumbered or
// moved fails the case of its enum. Whoever changes a declaration has to change the expected text
// here too.
TEST(WrapperEnums, TablesFollowTheDeclarations) {
  // Values without an initialiser count on from the one before, and gaps stay gaps: CANPacketId
  // goes from 3 SINGLE_FRAME to 5 MULTI_FRAME_PACKET, with no entry for 4.
  const std::vector<table_case> cases = {
      {Enumatic<vela::ControlMode_wrapper_t::EnumType>::name,
       table_of<vela::ControlMode_wrapper_t::EnumType>(),
       "0 None, 1 DutyCycle, 2 Speed, 3 Position, 4 Current, 5 Torque, 6 ActiveBrake, "
       "7 LockBrake, 8 Openloop, 9 OpenloopAngle, 10 OpenloopDuty, 11 OpenloopDutyAngle, "
       "12 TrackHFI"},
      {Enumatic<vela::FaultType_wrapper_t::EnumType>::name,
       table_of<vela::FaultType_wrapper_t::EnumType>(),
       "0 NoFault, 1 OverVoltage, 2 UnderVoltage, 3 PowerStage, 4 OverCurrent, "
       "5 BoardOverheat, 6 MotorOverheat, 7 Watchdog, 8 Encoder, 9 EEPROMStorage, "
       "10 EEPROMRead, 11 EEPROMWrite, 12 MismatchedCurrents, 13 Heartbeat"},
      {Enumatic<vela::SamplingMode_wrapper_t::EnumType>::name,
       table_of<vela::SamplingMode_wrapper_t::EnumType>(),
       "0 Off, 1 Immediate, 2 OnStart, 3 OnFault, 4 OnStop, 5 OnEvent"},
      {Enumatic<vela::SampleSendMode_wrapper_t::EnumType>::name,
       table_of<vela::SampleSendMode_wrapper_t::EnumType>(), "0 NoSend, 1 ASAP, 2 AtEnd"},
      // The declaration ends in a comma, which adds no enumerator.
      {Enumatic<vela::sensor_port_mode_wrapper_t::EnumType>::name,
       table_of<vela::sensor_port_mode_wrapper_t::EnumType>(),
       "0 Sensorless, 1 iCMU_SPI, 2 AS5047P_SPI"},
      // HFI = 2 is explicit, HFI_START follows it.
      {Enumatic<vela::sensor_mode_t_wrapper_t::EnumType>::name,
       table_of<vela::sensor_mode_t_wrapper_t::EnumType>(),
       "0 SENSORLESS, 1 ENCODER, 2 HFI, 3 HFI_START"},
      {Enumatic<vela::mc_hfi_style_wrapper_t::EnumType>::name,
       table_of<vela::mc_hfi_style_wrapper_t::EnumType>(),
       "0 HFI_ab, 1 HFI_45deg, 2 HFI_45deg_V0V7, 3 HFI_dqCoupling, 4 HFI_dqCoupling_V0V7"},
      {Enumatic<vela::dq_decoupling_mode_t_wrapper_t::EnumType>::name,
       table_of<vela::dq_decoupling_mode_t_wrapper_t::EnumType>(),
       "0 DISABLED, 1 CROSS, 2 BEMF, 3 CROSS_BEMF"},
      {Enumatic<vela::e_angle_observer_t_wrapper_t::EnumType>::name,
       table_of<vela::e_angle_observer_t_wrapper_t::EnumType>(), "0 OBSERVER_LR, 1 OBSERVER_L"},
      {Enumatic<vela::MTPA_mode_wrapper_t::EnumType>::name,
       table_of<vela::MTPA_mode_wrapper_t::EnumType>(), "0 OFF, 1 IQ_TARGET, 2 IQ_MEASURED"},
      // One leading underscore is dropped from the names.
      {Enumatic<vela::hfi_sample_t_wrapper_t::EnumType>::name,
       table_of<vela::hfi_sample_t_wrapper_t::EnumType>(), "0 8, 1 16, 2 32"},
      {Enumatic<CAN_Baudrate_wrapper_t::EnumType>::name,
       table_of<CAN_Baudrate_wrapper_t::EnumType>(),
       "0 125K, 1 250K, 2 500K, 3 1M, 4 2M, 5 3M, 6 5M, 7 8M"},
      {Enumatic<vela::DeprecatedT_wrapper_t::EnumType>::name,
       table_of<vela::DeprecatedT_wrapper_t::EnumType>(), "0 Deprecated"},
      {Enumatic<vela::VelaModel_wrapper_t::EnumType>::name,
       table_of<vela::VelaModel_wrapper_t::EnumType>(),
       "0 VELA_K_110, 1 VELA_T_110, 2 VELA_T_220, 3 VELA_K_330, 4 VELA_GW, 5 DEV_K9"},
      {Enumatic<vela::MotorType_wrapper_t::EnumType>::name,
       table_of<vela::MotorType_wrapper_t::EnumType>(), "0 FX40, 1 FX55, 2 FX70, 3 FX120"},
      {Enumatic<ConnectionType_wrapper_t::EnumType>::name,
       table_of<ConnectionType_wrapper_t::EnumType>(), "0 USB, 1 UART, 2 CAN"},
      {Enumatic<CANPacketId_wrapper_t::EnumType>::name, table_of<CANPacketId_wrapper_t::EnumType>(),
       "0 MULTI_FRAME, 1 MULTI_FRAME_XL, 2 MULTI_FRAME_END, 3 SINGLE_FRAME, "
       "5 MULTI_FRAME_PACKET, 6 MULTI_FRAME_PACKET_XL, 7 MULTI_FRAME_PACKET_END, "
       "8 SINGLE_FRAME_PACKET"},
      {Enumatic<vela::AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType>::name,
       table_of<vela::AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType>(),
       "0 BASIC, 1 EXTRA, 2 BACKGROUND_THREAD, 3 POLLING_THREAD"},
      // Declaration order, not value order.
      {Enumatic<vela::VelaPacketID_wrapper_t::EnumType>::name,
       table_of<vela::VelaPacketID_wrapper_t::EnumType>(),
       "0 ScanBus, 1 JumpToBootloader, 2 EraseNewApp, 3 WriteNewAppData, 4 BootloaderInstall, "
       "13 SetVelaConf, 14 GetVelaConf, 15 GetVelaConfDefault, 19 CollectSamples, "
       "20 FaultFeed, 21 AsciiProtocol, 230 GetVersion, 231 SetDutyCycle, 232 SetSpeed, "
       "233 Release, 234 SetLockBrake, 235 GetState, 236 SetSpeedPID, 237 GetSpeedPID, "
       "238 HeartbeatPulse, 239 Reboot, 34 GatewayWrap, 240 SetPosition, 241 SetCurrent, "
       "242 SetTorque, 243 ConfigureStateUpload, 244 InitSession, 245 ClearConf, "
       "246 SetMaxCurrent, 247 GetMaxCurrent, 248 IcmuRawData, 249 IcmuCalibrationData, "
       "250 SetMaxBrakeCurrent, 251 SetPositionZero, 252 PullSingleParam, "
       "253 PushSingleParam, 75 PlotConfig, 76 PlotData, 5 CanBaudrate"},
  };
  for (const table_case& c : cases) {
    // Names the enum in a failure message, as all cases share the one comparison below.
    SCOPED_TRACE(c.enum_name);
    EXPECT_EQ(c.table, c.expected);
  }
  // The table has 39 entries although the highest value is 253: it has one entry per enumerator,
  // not one per possible value, so a packet value must not be used as an index into it.
  EXPECT_EQ(Enumatic<vela::VelaPacketID_wrapper_t::EnumType>::enum_value_details.size(), 39u);
}

// The list of names has the same order and length as the table, so one index fits both: index 2 is
// AtEnd in either.
TEST(WrapperEnums, NameListFollowsTheTable) {
  using Names = Enumatic<vela::SampleSendMode_wrapper_t::EnumType>;
  EXPECT_EQ(Names::enum_names.size(), 3u);
  EXPECT_EQ(Names::enum_names[0], "NoSend");
  EXPECT_EQ(Names::enum_names[2], "AtEnd");
  EXPECT_EQ(Names::name, "SampleSendMode");
  // The declaration is kept as it was written, with its commas and blanks, while the names are the
  // single pieces cut from it.
  EXPECT_EQ(Names::declaration, "NoSend, ASAP, AtEnd");
}

// Both members are views. The result of to_string is stored in the list and compared later, so it
// has to refer to text that lives on after the call, not to a temporary string.
struct name_case {
  std::string_view expected;
  std::string_view actual;
};

// A value that no enumerator has must give the fixed placeholder text, neither an error nor the
// name of a neighbour.
TEST(WrapperEnums, ValuesOutsideTheTableAreInvalid) {
  using vela::FaultType_wrapper_t;
  using vela::VelaPacketID_wrapper_t;
  using Packet = Enumatic<VelaPacketID_wrapper_t::EnumType>;
  // The values sit at the edges of the tables. For FaultType 13 is the last name, while 14 and -1
  // lie just outside. The packet values 6, 22 and 229 lie in gaps, next to 5, 21 and 230, and 255
  // is above the highest, 253. GatewayWrap (34) and CanBaudrate (5) stand after larger values in
  // the declaration, so a lookup that took the table for sorted could miss them.
  const std::vector<name_case> cases = {
      {"Heartbeat", Enumatic<FaultType_wrapper_t::EnumType>::to_string(
                        static_cast<FaultType_wrapper_t::EnumType>(13))},
      {"<INVALID ENUM VALUE>", Enumatic<FaultType_wrapper_t::EnumType>::to_string(
                                   static_cast<FaultType_wrapper_t::EnumType>(14))},
      {"<INVALID ENUM VALUE>", Enumatic<FaultType_wrapper_t::EnumType>::to_string(
                                   static_cast<FaultType_wrapper_t::EnumType>(-1))},
      {"<INVALID ENUM VALUE>",
       Enumatic<vela::hfi_sample_t_wrapper_t::EnumType>::to_string(
           static_cast<vela::hfi_sample_t_wrapper_t::EnumType>(3))},
      {"<INVALID ENUM VALUE>",
       Enumatic<vela::ControlMode_wrapper_t::EnumType>::to_string(
           static_cast<vela::ControlMode_wrapper_t::EnumType>(200))},
      {"<INVALID ENUM VALUE>",
       Enumatic<vela::DeprecatedT_wrapper_t::EnumType>::to_string(
           static_cast<vela::DeprecatedT_wrapper_t::EnumType>(1))},
      {"GetVersion", Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(230))},
      {"GatewayWrap", Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(34))},
      {"CanBaudrate", Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(5))},
      {"<INVALID ENUM VALUE>", Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(6))},
      {"<INVALID ENUM VALUE>",
       Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(22))},
      {"<INVALID ENUM VALUE>",
       Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(229))},
      {"<INVALID ENUM VALUE>",
       Packet::to_string(static_cast<VelaPacketID_wrapper_t::EnumType>(255))},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// An expected nullopt means that the text must be refused.
struct parse_case {
  std::string_view text;
  std::optional<CAN_Baudrate_wrapper_t::EnumType> expected;
};

// Parsing is strict: case counts, blanks are not trimmed, numbers are not taken for values, and
// the leading underscore of the enumerator is not part of the name. Only the name of the enum
// itself may stand in front, so a namespace before it is refused.
TEST(WrapperEnums, ParsesExactNamesOptionallyQualifiedByTheEnumName) {
  // The two mixed prefixes show the order in which they are dropped: first "CAN_Baudrate::", then
  // "CAN_Baudrate.". So "CAN_Baudrate::CAN_Baudrate.1M" becomes "CAN_Baudrate.1M" and then "1M".
  // The other way round, dropping "CAN_Baudrate." leaves "CAN_Baudrate::1M", which is no name.
  // "CAN_Baudrate::" alone leaves an empty text, which is none either.
  const std::vector<parse_case> cases = {
      {"1M", CAN_Baudrate_wrapper_t::_1M},
      {"CAN_Baudrate::1M", CAN_Baudrate_wrapper_t::_1M},
      {"CAN_Baudrate.1M", CAN_Baudrate_wrapper_t::_1M},
      {"CAN_Baudrate::CAN_Baudrate.1M", CAN_Baudrate_wrapper_t::_1M},
      {"125K", CAN_Baudrate_wrapper_t::_125K},
      {"8M", CAN_Baudrate_wrapper_t::_8M},
      {"", std::nullopt},
      {"_1M", std::nullopt},
      {"1m", std::nullopt},
      {"1M ", std::nullopt},
      {" 1M", std::nullopt},
      {"vela::CAN_Baudrate::1M", std::nullopt},
      {"CAN_Baudrate.CAN_Baudrate::1M", std::nullopt},
      {"CAN_Baudrate::", std::nullopt},
      {"CAN_Baudrate:1M", std::nullopt},
      {"CAN_Baudrate", std::nullopt},
      {"3", std::nullopt},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals: two empty ones are equal, and an empty one never equals a parsed value.
    EXPECT_EQ(Enumatic<CAN_Baudrate_wrapper_t::EnumType>::from_string(c.text), c.expected);
  }
  // The prefix is the enum name with its own _t but without _wrapper_t. HFI is also an enumerator,
  // so names have to be compared whole: a match on the beginning alone could return HFI for
  // HFI_START.
  EXPECT_EQ(Enumatic<vela::sensor_mode_t_wrapper_t::EnumType>::from_string(
                "sensor_mode_t::HFI_START"),
            vela::sensor_mode_t_wrapper_t::HFI_START);
  EXPECT_EQ(Enumatic<vela::VelaPacketID_wrapper_t::EnumType>::from_string("VelaPacketID.Reboot"),
            vela::VelaPacketID_wrapper_t::Reboot);
}

// Streaming gives the same text as to_string, placeholder included. An invalid value does not put
// the stream into a failed state, since the 1M written after it still arrives.
TEST(WrapperEnums, StreamByName) {
  std::ostringstream out;
  out << vela::ControlMode_wrapper_t::Speed << ' '
      << static_cast<vela::FaultType_wrapper_t::EnumType>(14) << ' '
      << CAN_Baudrate_wrapper_t::_1M;
  EXPECT_EQ(out.str(), "Speed <INVALID ENUM VALUE> 1M");
}

}  // namespace
