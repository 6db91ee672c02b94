// Readings at the ends of the converter's range on a complete simulated actuator, in simulated
// time: a board colder than its sensor tells reads the cold end and raises nothing, and a phase
// current beyond what the converter can read trips OverCurrent whatever threshold is set,
// before it heats the winding.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "mock/vela_mc/mc_simulation.h"
#include "vela_mc/vela_mc.h"

namespace {

using namespace std::chrono_literals;
using fault = vela::FaultType_wrapper_t;
using units::current::ampere_t;

struct Outcome {
  vela::FaultType fault = fault::NoFault;
  float board_temp = 0.0f;       // degrees Celsius, as the firmware reads it
  float abs_current = 0.0f;      // amperes, the controller's filtered motor current
  float winding_temp = 0.0f;     // degrees Celsius, the motor model's
};

Outcome read_outcome(vela::MCSimulation& sim) {
  Outcome outcome;
  sim.run_custom_task(
      "read",
      [&] {
        outcome.fault = vela::vela_mc.get_fault();
        outcome.board_temp = vela::vela_mc.temp_fet_filtered().value();
        outcome.abs_current = vela::vela_mc.get_controller().get_abs_motor_current_filtered().value();
      },
      true, true);
  outcome.winding_temp = sim.get_motor_model()->motor_temp.value();
  return outcome;
}

// The device's own configuration without the heartbeat watch: no host sends heartbeats here.
vela::vela_mc_conf_t configuration_of(const vela::MCSimulation& sim) {
  vela::vela_mc_conf_t conf = *sim.copy_mc_configuration();
  conf.heartbeat_timeout = units::time::millisecond_t(0.0f);
  return conf;
}

// ---- A board colder than its sensor tells --------------------------------------------------------

struct ColdCase {
  std::string name;
  float celsius;  // ambient and start temperature of the winding, which the sensor reads
};

void PrintTo(const ColdCase& c, std::ostream* out) { *out << c.name; }

class ColdBoard : public testing::TestWithParam<ColdCase> {};

TEST_P(ColdBoard, ReadsTheColdEndAndRaisesNothing) {
  vela::MCSimulation sim("cold", vela::VelaModel_wrapper_t::VELA_K_330);
  sim.initial_sim_state.environment.ambient_temp = units::temperature::celsius_t(GetParam().celsius);
  sim.initial_sim_state.physics.init_temp = units::temperature::celsius_t(GetParam().celsius);
  sim.run_until_init_done();
  sim.set_configuration(configuration_of(sim), false);
  sim.run(1s);
  sim.rethrow_if_errored();

  const Outcome outcome = read_outcome(sim);
  EXPECT_EQ(outcome.fault, fault::NoFault);
  // Count 4095, an open sensor's, reads absolute zero: no temperature the checks judge.
  EXPECT_FLOAT_EQ(outcome.board_temp, -273.15f);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ColdBoard,
    testing::Values(ColdCase{"colder_than_any_count", -200.0f},  // within the float range
                    ColdCase{"beyond_the_float_range_of_the_curve", -265.0f},
                    ColdCase{"absolute_zero", -273.15f}),
    [](const testing::TestParamInfo<ColdCase>& info) { return info.param.name; });

// ---- A phase current beyond the converter's full scale --------------------------------------------

struct CurrentCase {
  std::string name;
  float fault_threshold;  // phase_current_fault, amperes
  float phase_max;        // phase_current_max, amperes; the supply limit is twice it
  float command;          // amperes
  vela::FaultType expected;
};

void PrintTo(const CurrentCase& c, std::ostream* out) { *out << c.name; }

class CurrentBeyondFullScale : public testing::TestWithParam<CurrentCase> {};

// The converter reads up to about 16.5 A a phase. A braked rotor turns the whole command into
// winding heat: with the reading clipped, the current loop would drive the bridge to its limit.
TEST_P(CurrentBeyondFullScale, NeverReadsAsSafe) {
  const CurrentCase& c = GetParam();
  vela::MCSimulation sim("beyond", vela::VelaModel_wrapper_t::VELA_K_330);
  sim.initial_sim_state.environment.brake_torque = units::torque::newton_meter_t(1000.0f);
  sim.run_until_init_done();
  vela::vela_mc_conf_t conf = configuration_of(sim);
  conf.phase_current_fault = ampere_t(c.fault_threshold);
  conf.phase_current_max = ampere_t(c.phase_max);
  conf.phase_current_min = ampere_t(-c.phase_max);
  conf.supply_current_max = ampere_t(2.0f * c.phase_max);
  conf.supply_current_min = ampere_t(-2.0f * c.phase_max);
  sim.set_configuration(conf, false);
  sim.run(10ms);
  const float start_temp = sim.get_motor_model()->motor_temp.value();

  sim.set_current(ampere_t(c.command), ampere_t(0.0f));
  sim.run(200ms);
  sim.rethrow_if_errored();

  const Outcome outcome = read_outcome(sim);
  EXPECT_EQ(outcome.fault, c.expected);
  if (c.expected == fault::NoFault) {
    EXPECT_NEAR(outcome.abs_current, c.command, 0.5f);
  }
  // 12 A warms the braked winding by about 0.1 C in this time; the unread current of the old
  // road by about 50 C.
  EXPECT_LT(outcome.winding_temp - start_temp, 1.0f) << "the winding went from " << start_temp;
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CurrentBeyondFullScale,
    testing::Values(CurrentCase{"within_full_scale", 16.0f, 13.6f, 12.0f, fault::NoFault},
                    CurrentCase{"threshold_beyond_full_scale", 40.0f, 30.0f, 30.0f, fault::OverCurrent},
                    CurrentCase{"threshold_at_the_peak_limit", 47.6f, 47.6f, 20.0f, fault::OverCurrent}),
    [](const testing::TestParamInfo<CurrentCase>& info) { return info.param.name; });

}  // namespace
