// A motor-controller simulation started with unusual hardware or start values, each either
// refused when it starts, naming the member, or running: a winding of a few milliohms driven and
// released again and again turns at its no-load speed, a released rotor that a load overhauls
// runs to where friction carries it, and every start member from tiny to huge either is refused
// or lets a speed command turn the motor; none leaves the model held at rest while the
// environment is good.
//
// By default the rows of StartMembers run as tests. With VELA_SWEEP=start the whole sweep of
// start members runs instead (log-spaced magnitudes of both signs, both power stages): rows do not
// fail but each writes its outcome as a tab-separated line to VELA_SWEEP_OUT (default stdout).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/enumatic.h"
#include "app_utils/exception.h"
#include "app_utils/serial_buffer.h"
#include "mc_simulation_device.h"
#include "mock/vela/sim_thread_task.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using milliseconds = std::chrono::milliseconds;
using units::torque::newton_meter_t;

constexpr auto kK330 = vela::VelaModel_wrapper_t::VELA_K_330;
constexpr float kCommandedRpm = 300.0f;
constexpr milliseconds kSlice{20};
constexpr milliseconds kTurnBound{1000};

bool turns_by_the_command(float rpm) { return rpm > 0.1f * kCommandedRpm && rpm < 1.5f * kCommandedRpm; }

// A K_330 simulation with the start state given, on its own USB link, without the node's
// heartbeat watch: the tests give commands through the simulation, as a script does.
class StartedController {
 public:
  explicit StartedController(const std::function<void(vela::initial_sim_state_t&)>& start) {
    sim.get_reply_sender().print_log_texts = false;
    start(sim.initial_sim_state);
  }
  // Empty when started; else the refusal's text.
  std::string start() {
    try {
      boot(sim);
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }
  vela::MCSimulation sim{"m", vela::get_defaults(kK330), configuration()};

  float output_rpm() { return sim.get_motor_model()->get_output_shaft_speed().value(); }

 private:
  static vela::vela_mc_conf_t configuration() {
    vela::vela_mc_conf_t conf;
    vela::set_defaults(conf, kK330, "m");
    conf.heartbeat_timeout = units::time::millisecond_t(0.0f);
    return conf;
  }
};

// ---- A winding of a few milliohms -------------------------------------------------------------

class LowResistanceDevice : public testing::TestWithParam<float> {};

// 51.9 V, no friction, the firmware configured with the data sheet's 63 mOhm: duty 0.95 for
// 0.5 s, released for 0.1 s, three times. Every round turns near the no-load speed of that
// duty, about 4,800 rpm.
TEST_P(LowResistanceDevice, TurnsOnEveryRoundOfADutyAndARelease) {
  StartedController controller([](vela::initial_sim_state_t& start) {
    start.hardware.res = units::impedance::milliohm_t(GetParam());
    start.environment.v_supply = units::voltage::volt_t(51.9f);
    start.environment.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  });
  ASSERT_EQ(controller.start(), "");
  for (int round = 0; round < 3; ++round) {
    controller.sim.set_dutycycle(units::dutycycle_dim::dutycycle_t(0.95f));
    controller.sim.run(milliseconds{500});
    const float rpm = controller.output_rpm();
    EXPECT_GT(rpm, 4000.0f) << "round " << round;
    EXPECT_LT(rpm, 6000.0f) << "round " << round;
    controller.sim.release_motor();
    controller.sim.run(milliseconds{100});
  }
}

INSTANTIATE_TEST_SUITE_P(Windings, LowResistanceDevice, testing::Values(63.0f, 10.0f, 5.0f, 2.0f, 0.0f),
                         [](const auto& info) {
                           return "Of" + std::to_string(static_cast<int>(info.param)) + "mOhm";
                         });

// ---- A load that overhauls the released rotor --------------------------------------------------

class OverhauledDevice : public testing::TestWithParam<float> {};

// The default friction (0.001 N m per rpm) carries the load at load / 0.001 rpm, which the
// released rotor reaches within a second (its time constant is about 11 ms).
TEST_P(OverhauledDevice, RunsTheReleasedRotorToWhereFrictionCarriesTheLoad) {
  StartedController controller([](vela::initial_sim_state_t&) {});
  ASSERT_EQ(controller.start(), "");
  controller.sim.set_speed(units::angular_velocity::rpm_t(kCommandedRpm));
  controller.sim.run(milliseconds{100});
  controller.sim.release_motor();
  controller.sim.run(milliseconds{10});
  vela::env_state_t environment = controller.sim.get_env_input();
  environment.external_load = newton_meter_t(GetParam());
  controller.sim.set_env_input(environment);
  controller.sim.run(milliseconds{1000});
  const float carried = GetParam() / 0.001f;
  EXPECT_NEAR(controller.output_rpm(), carried, 0.02f * std::fabs(carried));
}

INSTANTIATE_TEST_SUITE_P(Loads, OverhauledDevice, testing::Values(10.0f, 20.0f, -20.0f, 40.0f),
                         [](const auto& info) {
                           const int load = static_cast<int>(info.param);
                           return (load < 0 ? "OfMinus" : "Of") + std::to_string(std::abs(load)) + "Nm";
                         });

// ---- Start members from tiny to huge -----------------------------------------------------------

enum class Stage { Averaged, Switching };

struct StartRow {
  std::string member;  // as the refusal names it, below initial_sim_state
  float value;
  Stage stage;
};

void give(vela::initial_sim_state_t& start, const StartRow& row) {
  vela::motor_hw_params_t& hw = start.hardware;
  if (row.member == "hardware.res") hw.res = units::impedance::milliohm_t(row.value);
  if (row.member == "hardware.ld") hw.ld = units::inductance::microhenry_t(row.value);
  if (row.member == "hardware.lq") hw.lq = units::inductance::microhenry_t(row.value);
  if (row.member == "hardware.flux_linkage") hw.flux_linkage = units::magnetic_flux::milliweber_t(row.value);
  if (row.member == "hardware.thermal_capacity") {
    hw.thermal_capacity = units::temperature::joule_per_celsius_t(row.value);
  }
  if (row.member == "hardware.heat_transfer") hw.heat_transfer = units::temperature::watt_per_celsius_t(row.value);
  if (row.member == "physics.init_temp") start.physics.init_temp = units::temperature::celsius_t(row.value);
}

// The model's parameter text names the member without its record.
std::string_view bare_name(std::string_view member) { return member.substr(member.find('.') + 1); }

struct StartOutcome {
  // refused; turns; held (the model steps no more); fault (the firmware stops the motor on a
  // fault it names); still (the model steps, but the motor does not turn by the command: a
  // winding or magnet too weak for it)
  std::string name;
  std::string refusal;
  float rpm = 0.0f;
  vela::FaultType fault = vela::FaultType_wrapper_t::NoFault;
};

StartOutcome run_row(const StartRow& row) {
  StartedController controller([&](vela::initial_sim_state_t& start) { give(start, row); });
  StartOutcome outcome;
  outcome.refusal = controller.start();
  if (!outcome.refusal.empty()) {
    outcome.name = "refused";
    return outcome;
  }
  controller.sim.get_motor_model()->averaged = row.stage == Stage::Averaged;
  const bool acknowledged =
      request_replies(controller.sim, app_utils::serial::make_buffer(std::uint8_t{232}, kCommandedRpm,
                                                                     std::uint8_t{1})) == Packets{vela_test::bytes({232, 0})};
  std::uint64_t steps_before_slice = 0;
  for (milliseconds ran{0}; ran < kTurnBound && !turns_by_the_command(outcome.rpm); ran += kSlice) {
    steps_before_slice = controller.sim.get_num_model_steps();
    controller.sim.run(kSlice);
    outcome.rpm = controller.output_rpm();
  }
  const bool stepping = controller.sim.get_num_model_steps() > steps_before_slice;
  outcome.fault =
      vela::read_on_sim_thread_and_wait<vela::FaultType>(controller.sim, [] { return vela::vela_mc.get_fault(); });
  if (turns_by_the_command(outcome.rpm)) {
    outcome.name = "turns";
  } else if (!stepping) {
    outcome.name = "held";
  } else if (!acknowledged || outcome.fault != vela::FaultType_wrapper_t::NoFault) {
    outcome.name = "fault";
  } else {
    outcome.name = "still";
  }
  return outcome;
}

std::string row_name(const StartRow& row) {
  std::ostringstream name;
  name << bare_name(row.member) << "_" << row.value << (row.stage == Stage::Averaged ? "_Averaged" : "_Switching");
  std::string text;
  for (const char c : name.str()) {
    if (c == '-') {
      text += "Minus";
    } else if (c == '.') {
      text += 'p';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      text += c;
    }
  }
  return text;
}

bool full_sweep() {
  const char* sweep = std::getenv("VELA_SWEEP");
  return sweep != nullptr && std::string_view(sweep) == "start";
}

// Representative rows: the good values, the refusals at their edges, the values too weak to turn
// the motor, and the values that held the model for good before (a winding of a few milliohms,
// an inductance or a thermal capacity far below the interval's, a resistance far above it in
// switching cycles).
std::vector<StartRow> representative_rows() {
  std::vector<StartRow> rows;
  const auto add = [&](const char* member, std::initializer_list<float> values, Stage stage = Stage::Averaged) {
    for (const float value : values) rows.push_back({member, value, stage});
  };
  add("hardware.res", {-1.0f, 0.0f, 1.0f, 5.0f, 63.0f, 1e6f});
  add("hardware.res", {63.0f, 1e20f}, Stage::Switching);
  add("hardware.ld", {0.0f, 1e-3f, 1e3f, 3.4e38f});
  add("hardware.lq", {-1.0f, 1e-3f});
  add("hardware.flux_linkage", {-1.0f, 1e-3f, 3.899073f, 1e20f});
  add("hardware.thermal_capacity", {0.0f, 1e-6f, 10.0f});
  add("hardware.heat_transfer", {-1.0f, 0.0f, 1e6f});
  add("physics.init_temp", {-274.0f, -40.0f, 60.0f, 1086.0f});
  return rows;
}

std::vector<StartRow> sweep_rows() {
  std::vector<StartRow> rows;
  const char* members[] = {"hardware.res",           "hardware.ld",           "hardware.lq",
                           "hardware.flux_linkage",  "hardware.thermal_capacity", "hardware.heat_transfer"};
  const float magnitudes[] = {0.0f, 1e-30f, 1e-6f, 1e-3f, 1.0f, 1e3f, 1e6f, 1e10f, 1e20f, 3.4e38f};
  for (const Stage stage : {Stage::Averaged, Stage::Switching}) {
    for (const char* member : members) {
      for (const float magnitude : magnitudes) {
        rows.push_back({member, magnitude, stage});
        if (magnitude != 0.0f) rows.push_back({member, -magnitude, stage});
      }
    }
    for (const float temp : {-1e30f, -274.0f, -273.15f, -200.0f, 0.0f, 25.0f, 500.0f, 1085.0f, 1086.0f, 1e6f}) {
      rows.push_back({"physics.init_temp", temp, stage});
    }
  }
  return rows;
}

std::vector<StartRow> rows() { return full_sweep() ? sweep_rows() : representative_rows(); }

// The rows known to stay still, with why: a motor too weak for the command is no hold.
bool too_weak_to_turn(const StartRow& row) {
  return (row.member == "hardware.res" && row.value >= 1e6f) ||
         (row.member == "hardware.flux_linkage" && row.value <= 1e-3f);
}

void write_sweep_line(const StartRow& row, const StartOutcome& outcome) {
  std::string_view refusal = app_utils::stripTrace(outcome.refusal);
  refusal.remove_prefix(std::min(refusal.size(), refusal.find_first_not_of(" \n")));
  std::ostringstream line;
  line << row.member << '\t' << row.value << '\t' << (row.stage == Stage::Averaged ? "Averaged" : "Switching") << '\t'
       << outcome.name << '\t' << outcome.rpm << '\t' << Enumatic<vela::FaultType>::to_string(outcome.fault) << '\t'
       << refusal;
  const char* path = std::getenv("VELA_SWEEP_OUT");
  if (path == nullptr) {
    std::cout << line.str() << std::endl;
    return;
  }
  std::ofstream(path, std::ios::app) << line.str() << std::endl;
}

class StartMembers : public testing::TestWithParam<StartRow> {};

TEST_P(StartMembers, AreRefusedNamingTheMemberOrLetASpeedCommandTurnTheMotor) {
  const StartRow& row = GetParam();
  const StartOutcome outcome = run_row(row);
  if (full_sweep()) {
    write_sweep_line(row, outcome);
    return;
  }
  if (outcome.name == "refused") {
    EXPECT_THAT(outcome.refusal, testing::AnyOf(testing::HasSubstr("initial_sim_state member " + row.member),
                                                testing::HasSubstr("motor model parameter " +
                                                                   std::string(bare_name(row.member)))));
    return;
  }
  EXPECT_NE(outcome.name, "held") << "the model holds at rest in a good environment";
  if (too_weak_to_turn(row)) {
    EXPECT_EQ(outcome.name, "still") << outcome.rpm << " rpm";
  } else {
    EXPECT_EQ(outcome.name, "turns") << outcome.rpm << " rpm, fault " << Enumatic<vela::FaultType>::to_string(outcome.fault);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, StartMembers, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<StartRow>& info) { return row_name(info.param); });

}  // namespace
}  // namespace mc_sim_test
