// Finite values that reach a running firmware's control loops as huge numbers: every float
// member of the configuration at its limits, console numbers, a heartbeat time-out beyond the
// range of its millisecond count and d currents given past the packet checks. Whatever the
// controller took in, the next good configuration and speed command turn the actuator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "app_utils/reflexio.h"
#include "app_utils/serial_buffer.h"
#include "mc_turns.h"
#include "test_support/bytes.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
using conf_t = vela::vela_mc_conf_t;

constexpr float kMax = std::numeric_limits<float>::max();
// The default fault_stop_time.
constexpr auto kFaultHoldoff = 500ms;

// A SetVelaConf request that applies every member of conf without storing it.
Packet applying(const conf_t& conf) { return joined(bytes({13, 0, 0}), members_of(conf)); }

// ---- Configuration members at their limits ------------------------------------------------------

struct Limit {
  const char* name;
  float value;
};

constexpr Limit kLargest[] = {{"max", kMax}, {"lowest", -kMax}};
constexpr Limit kSmallest[] = {{"smallest normal", std::numeric_limits<float>::min()},
                               {"smallest subnormal", std::numeric_limits<float>::denorm_min()},
                               {"zero", 0.0f},
                               {"minus zero", -0.0f}};

// A member with the values it is tried at, one after the other in one test: a device per value
// costs far less than a test program started per value.
struct MemberCase {
  std::string name;
  std::function<void(conf_t&, float)> set;
  std::span<const Limit> limits;
};

void PrintTo(const MemberCase& c, std::ostream* out) { *out << c.name; }

// Every float member of the configuration, plain or with a unit.
std::vector<MemberCase> every_float_member_at(std::span<const Limit> limits) {
  std::vector<MemberCase> cases;
  reflexio::for_each_member<conf_t>([&](const auto& descriptor, auto member) {
    using F = std::remove_cvref_t<decltype(descriptor.default_value)>;
    if constexpr (std::is_same_v<F, float> || units::unit_value<F>) {
      cases.push_back({std::string(descriptor.name), [member](conf_t& c, float value) { c.*member = F(value); }, limits});
    }
  });
  return cases;
}

// A fault the bad record raised clears once its hold-off has run out; most raise none, and
// their cases need not wait for one.
void expect_the_fault_to_clear(McFirmwareDevice& mc) {
  const auto fault = [&] { return mc.read([] { return vela::vela_mc.get_fault(); }); };
  for (auto waited = 0ms; waited < 2 * kFaultHoldoff && fault() != vela::FaultType_wrapper_t::NoFault; waited += 50ms) {
    mc.run(50ms);
  }
  EXPECT_EQ(fault(), vela::FaultType_wrapper_t::NoFault);
}

// A speed command runs under whatever record the device has for a while, then the good record
// is pushed back (a fault report may come with its answer) and the motor released; a fault the
// other one raised has cleared after its hold-off, and the actuator comes up to speed.
void expect_the_good_configuration_to_bring_it_back(McFirmwareDevice& mc, const conf_t& good) {
  mc.exchange(make_buffer(u8{232}, kCommandedRpm, kAcknowledge));
  mc.run(200ms);
  EXPECT_THAT(mc.exchange(applying(good)), testing::Contains(bytes({13, 0})));
  mc.send(bytes({233}));
  expect_the_fault_to_clear(mc);
  expect_it_comes_up_to_speed(mc);
}

using sensor_mode = vela::sensor_mode_t_wrapper_t;

// Each value in the encoder mode of the model's defaults, and in the sensorless one, whose angle
// comes from the observer and so from every voltage and current filter. The bad record is
// applied or refused.
class ConfigurationMemberAtItsLimit : public testing::TestWithParam<MemberCase> {};

TEST_P(ConfigurationMemberAtItsLimit, LeavesTheActuatorTurningOnceTheGoodConfigurationIsBack) {
  const MemberCase& member = GetParam();
  for (const Limit& limit : member.limits) {
    for (const sensor_mode::EnumType mode : {sensor_mode::ENCODER, sensor_mode::SENSORLESS}) {
      SCOPED_TRACE(testing::Message() << member.name << " at " << limit.name << " in "
                                      << (mode == sensor_mode::SENSORLESS ? "sensorless" : "encoder") << " mode");
      conf_t start = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
      start.e_angle_sensor_mode = mode;
      McFirmwareDevice mc(start, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
      const conf_t good = live_configuration(mc);
      conf_t bad = good;
      member.set(bad, limit.value);
      mc.exchange(applying(bad));
      expect_the_good_configuration_to_bring_it_back(mc, good);
    }
  }
}

std::string case_name(const testing::TestParamInfo<MemberCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Largest, ConfigurationMemberAtItsLimit, testing::ValuesIn(every_float_member_at(kLargest)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Smallest, ConfigurationMemberAtItsLimit, testing::ValuesIn(every_float_member_at(kSmallest)),
                         case_name);

// Stored, the speed observer's gain is there from the start.
TEST(StoredConfigurationMemberAtItsLimit, SpeedObserverGainLeavesTheActuatorTurningOnceTheGoodConfigurationIsBack) {
  const conf_t good = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  conf_t stored = good;
  stored.e_speed_obs_kp = units::frequency::hertz_t(3e38f);
  McFirmwareDevice mc(stored, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  expect_the_good_configuration_to_bring_it_back(mc, good);
}

// A fault's hold-off, during which motion commands are refused, set from a fault_stop_time
// beyond the float range: counted down a millisecond at a time, it never ran out.
TEST(FaultHoldOff, FromATimeBeyondTheFloatRangeEndsWithTheGoodConfiguration) {
  McFirmwareDevice mc;
  const conf_t good = live_configuration(mc);
  conf_t bad = good;
  bad.fault_stop_time = units::time::millisecond_t(kMax);
  EXPECT_EQ(mc.exchange(applying(bad)), Packets{bytes({13, 0})});
  mc.on_thread([] { vela::vela_mc.fault_stop(vela::FaultType_wrapper_t::OverCurrent); });
  mc.run(100ms);
  EXPECT_THAT(mc.exchange(applying(good)), testing::Contains(bytes({13, 0})));
  expect_the_fault_to_clear(mc);
  expect_it_turns(mc);
}

// The sensorless mode's open-loop start, which a stalled rotor sets off, under an openloop_time
// beyond the float range: its time left was infinite and never ran out, and the field went on
// turning at the open-loop speed whatever configuration and command came next.
TEST(OpenLoopStart, FromATimeBeyondTheFloatRangeEndsWithTheGoodConfiguration) {
  conf_t start = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  start.e_angle_sensor_mode = sensor_mode::SENSORLESS;
  McFirmwareDevice mc(start, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  const conf_t good = live_configuration(mc);
  conf_t bad = good;
  bad.openloop_time = units::time::second_t(kMax);
  EXPECT_EQ(mc.exchange(applying(bad)), Packets{bytes({13, 0})});
  // Held by stiction, the rotor stays below the open-loop speed for longer than
  // openloop_speed_hyst.
  mc.on_thread([&mc] { mc.motor.env.stiction_torque = units::torque::newton_meter_t(100.0f); });
  EXPECT_EQ(mc.exchange(make_buffer(u8{232}, kCommandedRpm, kAcknowledge)), Packets{bytes({232, 0})});
  mc.run(300ms);
  EXPECT_TRUE(mc.read([] { return vela::vela_mc.get_controller().openloop_override; })) << "no open-loop start";
  mc.on_thread([&mc] { mc.motor.env.stiction_torque = units::torque::newton_meter_t(0.0f); });
  EXPECT_EQ(mc.exchange(applying(good)), Packets{bytes({13, 0})});
  expect_it_turns(mc);
}

// ---- Heartbeat time-outs beyond the range of a millisecond count ------------------------------

// From 2^63 ms (about 9.22e18) on, the whole milliseconds do not fit the 64-bit count; the count
// saturates rather than turn into a negative time-out that no pulse can meet.
class HeartbeatTimeout : public testing::TestWithParam<float> {};

TEST_P(HeartbeatTimeout, BeyondTheRangeOfItsCountLetsTheActuatorTurn) {
  McFirmwareDevice mc;
  conf_t conf = live_configuration(mc);
  conf.heartbeat_timeout = units::time::millisecond_t(GetParam());
  EXPECT_EQ(mc.exchange(applying(conf)), Packets{bytes({13, 0})});
  expect_it_turns(mc);
}

TEST_P(HeartbeatTimeout, StoredBeyondTheRangeOfItsCountLetsTheActuatorTurnAfterTheStart) {
  conf_t stored = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  stored.heartbeat_timeout = units::time::millisecond_t(GetParam());
  McFirmwareDevice mc(stored, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, HeartbeatTimeout, testing::Values(9.2e18f, 9.3e18f, 1e19f, 1e38f, kMax));

// ---- Console numbers ---------------------------------------------------------------------------

struct ConsoleCase {
  const char* name;
  const char* line;
  // What the console answers: nothing for the drives that run.
  Packets answer;
};

void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

// A number the command cannot run with is refused with the console's own text.
ConsoleCase refused(const char* name, const char* line) {
  return {name, line, {text_packet("Invalid argument(s).\n")}};
}

// A huge number the command can run with is limited where the command limits it and run as
// given otherwise.
ConsoleCase taken(const char* name, const char* line) { return {name, line, {}}; }

class ConsoleNumber : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleNumber, IsAnsweredAsBeforeOrRefusedAndTheActuatorTurns) {
  McFirmwareDevice mc;
  EXPECT_EQ(mc.exchange(text_packet(GetParam().line), 20ms), GetParam().answer);
  mc.run(100ms);
  expect_it_turns(mc);
}

// An open-loop speed beyond the float range (erpm x pi / 30) turned the field by a NaN angle, the
// measurements took an infinite duty, acceleration or resistance, and the virtual motor's first
// step took its speed beyond the float range under a load too large for its inertia.
INSTANTIATE_TEST_SUITE_P(
    Refused, ConsoleNumber,
    testing::Values(refused("OpenloopSpeed", "openloop 1 2e38"), refused("OpenloopMaxSpeed", "openloop 1 -3.4e38"),
                    refused("OpenloopDutySpeed", "openloop_duty 0.1 2e38"),
                    refused("FluxLinkageDuty", "measure_flux_linkage inf"),
                    refused("FluxLinkageOpenloopDuty", "measure_flux_linkage_openloop 1 inf 1000 100 100"),
                    refused("FluxLinkageOpenloopAcceleration", "measure_flux_linkage_openloop 1 0.5 inf 100 100"),
                    refused("FluxLinkageOpenloopResistance", "measure_flux_linkage_openloop 1 0.5 1000 inf 100"),
                    refused("FluxLinkageOpenloopInductance", "measure_flux_linkage_openloop 1 0.5 1000 100 3.4e39"),
                    refused("VirtualMotorLoad", "activate_motor_model 3.4e38"),
                    refused("VirtualMotorInertia", "activate_motor_model 1 1e-45")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Taken, ConsoleNumber,
    testing::Values(taken("OpenloopCurrent", "openloop 3.4e38 100"), taken("OpenloopSpeed", "openloop 1 1e30"),
                    taken("OpenloopDuty", "openloop_duty -3.4e38 100"),
                    taken("RotorLock", "rotor_lock_openloop 3.4e38 -3.4e38 0"), taken("Beep", "beep 3.4e38 3.4e38 1")),
    [](const auto& info) { return std::string(info.param.name); });

// ---- d currents ----------------------------------------------------------------------------------

// A d current held at the current limit (1e38 A is held there, a NaN asked for none) left the
// speed loop no q current beside it while the speed command was acknowledged.
class DCurrent : public testing::TestWithParam<float> {};

// The application's current command with a second (d) current, as the simulation's
// set_current gives it past the packet checks.
TEST_P(DCurrent, OfACurrentCommandLeavesTheNextSpeedCommandTurning) {
  McFirmwareDevice mc;
  const float d = GetParam();
  mc.on_thread([d] { vela::vela_mc.set_current(units::current::ampere_t(0.5f), units::current::ampere_t(d)); });
  mc.run(100ms);
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(Amperes, DCurrent,
                         testing::Values(5.0f, 1e3f, std::numeric_limits<float>::quiet_NaN(), 1e38f, -1e38f));

// The lock brake holds the rotor with a d current, which its packet gives up to any finite value.
class LockBrakeCurrent : public testing::TestWithParam<float> {};

TEST_P(LockBrakeCurrent, LeavesTheNextSpeedCommandTurning) {
  McFirmwareDevice mc;
  EXPECT_EQ(mc.exchange(make_buffer(u8{234}, GetParam(), kAcknowledge)), Packets{bytes({234, 0})});
  mc.run(100ms);
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(Amperes, LockBrakeCurrent, testing::Values(5.0f, 1e3f, 1e38f, -1e38f));

}  // namespace
}  // namespace mc_test
