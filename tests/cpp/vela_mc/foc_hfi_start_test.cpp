// The two HFI sensor modes on a complete simulated actuator of each model, in simulated time:
// the injection finds the rotor angle at standstill and the speed loop turns the motor in the
// commanded direction. The start mode hands its estimate to the flux observer at once; the HFI
// mode tracks the angle with the injection at low speed and hands over to the observer above
// its speed threshold.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "mock/vela_mc/mc_simulation.h"
#include "vela_mc/vela_mc.h"

namespace {

using namespace std::chrono_literals;
using model = vela::VelaModel_wrapper_t;
using sensor_mode = vela::sensor_mode_t_wrapper_t;

struct Outcome {
  vela::FaultType fault = vela::FaultType_wrapper_t::NoFault;
  bool estimated = false;
  float output_rpm = 0.0f;
};

// Runs the actuator in the given sensor mode, commands the output speed, and reads the outcome
// after a simulated second.
Outcome run_speed_command(vela::VelaModel type, float rotor_degrees, sensor_mode::EnumType mode,
                          std::optional<float> hfi_speed_threshold_rpm, float target_rpm) {
  vela::MCSimulation sim("hfi", type);
  sim.initial_sim_state.physics.init_pos = units::angle::degree_t(rotor_degrees);
  sim.run_until_init_done();
  vela::vela_mc_conf_t conf = *sim.copy_mc_configuration();
  conf.e_angle_sensor_mode = mode;
  conf.heartbeat_timeout = units::time::millisecond_t(0.0f);  // no host sends heartbeats
  if (hfi_speed_threshold_rpm) {
    conf.hfi_speed_threshold = units::angular_velocity::rpm_t(*hfi_speed_threshold_rpm);
    // With the new mode the angle in use jumps from the sensor's to the observer's, which the
    // speed estimate shows as up to 3000 electrical rpm for a few milliseconds: a command in
    // that time would find the motor above a threshold this low.
    sim.set_configuration(conf, false);
    sim.run(20ms);
  } else {
    sim.set_configuration(conf, false);
  }
  sim.set_speed(units::angular_velocity::rpm_t(target_rpm));
  sim.run(1s);
  sim.rethrow_if_errored();

  Outcome outcome;
  sim.run_custom_task(
      "read",
      [&] {
        outcome.fault = vela::vela_mc.get_fault();
        outcome.estimated = vela::vela_mc.get_controller().is_hfi_estimation_done();
      },
      true, true);
  outcome.output_rpm = sim.get_motor_model()->get_output_shaft_speed().value();
  return outcome;
}

struct StartCase {
  vela::VelaModel type;
  // Output-shaft speed commanded.
  float target_rpm;
  // Mechanical rotor position at power-up; the observer's own start angle is 0.
  float rotor_degrees;
  // Output-shaft speed reached after a simulated second at least, in the commanded direction:
  // about half of what the models reach with their position sensor (K_110 400 rpm, K_330
  // 475 rpm; the geared models carry the environment's friction on their output and run at
  // their current limit, at 73 to 94 rpm).
  float min_rpm;
};

std::string case_name(const StartCase& c) {
  return std::string(Enumatic<vela::VelaModel>::to_string(c.type)) + "_at_" +
         std::to_string(static_cast<int>(c.rotor_degrees)) + "deg" +
         (c.target_rpm < 0.0f ? "_reverse" : "");
}
void PrintTo(const StartCase& c, std::ostream* out) {
  *out << case_name(c) << " at " << c.target_rpm << " rpm from " << c.rotor_degrees << " deg";
}
std::string param_name(const testing::TestParamInfo<StartCase>& info) {
  return case_name(info.param);
}

void expect_turns(const Outcome& outcome, const StartCase& c) {
  EXPECT_EQ(outcome.fault, vela::FaultType_wrapper_t::NoFault);
  EXPECT_TRUE(outcome.estimated) << "the start estimate stays done while the motor turns";
  EXPECT_GT(std::copysign(1.0f, c.target_rpm) * outcome.output_rpm, c.min_rpm)
      << "output " << outcome.output_rpm << " rpm";
}

class FocHfiStartMode : public testing::TestWithParam<StartCase> {};

TEST_P(FocHfiStartMode, TurnsTheMotorInTheCommandedDirection) {
  const StartCase& c = GetParam();
  expect_turns(
      run_speed_command(c.type, c.rotor_degrees, sensor_mode::HFI_START, std::nullopt, c.target_rpm),
      c);
}

INSTANTIATE_TEST_SUITE_P(Models, FocHfiStartMode,
                         testing::Values(StartCase{model::VELA_K_110, 600.0f, 20.0f, 200.0f},
                                         StartCase{model::VELA_T_110, 600.0f, 35.0f, 35.0f},
                                         StartCase{model::VELA_T_220, -600.0f, 10.0f, 45.0f},
                                         StartCase{model::VELA_K_330, 600.0f, 10.0f, 240.0f},
                                         StartCase{model::VELA_K_330, -600.0f, 25.0f, 240.0f},
                                         StartCase{model::DEV_K9, 600.0f, 40.0f, 40.0f}),
                         param_name);

// Electrical rpm. The injection's angle is new once per cycle of 32 directions (2.1 ms at 30 kHz)
// and lags the rotor by about a cycle's turn: at 1800 rpm (1.2 times this threshold, where the
// observer takes over) that is 0.4 rad. With the default threshold of 100,000 rpm the
// injection's angle stays in use at every speed, and every model faults on this command
// within 0.6 s.
constexpr float kHfiSpeedThresholdRpm = 1500.0f;

class FocHfiMode : public testing::TestWithParam<StartCase> {};

TEST_P(FocHfiMode, TurnsTheMotorInTheCommandedDirection) {
  const StartCase& c = GetParam();
  expect_turns(run_speed_command(c.type, c.rotor_degrees, sensor_mode::HFI, kHfiSpeedThresholdRpm,
                                 c.target_rpm),
               c);
}

INSTANTIATE_TEST_SUITE_P(Models, FocHfiMode,
                         testing::Values(StartCase{model::VELA_K_110, 600.0f, 10.0f, 200.0f},
                                         StartCase{model::VELA_K_110, 600.0f, 33.0f, 200.0f},
                                         StartCase{model::VELA_T_110, 600.0f, 22.0f, 35.0f},
                                         StartCase{model::VELA_T_220, -600.0f, 15.0f, 45.0f},
                                         StartCase{model::VELA_K_330, 600.0f, 7.0f, 240.0f},
                                         StartCase{model::DEV_K9, 600.0f, 41.0f, 40.0f}),
                         param_name);

}  // namespace
