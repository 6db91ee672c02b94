// Values a controller cannot run with, sent to a running firmware as raw packets over its USB
// link: motion targets that are not finite, and configurations with a member that is not finite
// or a divisor of zero. The firmware leaves its targets and its live and stored configurations
// as they were, and the actuator turns on the next speed command. A NaN that reaches the
// control loops some other way is gone with the next finite command or configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_utils/serial_buffer.h"
#include "mc_turns.h"
#include "test_support/bytes.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
using conf_t = vela::vela_mc_conf_t;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The controller's mode and the targets that motion commands set (the q current is the speed
// loop's output meanwhile).
struct Targets {
  vela::ControlMode_wrapper_t::EnumType mode;
  float current_d, duty, speed, position;
  bool operator==(const Targets&) const = default;
};

Targets targets(McFirmwareDevice& mc) {
  return mc.read([] {
    const vela::foc_controller_t& foc = vela::vela_mc.get_controller();
    return Targets{foc.control_mode, foc.current_cmd_d.value(), foc.duty_target.value(), foc.speed_target.value(),
                   foc.position_target.value()};
  });
}

// ---- Motion targets ----------------------------------------------------------------------------

struct MotionCase {
  const char* name;
  u8 id;
  float value;
};

void PrintTo(const MotionCase& c, std::ostream* out) { *out << c.name; }

class NonFiniteMotionTarget : public testing::TestWithParam<MotionCase> {};

TEST_P(NonFiniteMotionTarget, IsNotAcknowledgedLeavesTheTargetsAndTheNextSpeedCommandTurns) {
  McFirmwareDevice mc;
  // Turning first, so that the targets the packet must leave are not all zero.
  expect_it_turns(mc);
  const Targets before = targets(mc);
  EXPECT_EQ(mc.exchange(make_buffer(GetParam().id, GetParam().value, kAcknowledge)), Packets{});
  EXPECT_EQ(targets(mc), before);
  mc.run(100ms);
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, NonFiniteMotionTarget,
    testing::Values(MotionCase{"CurrentNaN", 241, kNaN}, MotionCase{"CurrentInf", 241, kInf},
                    MotionCase{"CurrentMinusInf", 241, -kInf}, MotionCase{"PositionNaN", 240, kNaN},
                    MotionCase{"PositionInf", 240, kInf}, MotionCase{"TorqueNaN", 242, kNaN},
                    MotionCase{"TorqueInf", 242, kInf}, MotionCase{"BrakeCurrentNaN", 250, kNaN},
                    MotionCase{"LockBrakeNaN", 234, kNaN}, MotionCase{"DutyCycleNaN", 231, kNaN},
                    MotionCase{"SpeedNaN", 232, kNaN}, MotionCase{"SpeedInf", 232, kInf}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Configurations ----------------------------------------------------------------------------

// The member index of a member, as a packet byte.
template <class F>
u8 index_of(F conf_t::* member) {
  return static_cast<u8>(conf_t::member_index(member));
}

struct ConfigurationCase {
  const char* name;
  // The request, built from the live configuration.
  std::function<Packet(const conf_t&)> request;
  Packets replies;
};

void PrintTo(const ConfigurationCase& c, std::ostream* out) { *out << c.name; }

// A SetVelaConf request that stores every member of the live configuration, one of them
// changed; the node answers ERROR.
ConfigurationCase whole_record(const char* name, std::function<void(conf_t&)> change) {
  return {name,
          [change](const conf_t& live) {
            conf_t conf = live;
            change(conf);
            return joined(bytes({13, 1, 0}), members_of(conf));
          },
          {bytes({13, 1})}};
}

class UnrunnableConfiguration : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(UnrunnableConfiguration, IsNeitherAppliedNorStoredAndTheNextSpeedCommandTurns) {
  McFirmwareDevice mc;
  const conf_t live = live_configuration(mc);
  const conf_t stored = stored_configuration(mc);
  EXPECT_EQ(mc.exchange(GetParam().request(live)), GetParam().replies);
  EXPECT_EQ(live_configuration(mc), live);
  EXPECT_EQ(stored_configuration(mc), stored);
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(
    WholeRecord, UnrunnableConfiguration,
    testing::Values(
        whole_record("PhaseCurrentMaxNaN", [](conf_t& c) { c.phase_current_max = units::current::ampere_t(kNaN); }),
        whole_record("SpeedKpNaN", [](conf_t& c) { c.speed_kp = kNaN; }),
        whole_record("CurrentKpNaN", [](conf_t& c) { c.current_kp = units::impedance::ohm_t(kNaN); }),
        whole_record("CurrentKiInf", [](conf_t& c) { c.current_ki = units::observer::ohm_per_second_t(kInf); }),
        whole_record("HeartbeatTimeoutInf",
                     [](conf_t& c) { c.heartbeat_timeout = units::time::millisecond_t(kInf); }),
        whole_record("GearRatioZero", [](conf_t& c) { c.gear_ratio = 0.0f; }),
        whole_record("GearRatioMinusInf", [](conf_t& c) { c.gear_ratio = -kInf; }),
        whole_record("PolePairsZero", [](conf_t& c) { c.pole_pairs = 0; })),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SingleValues, UnrunnableConfiguration,
    testing::Values(
        ConfigurationCase{"PushSingleParamPhaseCurrentMaxNaN",
                          [](const conf_t&) {
                            return make_buffer(u8{253}, u8{1}, index_of(&conf_t::phase_current_max), kNaN);
                          },
                          {bytes({253, 1})}},
        ConfigurationCase{"PushSingleParamGearRatioZero",
                          [](const conf_t&) { return make_buffer(u8{253}, u8{1}, index_of(&conf_t::gear_ratio), 0.0f); },
                          {bytes({253, 1})}},
        ConfigurationCase{"PushSingleParamPolePairsZero",
                          [](const conf_t&) { return make_buffer(u8{253}, u8{0}, index_of(&conf_t::pole_pairs), u8{0}); },
                          {bytes({253, 1})}},
        ConfigurationCase{"MaxCurrentNaN", [](const conf_t&) { return make_buffer(u8{246}, kNaN, kAcknowledge); }, {}},
        ConfigurationCase{"SpeedGainsNaN",
                          [](const conf_t&) { return make_buffer(u8{236}, kNaN, 0.02f, 0.0001f, kAcknowledge); },
                          {}},
        ConfigurationCase{"PositionZeroNaN",
                          [](const conf_t&) { return make_buffer(u8{251}, u8{1}, kNaN); },
                          {make_buffer(u8{251}, u8{1}, 0.0f)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record stored before such records were refused, or past the checks, is treated at start-up
// as one that cannot be read: the fault EEPROMRead and the declared defaults.
TEST(UnrunnableStoredConfiguration, IsTreatedAtStartUpAsOneThatCannotBeRead) {
  for (const auto& [name, change] : std::initializer_list<std::pair<const char*, std::function<void(conf_t&)>>>{
           {"current_kp inf", [](conf_t& c) { c.current_kp = units::impedance::ohm_t(kInf); }},
           {"e_speed_obs_kp nan", [](conf_t& c) { c.e_speed_obs_kp = units::frequency::hertz_t(kNaN); }},
           {"gear_ratio 0", [](conf_t& c) { c.gear_ratio = 0.0f; }}}) {
    SCOPED_TRACE(name);
    conf_t stored = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
    change(stored);
    McFirmwareDevice mc(stored, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
    EXPECT_EQ(mc.read([] { return vela::vela_mc.get_fault(); }), vela::FaultType_wrapper_t::EEPROMRead);
    // No controller, no converted sample: the board's temperature is not measured, not hot.
    EXPECT_TRUE(mc.read([] { return std::isnan(vela::vela_mc.state.board_temp.value()); }));
    EXPECT_EQ(live_configuration(mc), conf_t{});
  }
}

// ---- State the loops take in some other way ----------------------------------------------------

using sensor_mode = vela::sensor_mode_t_wrapper_t;

struct LoopCase {
  const char* name;
  // Puts a value the controller cannot run with into it, on the firmware's thread.
  std::function<void()> spoil;
  // The stored configuration the device starts with.
  conf_t start = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  // Whether a speed command of 0 brings the actuator to rest before the spoil: the HFI tracker
  // carries its states only at low speed, where its angle is in use.
  bool at_rest = false;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

// A live member changed in place, past every check.
template <class F>
LoopCase live_member(const char* name, F conf_t::* member, F bad) {
  return {name, [member, bad] { vela::vela_mc.get_configuration().*member = bad; }};
}

// The HFI sensor mode with the tracker of one axis, whose angle and speed carry over from step
// to step; its angle is in use up to 1500 electrical rpm.
conf_t hfi_tracking_configuration() {
  conf_t conf = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  conf.e_angle_sensor_mode = sensor_mode::HFI;
  conf.hfi_flavor = vela::mc_hfi_style_wrapper_t::HFI_dqCoupling;
  conf.hfi_speed_threshold = units::angular_velocity::rpm_t(1500.0f);
  return conf;
}

// The case in the HFI mode, spoilt with the actuator at rest.
LoopCase tracking_at_rest(LoopCase c) {
  c.start = hfi_tracking_configuration();
  c.at_rest = true;
  return c;
}

// The float inside a unit value, which holds nothing else.
template <class U>
float& raw(U& value) {
  static_assert(sizeof(U) == sizeof(float) && std::is_standard_layout_v<U>);
  return *reinterpret_cast<float*>(&value);
}

// The states that the control step and the speed loop carry from one step to the next and
// advance from their own value, and that a target, gain, limit or filter constant can make
// non-finite (whatever is recomputed from scratch each step leaves a NaN behind by itself). The
// position loop rests its own when it starts; the HFI tracker's are below.
std::vector<std::pair<const char*, float*>> carried_states(vela::foc_controller_t& foc) {
  return {{"phase", &raw(foc.phase)},
          {"sensor_e_offset", &raw(foc.sensor_e_offset)},
          {"pll_phase", &raw(foc.pll_phase)},
          {"e_speed", &raw(foc.e_speed)},
          {"e_speed_fast", &raw(foc.e_speed_fast)},
          {"e_speed_faster", &raw(foc.e_speed_faster)},
          {"obs_x1", &raw(foc.obs_x1)},
          {"obs_x2", &raw(foc.obs_x2)},
          {"speed_setpoint", &raw(foc.speed_setpoint)},
          {"speed_i", &foc.speed_i},
          {"speed_d_filtered", &foc.speed_d_filtered},
          {"speed_prev_error", &foc.speed_prev_error},
          {"vd_int", &raw(foc.vd_int)},
          {"vq_int", &raw(foc.vq_int)},
          {"duty_integrator", &foc.duty_integrator},
          {"id_filter", &raw(foc.id_filter)},
          {"iq_filter", &raw(foc.iq_filter)},
          {"mod_alpha_filtered", &foc.mod_alpha_filtered},
          {"mod_beta_filtered", &foc.mod_beta_filtered}};
}

// The angle and speed of the HFI tracker of one axis, which it advances from their own value.
std::vector<std::pair<const char*, float*>> hfi_tracker_states(vela::foc_controller_t& foc) {
  return {{"hfi_angle", &raw(foc.hfi_angle)}, {"hfi_speed", &raw(foc.hfi_speed)}};
}

class NonFiniteLoopState : public testing::TestWithParam<LoopCase> {};

TEST_P(NonFiniteLoopState, IsGoneWithTheNextFiniteCommandOrConfiguration) {
  McFirmwareDevice mc(GetParam().start, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  const conf_t good = live_configuration(mc);
  expect_it_turns(mc);
  if (GetParam().at_rest) {
    EXPECT_EQ(mc.exchange(make_buffer(u8{232}, 0.0f, kAcknowledge)), Packets{bytes({232, 0})});
    mc.run(200ms);
  }
  mc.on_thread(GetParam().spoil);
  mc.run(100ms);
  mc.on_thread([&] {
    vela::vela_mc.get_configuration() = good;
    vela::vela_mc.set_configuration(reflexio::reflexio_view<const conf_t>{{}, &good});
  });
  expect_it_turns(mc);
  mc.on_thread([hfi = good.e_angle_sensor_mode == sensor_mode::HFI] {
    vela::foc_controller_t& foc = vela::vela_mc.get_controller();
    std::vector<std::pair<const char*, float*>> states = carried_states(foc);
    if (hfi) {
      const auto tracker = hfi_tracker_states(foc);
      states.insert(states.end(), tracker.begin(), tracker.end());
    }
    for (const auto& [name, state] : states) EXPECT_TRUE(std::isfinite(*state)) << name << " stays " << *state;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Controller, NonFiniteLoopState,
    testing::Values(
        LoopCase{"CurrentTarget",
                 [] {
                   vela::vela_mc.get_controller().set_current(units::current::ampere_t(kNaN),
                                                              units::current::ampere_t(0.0f));
                 }},
        LoopCase{"PositionTarget",
                 [] { vela::vela_mc.get_controller().set_position_target(units::angle::degree_t(kInf)); }},
        LoopCase{"DutyCycleTarget",
                 [] { vela::vela_mc.get_controller().set_dutycycle(units::dutycycle_dim::dutycycle_t(kNaN)); }},
        LoopCase{"DCurrentTarget",
                 [] {
                   vela::vela_mc.get_controller().set_current(units::current::ampere_t(0.5f),
                                                              units::current::ampere_t(kNaN));
                 }},
        LoopCase{"SpeedObserver",
                 [] {
                   vela::foc_controller_t& foc = vela::vela_mc.get_controller();
                   foc.pll_phase = units::angle::radian_t(kNaN);
                   foc.e_speed = units::angular_velocity::radian_per_second_t(kInf);
                 }},
        LoopCase{"EveryCarriedState",
                 [] {
                   for (const auto& [name, state] : carried_states(vela::vela_mc.get_controller())) *state = kNaN;
                 }},
        LoopCase{"OpenloopSpeed",
                 [] {
                   vela::foc_controller_t& foc = vela::vela_mc.get_controller();
                   foc.set_openloop(units::current::ampere_t(1.0f), units::angular_velocity::rpm_t(0.0f));
                   foc.openloop_mode_speed = units::angular_velocity::radian_per_second_t(kInf);
                 }},
        // The HFI tracker moves the sensor offset in the encoder mode: a NaN there left every
        // sensor angle NaN, and the good configuration, with the same encoder_e_offset, left it.
        LoopCase{"SensorOffset",
                 [] { vela::vela_mc.get_controller().sensor_e_offset = units::angle::degree_t(kNaN); }},
        tracking_at_rest(LoopCase{"HfiTracker",
                                  [] {
                                    vela::foc_controller_t& foc = vela::vela_mc.get_controller();
                                    foc.hfi_angle = units::angle::radian_t(kNaN);
                                    foc.hfi_speed = units::angular_velocity::radian_per_second_t(kNaN);
                                  }}),
        // At standstill a gain beyond the float range turned the tracker by NaN, and the good
        // gain left its angle and speed NaN.
        tracking_at_rest(live_member("HfiGain", &conf_t::hfi_gain,
                                     units::frequency::hertz_t(std::numeric_limits<float>::max()))),
        live_member("PhaseCurrentMax", &conf_t::phase_current_max, units::current::ampere_t(kNaN)),
        live_member("SpeedKp", &conf_t::speed_kp, kNaN),
        live_member("CurrentKp", &conf_t::current_kp, units::impedance::ohm_t(kNaN)),
        live_member("GearRatio", &conf_t::gear_ratio, 0.0f),
        live_member("PolePairs", &conf_t::pole_pairs, u8{0})),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mc_test
