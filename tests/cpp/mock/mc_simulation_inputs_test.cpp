// The inputs a user gives a motor-controller simulation beside its links: environment values and
// start state the motor model cannot run with are refused when given, and a model step that still
// fails while running (a load integrated past the float range) leaves the device running.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "mc_simulation_device.h"
#include "mock/vela/sim_thread_task.h"
#include "mock/vela_mc/runnable_motor_model.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "test_support/thrown_message.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using vela_test::thrown_message;
using units::torque::newton_meter_t;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Environments the model judges when they are given ---------------------------------------

struct EnvironmentCase {
  const char* name;
  std::function<void(vela::env_state_t&)> change;
  std::string refusal;  // empty: taken
};

class RunnableEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(RunnableEnvironment, IsTakenOrRefusedWithTheMemberTheValueAndWhy) {
  vela::env_state_t env;
  GetParam().change(env);
  const auto judge = [&] { vela::require_runnable_environment(env, 1.0f, "environment"); };
  if (GetParam().refusal.empty()) {
    EXPECT_NO_THROW(judge());
  } else {
    EXPECT_EQ(thrown_message(judge), GetParam().refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Members, RunnableEnvironment,
    testing::Values(
        EnvironmentCase{"Defaults", [](vela::env_state_t&) {}, ""},
        EnvironmentCase{"SupplyAtItsLimit", [](auto& e) { e.v_supply = units::voltage::volt_t(-749999.0f); }, ""},
        EnvironmentCase{"SupplyBeyondTheSubSteps", [](auto& e) { e.v_supply = units::voltage::volt_t(750000.0f); },
                        "the environment member v_supply must lie within 749999 V either way, the most the motor "
                        "model's sub-steps follow, not 750000 V"},
        EnvironmentCase{"SupplyNaN", [](auto& e) { e.v_supply = units::voltage::volt_t(kNaN); },
                        "the environment member v_supply must be finite, not nan V"},
        EnvironmentCase{"InertiaZero", [](auto& e) { e.inertia = units::mechanics::gram_cm2_t(0.0f); },
                        "the environment member inertia must be above 0, not 0 g_cm2"},
        EnvironmentCase{"InertiaSubnormal", [](auto& e) { e.inertia = units::mechanics::gram_cm2_t(1e-45f); },
                        "the environment member inertia must be large enough with hardware.gear_ratio 1 for a finite "
                        "change of speed, not 1.4013e-45 g_cm2"},
        EnvironmentCase{"InertiaHuge", [](auto& e) { e.inertia = units::mechanics::gram_cm2_t(3.4e38f); }, ""},
        EnvironmentCase{"InertiaInfinite", [](auto& e) { e.inertia = units::mechanics::gram_cm2_t(kInf); },
                        "the environment member inertia must be finite, not inf g_cm2"},
        EnvironmentCase{"LoadHuge", [](auto& e) { e.external_load = newton_meter_t(3.4e38f); }, ""},
        EnvironmentCase{"LoadNegativeInfinite", [](auto& e) { e.external_load = newton_meter_t(-kInf); },
                        "the environment member external_load must be finite, not -inf Nm"},
        EnvironmentCase{"BrakeNegative", [](auto& e) { e.brake_torque = newton_meter_t(-1.0f); }, ""},
        EnvironmentCase{"BrakeNaN", [](auto& e) { e.brake_torque = newton_meter_t(kNaN); },
                        "the environment member brake_torque must be finite, not nan Nm"},
        EnvironmentCase{"StictionNegative", [](auto& e) { e.stiction_torque = newton_meter_t(-3.4e38f); }, ""},
        EnvironmentCase{"FrictionNegative",
                        [](auto& e) { e.friction = units::torque::newton_meter_per_rpm_t(-1.0f); },
                        "the environment member friction must be 0 or above, not -1 Nm_per_rpm"},
        EnvironmentCase{"AmbientInfinite", [](auto& e) { e.ambient_temp = units::temperature::celsius_t(kInf); },
                        "the environment member ambient_temp must be finite, not inf degC"},
        EnvironmentCase{"McuNaN", [](auto& e) { e.mcu_temp = units::temperature::celsius_t(kNaN); },
                        "the environment member mcu_temp must be finite, not nan degC"}),
    [](const testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.name); });

// ---- Start states the model judges before it starts ---------------------------------------------

struct StartCase {
  const char* name;
  std::function<void(vela::initial_sim_state_t&)> change;
  std::string refusal;  // empty: taken
};

class RunnableStart : public testing::TestWithParam<StartCase> {};

// A VELA_K_330's start state (rotor inertia 1077.55 g cm2, gear ratio 1) with one change.
TEST_P(RunnableStart, IsTakenOrRefusedWithTheMembersTheValuesAndWhy) {
  vela::initial_sim_state_t start;
  start.hardware = vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_330);
  GetParam().change(start);
  const auto judge = [&] { vela::require_runnable_start(start); };
  if (GetParam().refusal.empty()) {
    EXPECT_NO_THROW(judge());
  } else {
    EXPECT_EQ(thrown_message(judge), GetParam().refusal);
  }
}

using units::mechanics::gram_cm2_t;

INSTANTIATE_TEST_SUITE_P(
    Members, RunnableStart,
    testing::Values(
        StartCase{"Defaults", [](vela::initial_sim_state_t&) {}, ""},
        StartCase{"GearRatioSubnormal", [](auto& s) { s.hardware.gear_ratio = 1e-45f; },
                  "the initial_sim_state member hardware.gear_ratio must be large enough with hardware.inertia "
                  "1077.55 g_cm2 for a finite change of speed, not 1.4013e-45"},
        StartCase{"EnvironmentInertiaSubnormalOverAMasslessRotor",
                  [](auto& s) {
                    s.hardware.inertia = gram_cm2_t(0.0f);
                    s.environment.inertia = gram_cm2_t(1e-45f);
                  },
                  "the initial_sim_state member environment.inertia must be large enough with hardware.gear_ratio 1 "
                  "for a finite change of speed, not 1.4013e-45 g_cm2"},
        StartCase{"RotorInertiaSubnormalInAMasslessEnvironment",
                  [](auto& s) {
                    s.hardware.inertia = gram_cm2_t(1e-45f);
                    s.environment.inertia = gram_cm2_t(0.0f);
                  },
                  "the initial_sim_state member hardware.inertia must be large enough with hardware.gear_ratio 1 for "
                  "a finite change of speed, not 1.4013e-45 g_cm2"},
        StartCase{"GearRatioAndInertiaSmallTogether",
                  [](auto& s) {
                    s.hardware.gear_ratio = -1e-20f;
                    s.hardware.inertia = gram_cm2_t(1e-20f);
                    s.environment.inertia = gram_cm2_t(1e-20f);
                  },
                  "the initial_sim_state member hardware.gear_ratio must be large enough with environment.inertia "
                  "1e-20 g_cm2 for a finite change of speed, not -1e-20"},
        StartCase{"SupplyInfinite", [](auto& s) { s.environment.v_supply = units::voltage::volt_t(kInf); },
                  "the initial_sim_state environment member v_supply must be finite, not inf V"}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- A running simulation and its model's failures -------------------------------------------

class McSimulationInputs : public testing::Test {
 protected:
  void SetUp() override {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
  }

  float rotor_rpm() { return sim.get_motor_model()->rotor_speed.value(); }

  void give_load(newton_meter_t load) {
    vela::env_state_t environment = sim.get_env_input();
    environment.external_load = load;
    sim.set_env_input(environment);
  }

  // The rotor's speed 300 ms into a speed command of 300 rpm.
  float rpm_after_a_speed_command() {
    sim.set_speed(units::angular_velocity::rpm_t(300.0f));
    sim.run(300ms);
    return rotor_rpm();
  }

  vela::MCSimulation sim{"m", vela::VelaModel_wrapper_t::VELA_K_110};
};

// A load written straight into the environment is integrated past the float range while the
// motor turns: the model rests and is held there, the firmware lets the motor go, and the device
// runs on; the model steps again once the environment changes.
TEST_F(McSimulationInputs, AFailedModelStepHoldsTheModelAtRestUntilTheEnvironmentChanges) {
  ASSERT_GT(rpm_after_a_speed_command(), 10.0f);
  give_load(newton_meter_t(1e30f));
  sim.run(200ms);
  EXPECT_TRUE(sim.is_running());
  EXPECT_EQ(rotor_rpm(), 0.0f) << "held at rest";
  const std::uint64_t steps = sim.get_num_model_steps();
  sim.run(20ms);
  EXPECT_EQ(sim.get_num_model_steps(), steps) << "not stepped while its environment stays";
  EXPECT_FALSE(vela::read_on_sim_thread_and_wait<bool>(sim, [] { return vela::vela_mc.is_running(); }))
      << "the firmware let the motor go";

  give_load(newton_meter_t(0.0f));
  EXPECT_GT(rpm_after_a_speed_command(), 10.0f) << "turns again on a good value";
}

// An ambient temperature beyond the winding's range fails a step and holds the model; a change of
// another member ends the hold while that ambient stays, before the firmware has let the motor go;
// then every member is good: the model steps on from the good ambient, and a speed command turns
// the motor. (The winding used to start again from the ambient beyond its range, and the good
// environment after it found it there and held it.)
class AmbientBeyondTheWinding : public McSimulationInputs, public testing::WithParamInterface<float> {};

TEST_P(AmbientBeyondTheWinding, HoldsTheModelUntilTheAmbientIsGoodWhateverChangedBefore) {
  const vela::env_state_t good = sim.get_env_input();
  vela::env_state_t environment = good;
  environment.ambient_temp = units::temperature::celsius_t(GetParam());
  sim.set_env_input(environment);
  // The step that fails, then the next ones: the hold may end before the firmware has let the
  // motor go, while the model rests unstepped.
  sim.run(1us);
  environment.external_load = newton_meter_t(0.01f);
  sim.set_env_input(environment);
  sim.run(1us);
  sim.set_env_input(good);
  sim.run(20ms);
  const std::uint64_t steps = sim.get_num_model_steps();
  sim.run(20ms);
  EXPECT_GT(sim.get_num_model_steps(), steps) << "steps in the good environment";
  EXPECT_NEAR(sim.get_motor_model()->motor_temp.value(), good.ambient_temp.value(), 1.0f);
  EXPECT_GT(rpm_after_a_speed_command(), 10.0f);
}

INSTANTIATE_TEST_SUITE_P(Ends, AmbientBeyondTheWinding, testing::Values(3.4e38f, -3.4e38f),
                         [](const auto& info) { return info.param > 0.0f ? "Hot" : "Cold"; });

// A start the model cannot run from is refused before anything starts, so the simulation starts
// once the value is good; a run that would start it is refused the same way and leaves no pause
// condition behind.
TEST_F(McSimulationInputs, ARefusedStartLeavesTheSimulationAsItWas) {
  sim.reset();
  const units::inductance::microhenry_t good = sim.initial_sim_state.hardware.ld;
  sim.initial_sim_state.hardware.ld = units::inductance::microhenry_t(0.0f);
  EXPECT_EQ(thrown_message([&] { sim.init(false); }), "motor model parameter ld must be above 0, not 0 uH");
  EXPECT_FALSE(sim.is_running());
  EXPECT_EQ(thrown_message([&] { sim.run(10ms); }), "motor model parameter ld must be above 0, not 0 uH");
  EXPECT_FALSE(sim.has_pause_condition());

  sim.initial_sim_state.hardware.ld = good;
  boot(sim);
  EXPECT_GT(rpm_after_a_speed_command(), 10.0f);
}

}  // namespace
}  // namespace mc_sim_test
