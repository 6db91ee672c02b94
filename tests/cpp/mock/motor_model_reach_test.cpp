// What the motor model reaches at its ordinary cost: windings of a few milliohms and lossless
// ones driven near their no-load speed, and a released rotor that a load overhauls to its
// friction's speed, each within kMaxSpeedSubsteps sub-steps per interval and without failing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;
using units::angular_velocity::rpm_t;

const motor_test::default_model_t& k330() { return motor_test::default_model("VELA_K_330"); }

constexpr int kIntervalsPerSecond = 30000;

// The fewest sub-steps an interval may be cut into.
constexpr float kShortestSubstep = kPwmPeriod30kHz.value() / vela::motor_model_t::kMaxSpeedSubsteps;

// One interval driven with vq volts along q at the rotor's angle halfway through it, as a
// field-oriented drive that makes up for the turn within its period does.
void step_ahead_of_the_rotor(vela::motor_model_t& model, float vq) {
  const float angle = model.e_angle.value() + model.e_speed.value() * kPwmPeriod30kHz.value() * 0.5e-6f;
  model.duty = motor_test::duties_for(model, -vq * std::sin(angle), vq * std::cos(angle));
  model.run_motor_simulation(kPwmPeriod30kHz, false);
}

struct winding_case_t {
  const char* name;
  float res_mohm;
};

class LowResistance : public testing::TestWithParam<winding_case_t> {};

// A K_330 on 51.9 V without friction, turning at its no-load speed for 95 % of the full voltage,
// driven with that voltage along q for 0.5 s and released for 0.1 s, three times: it turns on
// near that speed, no interval taking more than kMaxSpeedSubsteps sub-steps. (With little
// resistance and no friction nothing holds the speed where it is: the saliency's reluctance
// torque lifts it while the d-current settles.)
TEST_P(LowResistance, RunsAtItsNoLoadSpeedAtTheOrdinaryCost) {
  vela::env_state_t env;
  env.v_supply = units::voltage::volt_t(51.9f);
  env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  vela::motor_model_t model = motor_test::make_model(k330(), env);
  model.hw.res = units::impedance::milliohm_t(GetParam().res_mohm);
  const float vq = 0.95f * motor_test::full_duty_voltage(model);
  const float no_load_rpm = vq / (k330().flux_linkage_mwb * 1e-3f) / 14.0f * 30.0f / 3.1415927f;
  model.set_motor_speed(rpm_t(no_load_rpm));

  float fewest_substep = kPwmPeriod30kHz.value();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int interval = 0; interval < kIntervalsPerSecond / 2; ++interval) {
      ASSERT_NO_THROW(step_ahead_of_the_rotor(model, vq)) << "interval " << interval;
      fewest_substep = std::min(fewest_substep, model.step_dt.value());
    }
    EXPECT_GT(model.rotor_speed.value(), 0.8f * no_load_rpm);
    EXPECT_LT(model.rotor_speed.value(), 2.0f * no_load_rpm);
    model.duty = {vela::motor_model_state_t::kFloating, vela::motor_model_state_t::kFloating,
                  vela::motor_model_state_t::kFloating};
    for (int interval = 0; interval < kIntervalsPerSecond / 10; ++interval) {
      ASSERT_NO_THROW(model.run_motor_simulation(kPwmPeriod30kHz, false)) << "released, interval " << interval;
    }
  }
  EXPECT_GE(fewest_substep, kShortestSubstep);
}

INSTANTIATE_TEST_SUITE_P(Windings, LowResistance,
                         testing::Values(winding_case_t{"DataSheet63mOhm", 63.0f}, winding_case_t{"Of5mOhm", 5.0f},
                                         winding_case_t{"Of1mOhm", 1.0f}, winding_case_t{"Lossless", 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

struct load_case_t {
  const char* name;
  float load_nm;
};

class OverhaulingLoad : public testing::TestWithParam<load_case_t> {};

// A released K_330 under a load beyond anything its stiction holds, with the default viscous
// friction (0.001 N m per rpm): it runs to where the friction carries the load, load / 0.001
// rpm, and a driven interval then takes it over within kMaxSpeedSubsteps sub-steps.
TEST_P(OverhaulingLoad, RunsTheReleasedRotorToWhereFrictionCarriesIt) {
  vela::motor_model_t model = motor_test::make_model(k330());
  model.env.external_load = units::torque::newton_meter_t(GetParam().load_nm);
  const float carried_rpm = GetParam().load_nm / model.env.friction.value();
  for (int interval = 0; interval < kIntervalsPerSecond / 5; ++interval) {
    ASSERT_NO_THROW(model.run_motor_simulation(kPwmPeriod30kHz, false)) << "coasting, interval " << interval;
  }
  EXPECT_NEAR(model.rotor_speed.value(), carried_rpm, 0.01f * std::fabs(carried_rpm));

  for (int interval = 0; interval < 100; ++interval) {
    ASSERT_NO_THROW(motor_test::step_turning_with_rotor(model, 0.0f, 0.0f, kPwmPeriod30kHz)) << "driven, interval "
                                                                                             << interval;
    EXPECT_GE(model.step_dt.value(), kShortestSubstep);
  }
  // The shorted windings brake it, never reversing it.
  EXPECT_GT(model.rotor_speed.value() * carried_rpm, 0.0f);
  EXPECT_LT(std::fabs(model.rotor_speed.value()), std::fabs(carried_rpm) * 1.01f);
}

INSTANTIATE_TEST_SUITE_P(Loads, OverhaulingLoad,
                         testing::Values(load_case_t{"Of10Nm", 10.0f}, load_case_t{"Of20Nm", 20.0f},
                                         load_case_t{"OfMinus20Nm", -20.0f}, load_case_t{"Of50Nm", 50.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
