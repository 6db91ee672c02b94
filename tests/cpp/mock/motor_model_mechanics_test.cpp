// The motor model's rotor and temperatures: stiction, brake, gear, the long-run rotor angle,
// the thermal model and the efficiency.
#include <gtest/gtest.h>

#include <cmath>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;
using units::angular_velocity::rpm_t;
using units::torque::newton_meter_t;

// 1 N m us / (g cm2) in rpm.
constexpr float kRpmPerTorqueTime = 95.492966f;

// A coasting K_110 (all phases floating) without friction: only the environment's torques act.
class CoastingRotor : public testing::Test {
 protected:
  CoastingRotor() {
    vela::env_state_t env;
    env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
    model_ = motor_test::make_model(motor_test::default_model("VELA_K_110"), env);
  }

  // The speed change of one interval under a torque t on the output shaft.
  float speed_change(float t) const {
    return t * kPwmPeriod30kHz.value() / (model_.hw.gear_ratio * 500.0f) * kRpmPerTorqueTime;
  }

  vela::motor_model_t model_;
};

TEST_F(CoastingRotor, StictionHoldsTheRotorUpToTheBreakAwayTorque) {
  model_.env.stiction_torque = newton_meter_t(0.5f);
  for (const float load : {0.5f, -0.5f, 0.2f}) {
    SCOPED_TRACE(testing::Message() << load << " Nm");
    model_.env.external_load = newton_meter_t(load);
    for (int i = 0; i < 1000; ++i) model_.run_motor_simulation(kPwmPeriod30kHz, false);
    EXPECT_EQ(model_.rotor_speed.value(), 0.0f);
    EXPECT_EQ(model_.e_speed.value(), 0.0f);
    EXPECT_EQ(model_.rotor_angle.value(), 0.0f);
  }
  model_.env.external_load = newton_meter_t(0.51f);
  model_.run_motor_simulation(kPwmPeriod30kHz, false);
  EXPECT_FLOAT_EQ(model_.rotor_speed.value(), speed_change(0.51f));
}

TEST_F(CoastingRotor, StictionOnlyStopsARotorSlowerThanAHundredthRpm) {
  model_.env.stiction_torque = newton_meter_t(1.0f);
  model_.set_motor_speed(rpm_t(0.02f));
  model_.run_motor_simulation(kPwmPeriod30kHz, false);
  EXPECT_EQ(model_.rotor_speed.value(), 0.02f);
  EXPECT_GT(model_.rotor_angle.value(), 0.0f);

  model_.set_motor_speed(rpm_t(-0.01f));
  model_.run_motor_simulation(kPwmPeriod30kHz, false);
  EXPECT_EQ(model_.rotor_speed.value(), 0.0f);
}

// The brake takes up to its torque away from the output-shaft torque and never reverses it.
TEST_F(CoastingRotor, BrakeReducesTheTorqueWithoutReversingIt) {
  struct brake_case_t {
    float load, brake, remaining;
  };
  const brake_case_t cases[] = {
      {0.3f, 0.1f, 0.2f}, {0.3f, 0.5f, 0.0f},   {0.3f, 0.3f, 0.0f},
      {-0.3f, 0.1f, -0.2f}, {-0.3f, 0.5f, 0.0f}, {0.0f, 0.5f, 0.0f},
  };
  for (const float gear : {1.0f, -8.0f}) {
    for (const brake_case_t& c : cases) {
      SCOPED_TRACE(testing::Message() << "gear " << gear << " load " << c.load << " brake "
                                      << c.brake);
      model_.hw.gear_ratio = gear;
      model_.set_motor_speed(rpm_t(100.0f));
      model_.env.external_load = newton_meter_t(c.load);
      model_.env.brake_torque = newton_meter_t(c.brake);
      model_.run_motor_simulation(kPwmPeriod30kHz, false);
      // Within the rounding of 100 rpm plus the change.
      EXPECT_NEAR(model_.rotor_speed.value() - 100.0f, speed_change(c.remaining), 2e-5f);
    }
  }
}

TEST_F(CoastingRotor, RotorAngleKeepsItsResolutionOverLongRuns) {
  // 1,000,000 intervals of 33.3 us at 100 rpm: 349.07 rad. A plain float sum of the 3.5e-4
  // rad steps would end 2.4 rad short.
  model_.set_motor_speed(rpm_t(100.0f));
  for (int i = 0; i < 1000000; ++i) model_.run_motor_simulation(kPwmPeriod30kHz, false);
  const double seconds = kPwmPeriod30kHz.value() * 1e-6 * 1e6;
  const double expected = 100.0 * 2.0 * 3.14159265358979 / 60.0 * seconds;
  EXPECT_NEAR(model_.rotor_angle.value(), expected, 1e-4);
  EXPECT_GE(model_.e_angle.value(), -3.1415927f);
  EXPECT_LT(model_.e_angle.value(), 3.1415927f);
}

// Held rotor with steady currents: the copper loss weights each phase by its duty, the
// winding warms towards ambient plus loss over heat transfer, and the second temperature
// follows 0.9 of every change.
TEST(MotorModelThermal, LossWarmsTheWindingThroughItsThermalCapacity) {
  vela::env_state_t env;
  env.stiction_torque = newton_meter_t(1000.0f);
  env.ambient_temp = units::temperature::celsius_t(20.0f);
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_110"), env);
  model.duty = {0.58f, 0.41f, 0.47f};
  for (int i = 0; i < 1200; ++i) model.run_motor_simulation(kPwmPeriod30kHz, false);

  float weighted = 0.0f;
  for (int k = 0; k < 3; ++k) {
    weighted += model.i_phase[k].value() * model.i_phase[k].value() * model.duty[k];
  }
  EXPECT_FLOAT_EQ(model.p_loss.value(), 710.0f * weighted / 1000.0f);

  const float before = model.motor_temp.value();
  const float before_b = model.motor_temp_b.value();
  model.run_motor_simulation(kPwmPeriod30kHz, false);
  const float rise = (model.p_loss.value() - 0.3f * (before - 20.0f)) / 10.0f *
                     kPwmPeriod30kHz.value() / 1e6f;
  // Within the rounding of a temperature near 26 degC.
  EXPECT_NEAR(model.motor_temp.value() - before, rise, 4e-6f);
  EXPECT_NEAR(model.motor_temp_b.value() - before_b, 0.9f * rise, 4e-6f);
  EXPECT_GT(model.motor_temp.value(), 25.0f);
  EXPECT_NEAR(model.motor_temp_b.value() - 25.0f, 0.9f * (model.motor_temp.value() - 25.0f),
              1e-3f);
}

TEST(MotorModelThermal, EfficiencyIsThePreviousMechanicalOverElectricalPower) {
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_110"));
  for (int i = 0; i < 3000; ++i) {
    motor_test::step_turning_with_rotor(model, 0.0f, 12.0f, kPwmPeriod30kHz);
  }
  const float p_mech = model.p_mech.value();
  const float p_elec = model.p_elec.value();
  motor_test::step_turning_with_rotor(model, 0.0f, 12.0f, kPwmPeriod30kHz);
  EXPECT_FLOAT_EQ(model.efficiency, p_mech / p_elec);
  EXPECT_GT(model.efficiency, 0.2f);
  EXPECT_LT(model.efficiency, 1.0f);
}

}  // namespace
