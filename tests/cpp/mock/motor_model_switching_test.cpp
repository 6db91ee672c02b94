// The switching-cycle power stage: the states of one interval, their order within a cycle by
// counting direction, and agreement with the averaged stage over many cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;
using units::time::microsecond_t;
using SwitchSequence = vela::motor_model_t::SwitchSequence;

vela::motor_model_t switching_model(const char* name, const vela::env_state_t& env = {}) {
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model(name), env);
  model.averaged = false;
  return model;
}

// K_110 at rest, no current: L = (675 + 825) / 2 = 750 uH; 10 us at 48 V. The phase voltage
// is the negated bridge voltage of the state (a phase is at 0 V for its duty, so the bus is
// its off state), and the current follows the phase voltage.
TEST(SwitchingCycles, OneIntervalAppliesItsStateToThePhases) {
  struct interval_case_t {
    SwitchSequence n;
    std::size_t a, b, c;
    float sensed[3];
    float v_phase[3];
  };
  const interval_case_t cases[] = {
      {SwitchSequence::none_high, 0, 1, 2, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {SwitchSequence::one_high, 1, 0, 2, {0.0f, 48.0f, 0.0f}, {16.0f, -32.0f, 16.0f}},
      {SwitchSequence::two_high, 2, 0, 1, {48.0f, 48.0f, 0.0f}, {-16.0f, -16.0f, 32.0f}},
      {SwitchSequence::all_high, 0, 1, 2, {48.0f, 48.0f, 48.0f}, {0.0f, 0.0f, 0.0f}},
  };
  for (const interval_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.n));
    vela::motor_model_t model = switching_model("VELA_K_110");
    model.run_3_phase_sequence(microsecond_t(10.0f), c.n, c.a, c.b, c.c);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(model.v_phase_sensed[k].value(), c.sensed[k]) << "phase " << k;
      EXPECT_FLOAT_EQ(model.v_phase[k].value(), c.v_phase[k]) << "phase " << k;
      EXPECT_FLOAT_EQ(model.i_phase[k].value(), c.v_phase[k] * 10.0f / 750.0f) << "phase " << k;
    }
    const float iu = model.i_phase[0].value();
    const float iv = model.i_phase[1].value();
    const float iw = model.i_phase[2].value();
    EXPECT_FLOAT_EQ(model.id.value(), (2.0f * iu - iv - iw) / 3.0f);  // rotor at 0 rad
    EXPECT_FLOAT_EQ(model.iq.value(), (iv - iw) * 0.57735026f);
  }
}

TEST(SwitchingCycles, EmptyIntervalsChangeNothingAndBadPhasesAreRefused) {
  vela::motor_model_t model = switching_model("VELA_K_110");
  for (const float t : {0.0f, -3.0f}) {
    model.run_3_phase_sequence(microsecond_t(t), SwitchSequence::one_high, 0, 1, 2);
    EXPECT_EQ(model.v_phase_sensed[0].value(), 0.0f);
    EXPECT_EQ(model.i_phase[0].value(), 0.0f);
  }
  try {
    model.run_3_phase_sequence(microsecond_t(1.0f), SwitchSequence::one_high, 0, 0, 2);
    ADD_FAILURE() << "no error";
  } catch (const app_utils::Exception& e) {
    EXPECT_THAT(e.what(), testing::EndsWith("switching sequence needs the phases 0, 1 and 2 "
                                            "once each, not 0 0 2"));
  }
}

// The last state of a cycle shows on the sensed phase nodes: counting down a cycle ends with
// every phase at 0 V, counting up at the bus voltage, unless a duty of 0 or 1 leaves that
// state out.
TEST(SwitchingCycles, CountingDirectionOrdersTheStates) {
  struct cycle_case_t {
    bool counting_down;
    std::array<float, 3> duty;
    float sensed[3];
  };
  const cycle_case_t cases[] = {
      {true, {0.6f, 0.2f, 0.3f}, {0.0f, 0.0f, 0.0f}},
      {false, {0.6f, 0.2f, 0.3f}, {48.0f, 48.0f, 48.0f}},
      {true, {0.6f, 0.0f, 0.3f}, {0.0f, 48.0f, 0.0f}},   // ends with V alone at the bus
      {false, {1.0f, 0.2f, 0.5f}, {0.0f, 48.0f, 48.0f}},  // ends with U alone at 0 V
  };
  for (const cycle_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "down " << c.counting_down << " duty " << c.duty[0]
                                    << ", " << c.duty[1] << ", " << c.duty[2]);
    vela::motor_model_t model = switching_model("VELA_K_110");
    model.duty = c.duty;
    model.run_motor_simulation(kPwmPeriod30kHz, c.counting_down);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(model.v_phase_sensed[k].value(), c.sensed[k]) << "phase " << k;
    }
  }
}

// Each phase is at 0 V for its duty of the cycle and the phase voltage is the negated bridge
// voltage: over one cycle from rest the currents change by (d - mean d) V_bus dt / L, as the
// averaged stage drives them. A resistance of 1 mOhm keeps the voltage drop out of the way.
TEST(SwitchingCycles, CycleAppliesTheSameMeanVoltageAsTheAveragedStage) {
  const std::array<float, 3> duty = {0.7f, 0.25f, 0.4f};
  const float mean = (duty[0] + duty[1] + duty[2]) / 3.0f;
  for (const bool down : {true, false}) {
    SCOPED_TRACE(testing::Message() << "counting down " << down);
    vela::motor_model_t model = switching_model("VELA_K_110");
    model.hw.res = units::impedance::milliohm_t(1.0f);
    model.duty = duty;
    model.run_motor_simulation(kPwmPeriod30kHz, down);
    for (std::size_t k = 0; k < 3; ++k) {
      const float expected = (duty[k] - mean) * 48.0f * kPwmPeriod30kHz.value() / 750.0f;
      EXPECT_NEAR(model.i_phase[k].value(), expected, 1e-3f * std::fabs(expected))
          << "phase " << k;
    }
  }
}

TEST(SwitchingCycles, HeldRotorCurrentsReachVoltageOverResistance) {
  vela::env_state_t env;
  env.stiction_torque = units::torque::newton_meter_t(1000.0f);
  const std::array<float, 3> duty = {0.58f, 0.41f, 0.47f};
  const float mean = (duty[0] + duty[1] + duty[2]) / 3.0f;
  vela::motor_model_t model = switching_model("VELA_K_110", env);
  model.duty = duty;
  for (int i = 0; i < 1200; ++i) model.run_motor_simulation(kPwmPeriod30kHz, i % 2 == 0);
  const auto end_of_up = model.i_phase;
  model.run_motor_simulation(kPwmPeriod30kHz, true);
  EXPECT_EQ(model.rotor_speed.value(), 0.0f);
  for (std::size_t k = 0; k < 3; ++k) {
    // The ripple of one cycle averages out between the two directions.
    const float mean_current = 0.5f * (end_of_up[k].value() + model.i_phase[k].value());
    const float expected = (duty[k] - mean) * 48.0f / 0.71f;
    EXPECT_NEAR(mean_current, expected, 0.01f * std::fabs(expected)) << "phase " << k;
  }
}

// A drive turning with the rotor settles at the speed of the averaged stage (671.65 rpm for
// vq 12 V, see the physics tests), keeping the electrical angle within one turn and following
// a change of supply.
TEST(SwitchingCycles, TurningDriveSettlesWhereTheAveragedStageDoes) {
  vela::motor_model_t model = switching_model("VELA_K_110");
  for (int i = 0; i < 9000; ++i) {
    motor_test::step_turning_with_rotor(model, 0.0f, 12.0f, kPwmPeriod30kHz);
    ASSERT_GE(model.e_angle.value(), -3.1415927f);
    ASSERT_LT(model.e_angle.value(), 3.1415927f);
  }
  EXPECT_NEAR(model.rotor_speed.value(), 671.65f, 0.01f * 671.65f);

  model.env.v_supply = units::voltage::volt_t(24.0f);
  model.duty = {0.5f, 0.4f, 0.6f};
  model.run_motor_simulation(kPwmPeriod30kHz, false);
  EXPECT_EQ(model.v_bus.value(), 24.0f);
  for (const auto& v : model.v_phase_sensed) EXPECT_EQ(v.value(), 24.0f);
}

}  // namespace
