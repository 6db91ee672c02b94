// The HFI start mode on a complete simulated actuator of each model, in simulated time: the
// injection finds the rotor angle at standstill, hands it to the flux observer, and from then on
// the speed loop turns the motor in the commanded direction with the observer's angle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <string>

#include "mock/vela_mc/mc_simulation.h"
#include "vela_mc/vela_mc.h"

namespace {

using namespace std::chrono_literals;
using model = vela::VelaModel_wrapper_t;
using sensor_mode = vela::sensor_mode_t_wrapper_t;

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
  return std::string(Enumatic<vela::VelaModel>::to_string(c.type)) +
         (c.target_rpm < 0.0f ? "_reverse" : "");
}
void PrintTo(const StartCase& c, std::ostream* out) {
  *out << case_name(c) << " at " << c.target_rpm << " rpm from " << c.rotor_degrees << " deg";
}

class FocHfiStartMode : public testing::TestWithParam<StartCase> {};

TEST_P(FocHfiStartMode, TurnsTheMotorInTheCommandedDirection) {
  const StartCase& c = GetParam();
  vela::MCSimulation sim("hfi_start", c.type);
  sim.initial_sim_state.physics.init_pos = units::angle::degree_t(c.rotor_degrees);
  sim.run_until_init_done();
  vela::vela_mc_conf_t conf = *sim.copy_mc_configuration();
  conf.e_angle_sensor_mode = sensor_mode::HFI_START;
  conf.heartbeat_timeout = units::time::millisecond_t(0.0f);  // no host sends heartbeats
  sim.set_configuration(conf, false);
  sim.set_speed(units::angular_velocity::rpm_t(c.target_rpm));
  sim.run(1s);
  sim.rethrow_if_errored();

  vela::FaultType fault = vela::FaultType_wrapper_t::NoFault;
  bool estimated = false;
  sim.run_custom_task(
      "read",
      [&] {
        fault = vela::vela_mc.get_fault();
        estimated = vela::vela_mc.get_controller().is_hfi_estimation_done();
      },
      true, true);
  const float output_rpm = sim.get_motor_model()->get_output_shaft_speed().value();
  EXPECT_EQ(fault, vela::FaultType_wrapper_t::NoFault);
  EXPECT_TRUE(estimated) << "the start estimate stays done while the motor turns";
  EXPECT_GT(std::copysign(1.0f, c.target_rpm) * output_rpm, c.min_rpm)
      << "output " << output_rpm << " rpm";
}

INSTANTIATE_TEST_SUITE_P(Models, FocHfiStartMode,
                         testing::Values(StartCase{model::VELA_K_110, 600.0f, 20.0f, 200.0f},
                                         StartCase{model::VELA_T_110, 600.0f, 35.0f, 35.0f},
                                         StartCase{model::VELA_T_220, -600.0f, 10.0f, 45.0f},
                                         StartCase{model::VELA_K_330, 600.0f, 10.0f, 240.0f},
                                         StartCase{model::VELA_K_330, -600.0f, 25.0f, 240.0f},
                                         StartCase{model::DEV_K9, 600.0f, 40.0f, 40.0f}),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           return case_name(info.param);
                         });

}  // namespace
