// The exact step of the motor model's currents: where it takes over from the explicit steps, it
// gives the currents the explicit steps converge to, closer than they do at their own limit.
#include <gtest/gtest.h>

#include <cmath>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;

// The zero vector of a K_330 at 25,000 rad/s, a speed at which the explicit step needs about 61
// sub-steps to stay stable, from id = -1 A and iq = 2 A.
vela::motor_model_t shorted_at_speed() {
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_330"));
  model.set_e_speed(units::angular_velocity::radian_per_second_t(25000.0f));
  model.id = units::current::ampere_t(-1.0f);
  model.iq = units::current::ampere_t(2.0f);
  model.duty = {0.5f, 0.5f, 0.5f};
  return model;
}

TEST(ExactSteps, GiveTheCurrentsTheExplicitStepsConvergeTo) {
  vela::motor_model_t converged = shorted_at_speed();
  converged.substep_factor = 20000;
  converged.run_motor_simulation(kPwmPeriod30kHz, false);

  vela::motor_model_t at_the_limit = shorted_at_speed();
  at_the_limit.run_motor_simulation(kPwmPeriod30kHz, false);
  ASSERT_LE(at_the_limit.step_dt.value() * 48.0f, kPwmPeriod30kHz.value()) << "explicit steps near their limit";

  // As many exact sub-steps as the rotor's turn asks: 0.83 rad in steps of at most 0.05 rad.
  vela::motor_model_t exact = shorted_at_speed();
  constexpr int kExactSubsteps = 17;
  const units::time::microsecond_t h = kPwmPeriod30kHz / kExactSubsteps;
  for (int i = 0; i < kExactSubsteps; ++i) {
    exact.run_electrical_dq_exact(h);
    exact.run_mechanics(h);
  }
  const auto error = [&](const vela::motor_model_t& m) {
    return std::hypot(m.id.value() - converged.id.value(), m.iq.value() - converged.iq.value());
  };
  EXPECT_LT(error(exact), 0.01f);
  EXPECT_LT(error(exact), error(at_the_limit) / 5.0f);
}

// Without resistance at standstill the currents change by the applied voltage alone, as the
// explicit step has them.
TEST(ExactSteps, OfLosslessWindingsAtStandstillFollowTheVoltage) {
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_330"));
  model.hw.res = units::impedance::milliohm_t(0.0f);
  model.v_applied_alpha = units::voltage::volt_t(2.0f);
  vela::motor_model_t exact = model;
  model.run_electrical_dq(kPwmPeriod30kHz);
  exact.run_electrical_dq_exact(kPwmPeriod30kHz);
  EXPECT_FLOAT_EQ(exact.id.value(), model.id.value());
  EXPECT_EQ(exact.iq.value(), 0.0f);
}

}  // namespace
