// The motor model's set-up and one step at a time: defaults, init, angles and speeds, the
// coasting step, the sub-step rule, the Euler equations and the parameter errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;
using units::angle::degree_t;
using units::angle::radian_t;
using units::angular_velocity::radian_per_second_t;
using units::angular_velocity::rpm_t;
using units::time::microsecond_t;

const motor_test::default_model_t& k110() { return motor_test::default_model("VELA_K_110"); }
const motor_test::default_model_t& k330() { return motor_test::default_model("VELA_K_330"); }

TEST(MotorModelSetUp, MemberDefaultsLeaveEveryPhaseFloating) {
  const vela::motor_model_t model;
  for (const float d : model.duty) EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(model.e_sincos, std::complex<float>(1.0f, 0.0f));
  EXPECT_EQ(model.substep_factor, 0);
  EXPECT_TRUE(model.averaged);
  EXPECT_EQ(model.hw.pole_pairs, 7u);
  EXPECT_EQ(model.env.v_supply.value(), 48.0f);
  EXPECT_EQ(model.id.value(), 0.0f);
  EXPECT_EQ(model.motor_temp.value(), 0.0f);
  EXPECT_EQ(model.i_phase[2].value(), 0.0f);
}

TEST(MotorModelSetUp, InitCopiesParametersAndSetsTheInitialState) {
  vela::motor_hw_params_t hw = motor_test::hardware_of(k110());  // rotor 114.05 g cm2
  hw.encoder_e_offset = degree_t(15.0f);
  vela::env_state_t env;
  env.v_supply = units::voltage::volt_t(24.0f);
  vela::initial_state_t initial;
  initial.init_pos = degree_t(30.0f);
  initial.init_speed = rpm_t(100.0f);
  initial.init_temp = units::temperature::celsius_t(31.0f);

  vela::motor_model_t model;
  model.init(hw, initial, env);
  EXPECT_EQ(model.env.inertia.value(), 500.0f);
  EXPECT_EQ(model.v_bus.value(), 24.0f);
  EXPECT_FLOAT_EQ(model.rotor_angle.value(), 0.52359878f);
  // 30 deg x 7 pole pairs - 15 deg = 195 deg, normalised to -165 deg.
  EXPECT_FLOAT_EQ(model.e_angle.value(), -2.8797933f);
  // The firmware's fast sine and cosine (error about 0.001).
  EXPECT_NEAR(model.e_sincos.real(), std::cos(-2.8797933f), 1.5e-3f);
  EXPECT_NEAR(model.e_sincos.imag(), std::sin(-2.8797933f), 1.5e-3f);
  EXPECT_EQ(model.rotor_speed.value(), 100.0f);
  EXPECT_FLOAT_EQ(model.e_speed.value(), 73.303829f);  // 700 rpm
  EXPECT_EQ(model.motor_temp.value(), 31.0f);
  EXPECT_EQ(model.motor_temp_b.value(), 31.0f);

  env.inertia = units::mechanics::gram_cm2_t(50.0f);
  model.init(hw, initial, env);
  EXPECT_EQ(model.env.inertia.value(), 114.05f);  // never below the rotor's own
}

TEST(MotorModelSetUp, PhaseAndSpeedSettersKeepRotorAndElectricalValuesTogether) {
  vela::motor_model_t model = motor_test::make_model(k110());
  model.hw.encoder_e_offset = degree_t(15.0f);

  model.set_phase(radian_t(7.0f));
  EXPECT_FLOAT_EQ(model.get_phase().value(), 7.0f - 6.2831855f);
  // From the argument before normalisation: (401.07 deg - 15 deg) / 7.
  EXPECT_FLOAT_EQ(model.get_motor_pos().value(), (7.0f * 57.29578f - 15.0f) / 7.0f);

  model.set_e_speed(radian_per_second_t(70.0f));
  EXPECT_FLOAT_EQ(model.get_motor_speed().value(), 95.492966f);  // 10 rad/s
  EXPECT_FLOAT_EQ(model.get_e_speed().value(), 668.45074f);     // 70 rad/s in rpm

  model.set_motor_speed(rpm_t(-300.0f));
  EXPECT_FLOAT_EQ(model.e_speed.value(), -219.91149f);  // -2100 rpm
  model.hw.gear_ratio = -8.0f;
  EXPECT_FLOAT_EQ(model.get_output_shaft_speed().value(), 37.5f);
}

TEST(MotorModelSetUp, AbsoluteAngleFollowsEncoderPlacement) {
  struct angle_case_t {
    bool on_rotor, flipped;
    float expected_deg;
  };
  const angle_case_t cases[] = {
      {false, false, -28.647890f},  // minus half the rotor angle (gear -2)
      {false, true, 28.647890f},
      {true, false, 57.295780f},
      {true, true, -57.295780f},
  };
  vela::motor_model_t model = motor_test::make_model(k110());
  model.hw.gear_ratio = -2.0f;
  model.rotor_angle = radian_t(1.0f);
  for (const angle_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "on rotor " << c.on_rotor << " flipped " << c.flipped);
    model.hw.encoder_on_rotor = c.on_rotor;
    model.hw.encoder_flipped = c.flipped;
    EXPECT_FLOAT_EQ(model.get_absolute_angle().value(), c.expected_deg);
  }
  EXPECT_FLOAT_EQ(model.get_output_shaft_pos().value(), -28.647890f);
}

TEST(MotorModelSetUp, EffectiveDInductanceFallsForPositiveCurrent) {
  vela::motor_model_t model = motor_test::make_model(k110());  // ld 675 uH, fraction 0.1
  EXPECT_FLOAT_EQ(model.calc_effective_ld().value(), 607.5f);
  model.id = units::current::ampere_t(2.0f);
  EXPECT_FLOAT_EQ(model.calc_effective_ld().value(), 607.5f);
  model.id = units::current::ampere_t(-0.5f);
  EXPECT_FLOAT_EQ(model.calc_effective_ld().value(), 742.5f);
}

TEST(MotorModelStep, FloatingPhasesLetTheRotorCoast) {
  const float driven_duty[] = {0.5f, 0.3f, 0.2f};
  for (int floating = 0; floating < 3; ++floating) {
    SCOPED_TRACE(testing::Message() << "floating phase " << floating);
    vela::motor_model_t model = motor_test::make_model(k110());
    model.set_motor_speed(rpm_t(100.0f));
    model.id = units::current::ampere_t(3.0f);
    model.v_applied_alpha = units::voltage::volt_t(5.0f);
    for (int k = 0; k < 3; ++k) model.duty[k] = k == floating ? NAN : driven_duty[k];
    const float bemf = model.e_speed.value() * 8.204299f / 1000.0f;

    model.run_motor_simulation(kPwmPeriod30kHz, true);
    EXPECT_EQ(model.bemf.value(), bemf);
    EXPECT_EQ(model.vq.value(), bemf);
    EXPECT_EQ(model.vd.value(), 0.0f);
    EXPECT_EQ(model.id.value(), 0.0f);
    EXPECT_EQ(model.iq.value(), 0.0f);
    EXPECT_EQ(model.torque.value(), 0.0f);
    EXPECT_EQ(model.v_applied_alpha.value(), 0.0f);
    EXPECT_EQ(model.step_dt, kPwmPeriod30kHz);
    // The star point floats: the lowest terminal sits at ground, the others above it by the
    // back-EMF between them.
    const float lowest =
        std::min({model.v_phase[0].value(), model.v_phase[1].value(), model.v_phase[2].value()});
    EXPECT_LT(lowest, 0.0f);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(model.i_phase[k].value(), 0.0f);
      EXPECT_EQ(model.v_phase_sensed[k].value(), model.v_phase[k].value() - lowest);
    }
    EXPECT_NEAR(std::hypot(model.v_alpha.value(), model.v_beta.value()), bemf, 2e-3f * bemf);
    EXPECT_EQ(model.i_bus.value(), 0.0f);
    EXPECT_EQ(model.p_elec.value(), 0.0f);
    EXPECT_EQ(model.p_loss.value(), 0.0f);
    // Only friction: 0.001 Nm/rpm on 500 g cm2 over 33.3 us.
    EXPECT_FLOAT_EQ(model.rotor_speed.value(),
                    100.0f * std::exp(-0.001f / 500.0f * kPwmPeriod30kHz.value() * 95.492966f));
  }
}

// Sub-steps observed through step_dt. The applied voltage of duties 50 % is zero, so the
// change is minus the voltage applied before.
TEST(MotorModelStep, SubStepsFollowTheConfiguredRuleAtLowSpeed) {
  struct substep_case_t {
    float delta_alpha, delta_beta;
    std::int32_t factor;
    int substeps;
  };
  const substep_case_t cases[] = {
      {3.7f, -1.2f, 0, 4},   // one plus one per whole volt
      {0.0f, 0.0f, 0, 1},    {0.99f, -0.99f, 0, 1}, {-1.2f, 2.5f, 0, 3},
      {-2.5f, 0.0f, -1, 5},  // two per whole volt
      {10.0f, 0.0f, 3, 3},   // fixed
      {0.0f, 0.0f, 2, 2},
  };
  for (const substep_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "change " << c.delta_alpha << ", " << c.delta_beta
                                    << " factor " << c.factor);
    vela::motor_model_t model = motor_test::make_model(k110());
    model.substep_factor = c.factor;
    model.v_applied_alpha = units::voltage::volt_t(-c.delta_alpha);
    model.v_applied_beta = units::voltage::volt_t(-c.delta_beta);
    model.duty = {0.5f, 0.5f, 0.5f};
    model.run_motor_simulation(kPwmPeriod30kHz, false);
    EXPECT_FLOAT_EQ(model.step_dt.value(), kPwmPeriod30kHz.value() / c.substeps);
  }
}

// One explicit Euler step of the d-q currents with the values before the step (rad/s, uH,
// mOhm, mWb, us).
struct euler_step_t {
  float id, iq;
};

euler_step_t euler_step(const vela::motor_model_t& before, float v_alpha, float v_beta,
                        float h) {
  const float c = before.e_sincos.real();
  const float s = before.e_sincos.imag();
  const float vd = v_alpha * c + v_beta * s;
  const float vq = v_beta * c - v_alpha * s;
  const float w = before.e_speed.value();
  const float ld = before.calc_effective_ld().value();
  const float lq = before.hw.lq.value();
  const float r = before.hw.res.value();
  const float psi = before.hw.flux_linkage.value();
  const float id = before.id.value();
  const float iq = before.iq.value();
  return {id + (vd * 1e6f + w * lq * iq - r * id * 1000.0f) * h / ld / 1e6f,
          iq + (vq - w * psi / 1000.0f - w * ld * id / 1e6f - r * iq / 1000.0f) * h / lq};
}

TEST(MotorModelStep, OneStepFollowsTheEulerEquations) {
  vela::motor_model_t model = motor_test::make_model(k110());
  model.set_phase(radian_t(0.7f));
  model.set_e_speed(radian_per_second_t(500.0f));
  model.id = units::current::ampere_t(1.5f);
  model.iq = units::current::ampere_t(-2.0f);
  model.duty = {0.62f, 0.41f, 0.47f};
  // The averaged bridge applies the Clarke transform of the duties times the bus voltage.
  const float v_alpha = (2.0f * 0.62f - 0.41f - 0.47f) / 3.0f * 48.0f;
  const float v_beta = (0.41f - 0.47f) / std::sqrt(3.0f) * 48.0f;
  model.v_applied_alpha = units::voltage::volt_t(v_alpha);
  model.v_applied_beta = units::voltage::volt_t(v_beta);
  const vela::motor_model_t before = model;

  model.run_motor_simulation(kPwmPeriod30kHz, false);
  ASSERT_EQ(model.step_dt, kPwmPeriod30kHz);
  EXPECT_NEAR(model.v_applied_alpha.value(), v_alpha, 1e-5f);
  EXPECT_NEAR(model.v_applied_beta.value(), v_beta, 1e-5f);
  EXPECT_NEAR(model.duty_alpha, 1.5f * v_alpha / 48.0f, 1e-6f);
  const euler_step_t expected = euler_step(before, model.v_applied_alpha.value(),
                                           model.v_applied_beta.value(), kPwmPeriod30kHz.value());
  EXPECT_FLOAT_EQ(model.id.value(), expected.id);
  EXPECT_FLOAT_EQ(model.iq.value(), expected.iq);
  // Torque from the new currents with the effective d-inductance (id >= 0: 607.5 uH).
  EXPECT_FLOAT_EQ(model.torque.value(),
                  1.5f * 7.0f * (8.204299f * 1000.0f + (607.5f - 825.0f) * expected.id) *
                      expected.iq / 1e6f);
  // Sensed phase nodes at the sampling instant: all at 0 V counting down, at the bus counting
  // up.
  for (const auto& v : model.v_phase_sensed) EXPECT_EQ(v.value(), 48.0f);
  model.run_motor_simulation(kPwmPeriod30kHz, true);
  for (const auto& v : model.v_phase_sensed) EXPECT_EQ(v.value(), 0.0f);
}

// The zero vector (every phase at 50 %) of a K_330 at 30 kHz: below the single step's
// stability limit (about 4,430 rad/s with id < 0) the step is the configured one with the
// equations' exact result; above it sub-steps are added.
TEST(MotorModelStep, SpeedAddsSubStepsOnlyWhereTheSingleStepIsUnstable) {
  for (const float w : {1000.0f, 4300.0f, 4600.0f, 8000.0f, 20000.0f}) {
    SCOPED_TRACE(testing::Message() << w << " rad/s");
    vela::motor_model_t model = motor_test::make_model(k330());
    model.set_e_speed(radian_per_second_t(w));
    model.id = units::current::ampere_t(-1.0f);
    model.iq = units::current::ampere_t(2.0f);
    model.duty = {0.5f, 0.5f, 0.5f};
    const vela::motor_model_t before = model;
    model.run_motor_simulation(kPwmPeriod30kHz, false);
    if (w < 4434.0f) {
      ASSERT_EQ(model.step_dt, kPwmPeriod30kHz);
      const euler_step_t expected = euler_step(before, 0.0f, 0.0f, kPwmPeriod30kHz.value());
      EXPECT_FLOAT_EQ(model.id.value(), expected.id);
      EXPECT_FLOAT_EQ(model.iq.value(), expected.iq);
    } else {
      EXPECT_LT(model.step_dt.value(), kPwmPeriod30kHz.value() / 1.5f);
      // Bounded by the short-circuit currents' scale, psi / Ld = 21 A.
      EXPECT_LT(std::hypot(model.id.value(), model.iq.value()), 25.0f);
    }
  }
}

struct parameter_error_case_t {
  const char* message;
  std::function<void(vela::motor_model_t&)> spoil;
};

// Resistance divides nothing: lossless windings coast with the phases floating, and driven
// their currents stay bounded; at speed, where no explicit step decays, they take exact steps,
// as few as the rotor's turn asks.
TEST(MotorModelStep, LosslessWindingsAreAMotorToo) {
  vela::motor_model_t coasting = motor_test::make_model(k110());
  coasting.hw.res = units::impedance::milliohm_t(0.0f);
  coasting.set_motor_speed(rpm_t(100.0f));
  coasting.run_motor_simulation(kPwmPeriod30kHz, true);
  // Only friction, as with any resistance.
  EXPECT_FLOAT_EQ(coasting.rotor_speed.value(),
                  100.0f * std::exp(-0.001f / 500.0f * kPwmPeriod30kHz.value() * 95.492966f));

  for (const float w : {0.0f, 1000.0f, 20000.0f}) {
    SCOPED_TRACE(testing::Message() << w << " rad/s");
    vela::motor_model_t model = motor_test::make_model(k330());
    model.hw.res = units::impedance::milliohm_t(0.0f);
    model.set_e_speed(radian_per_second_t(w));
    model.id = units::current::ampere_t(-1.0f);
    model.iq = units::current::ampere_t(2.0f);
    model.duty = {0.5f, 0.5f, 0.5f};
    model.run_motor_simulation(kPwmPeriod30kHz, false);
    // One step at standstill and at 1,000 rad/s (0.033 rad a period), 14 at 20,000 rad/s.
    EXPECT_EQ(model.step_dt.value(),
              kPwmPeriod30kHz.value() / (w < 20000.0f ? 1.0f : 14.0f));
    float largest = 0.0f;
    for (int interval = 1; interval < 3000; ++interval) {
      model.run_motor_simulation(kPwmPeriod30kHz, false);
      largest = std::max(largest, std::hypot(model.id.value(), model.iq.value()));
    }
    // Bounded by the short-circuit currents' scale, psi / Ld = 21 A.
    EXPECT_LT(std::hypot(model.id.value(), model.iq.value()), 25.0f);
    EXPECT_LT(largest, 50.0f);
  }
}

TEST(MotorModelStep, UnusableParametersAreRefused) {
  using units::inductance::microhenry_t;
  const parameter_error_case_t cases[] = {
      {"motor model parameter gear_ratio must be a number other than 0, not 0",
       [](vela::motor_model_t& m) { m.hw.gear_ratio = 0.0f; }},
      {"motor model parameter pole_pairs must be 1 or more, not 0",
       [](vela::motor_model_t& m) { m.hw.pole_pairs = 0; }},
      {"motor model parameter res must be 0 or above, not -1 mOhm",
       [](vela::motor_model_t& m) { m.hw.res = units::impedance::milliohm_t(-1.0f); }},
      {"motor model parameter res must be 0 or above, not nan mOhm",
       [](vela::motor_model_t& m) { m.hw.res = units::impedance::milliohm_t(NAN); }},
      {"motor model parameter ld must be above 0, not -1 uH",
       [](vela::motor_model_t& m) { m.hw.ld = microhenry_t(-1.0f); }},
      {"motor model parameter lq must be above 0, not nan uH",
       [](vela::motor_model_t& m) { m.hw.lq = microhenry_t(NAN); }},
      {"motor model parameter mag_sat_frac must lie between -1 and 1, not 1",
       [](vela::motor_model_t& m) { m.hw.mag_sat_frac = 1.0f; }},
      {"motor model parameter thermal_capacity must be above 0, not 0 J_per_degC",
       [](vela::motor_model_t& m) {
         m.hw.thermal_capacity = units::temperature::joule_per_celsius_t(0.0f);
       }},
      {"motor model parameter environment inertia must be above 0, not 0 g_cm2",
       [](vela::motor_model_t& m) { m.env.inertia = units::mechanics::gram_cm2_t(0.0f); }},
  };
  for (const parameter_error_case_t& c : cases) {
    SCOPED_TRACE(c.message);
    for (const bool floating : {true, false}) {
      vela::motor_model_t model = motor_test::make_model(k110());
      if (!floating) model.duty = {0.5f, 0.5f, 0.5f};
      c.spoil(model);
      try {
        model.run_motor_simulation(kPwmPeriod30kHz, false);
        ADD_FAILURE() << "no error";
      } catch (const app_utils::Exception& e) {
        EXPECT_THAT(e.what(), testing::EndsWith(c.message));
      }
    }
  }
}

TEST(MotorModelStep, IntervalsThatCannotBeIntegratedAreRefused) {
  vela::motor_model_t model = motor_test::make_model(k110());
  try {
    model.run_motor_simulation(microsecond_t(-1.0f), false);
    ADD_FAILURE() << "no error";
  } catch (const app_utils::Exception& e) {
    EXPECT_THAT(e.what(),
                testing::EndsWith("motor model interval must not be negative, not -1 us"));
  }
  try {
    model.run_motor_simulation(microsecond_t(std::numeric_limits<float>::infinity()), false);
    ADD_FAILURE() << "no error";
  } catch (const app_utils::Exception& e) {
    EXPECT_THAT(e.what(), testing::EndsWith("motor model interval must be finite, not inf us"));
  }

  for (const float w : {1e30f, std::numeric_limits<float>::infinity(), NAN}) {
    SCOPED_TRACE(testing::Message() << w << " rad/s");
    model.e_speed = radian_per_second_t(w);
    model.duty = {0.5f, 0.5f, 0.5f};
    try {
      model.run_motor_simulation(kPwmPeriod30kHz, false);
      ADD_FAILURE() << "no error";
    } catch (const app_utils::Exception& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("needs more than 1000000 sub-steps"));
    }
  }
}

// A load that drives the rotor faster than a driven interval can follow fails the step that
// does it, coasting or driven, while the load is still there; a speed that a step only lowers
// is the next driven step's to judge.
TEST(MotorModelStep, AStepThatDrivesTheSpeedBeyondWhatADrivenIntervalFollowsFails) {
  for (const bool floating : {true, false}) {
    SCOPED_TRACE(floating ? "coasting" : "driven");
    vela::motor_model_t model = motor_test::make_model(k330());
    if (!floating) model.duty = {0.5f, 0.5f, 0.5f};
    model.env.external_load = units::torque::newton_meter_t(1e30f);
    try {
      model.run_motor_simulation(kPwmPeriod30kHz, false);
      ADD_FAILURE() << "no error";
    } catch (const app_utils::Exception& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("motor model electrical speed rose from 0 rad_per_s to "));
      EXPECT_THAT(e.what(), testing::EndsWith("in an interval of 33.333332 us, beyond the 64 sub-steps a "
                                              "driven interval as long may take: the torque on the rotor is "
                                              "too large for the model"));
    }
  }

  vela::motor_model_t coasting = motor_test::make_model(k330());
  coasting.set_motor_speed(rpm_t(1e30f));
  EXPECT_NO_THROW(coasting.run_motor_simulation(kPwmPeriod30kHz, false));
  EXPECT_LT(coasting.rotor_speed.value(), 1e30f) << "friction slows it";
}

TEST(MotorModelStep, DriveInputsMustBeDutiesOrFloating) {
  for (const float input : {std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(input);
    for (const bool averaged : {true, false}) {
      vela::motor_model_t model = motor_test::make_model(k110());
      model.averaged = averaged;
      model.duty = {0.5f, input, 0.5f};
      try {
        model.run_motor_simulation(kPwmPeriod30kHz, false);
        ADD_FAILURE() << "no error";
      } catch (const app_utils::Exception& e) {
        EXPECT_THAT(e.what(), testing::EndsWith(
                                  "motor model drive input of phase V must be a duty cycle or "
                                  "NaN, not " + std::string(input > 0 ? "inf" : "-inf")));
      }
    }
  }
}

struct stiff_case_t {
  const char* name;
  bool averaged;
  std::function<void(vela::motor_model_t&)> stiffen;
  // What the refusal names: the first of the state's checks that the divergence trips.
  const char* reason;
};

bool state_is_finite(const vela::motor_model_t& m) {
  const float state[] = {m.id.value(),          m.iq.value(),          m.e_angle.value(),
                         m.e_speed.value(),     m.rotor_angle.value(), m.rotor_speed.value(),
                         m.motor_temp.value(),  m.i_phase[0].value(),  m.i_phase[1].value(),
                         m.i_phase[2].value()};
  return std::all_of(std::begin(state), std::end(state), [](float x) { return std::isfinite(x); });
}

// Values whose steps diverge within a few intervals: the step that takes the state beyond what the
// model follows (a winding hotter than copper melts or colder than absolute zero, a speed beyond
// its sub-steps, a state no longer finite) raises an error, and no step before it hands out a
// non-finite state.
TEST(MotorModelStep, StatesThatDivergeAreRefused) {
  const stiff_case_t cases[] = {
      {"switching cycles on a supply far beyond the model's", false,
       [](vela::motor_model_t& m) { m.env.v_supply = units::voltage::volt_t(1e30f); },
       "motor model state is no longer finite after an interval of 33.333332 us"},
      // Without friction, which would hold it where the torque and the friction balance.
      {"switching cycles of a tiny inertia", false,
       [](vela::motor_model_t& m) {
         m.env.inertia = m.hw.inertia = units::mechanics::gram_cm2_t(0.001f);
         m.env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
       },
       "in an interval of 33.333332 us, beyond the 64 sub-steps a driven interval as long may take"},
  };
  for (const stiff_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    vela::motor_model_t model = motor_test::make_model(k110());
    c.stiffen(model);
    model.averaged = c.averaged;
    model.duty = {0.6f, 0.4f, 0.5f};
    bool refused = false;
    for (int step = 0; step < 1000 && !refused; ++step) {
      try {
        model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1);
        ASSERT_TRUE(state_is_finite(model)) << "step " << step;
      } catch (const app_utils::Exception& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(c.reason));
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
  }
}

// Windings whose time constant is far below a switching state's: their currents settle at once
// where the state's voltage holds them, within what the supply drives through the resistance.
TEST(MotorModelStep, SwitchingCyclesOfAWindingFarBelowTheirStatesSettleItsCurrents) {
  using units::inductance::microhenry_t;
  for (const float inductance : {1.0f, 1e-30f}) {
    SCOPED_TRACE(testing::Message() << inductance << " uH");
    vela::motor_model_t model = motor_test::make_model(k110());
    model.hw.ld = model.hw.lq = microhenry_t(inductance);
    model.averaged = false;
    model.duty = {0.6f, 0.4f, 0.5f};
    float largest = 0.0f;
    for (int step = 0; step < 1000; ++step) {
      ASSERT_NO_THROW(model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1)) << "step " << step;
      for (const auto& i : model.i_phase) largest = std::max(largest, std::fabs(i.value()));
    }
    EXPECT_LT(largest, 48.0f / 0.71f);
    // The field the duties set turns the rotor towards it.
    EXPECT_GT(std::fabs(model.rotor_angle.value()), 1e-3f) << "the drive takes effect";
  }
}

// A thermal capacity so small against the heat transfer that an explicit step of the temperature
// would overshoot and diverge: the winding settles at once where its losses hold it, the ambient
// temperature plus the copper loss over the heat transfer.
TEST(MotorModelStep, AThermalCapacityFarBelowTheHeatFlowSettlesTheWinding) {
  using units::temperature::joule_per_celsius_t;
  using units::temperature::watt_per_celsius_t;
  const std::pair<float, float> capacities_and_transfers[] = {{1e-6f, 100.0f}, {1e-45f, 0.3f}, {1e-3f, 0.3f}};
  for (const auto& [capacity, transfer] : capacities_and_transfers) {
    SCOPED_TRACE(testing::Message() << capacity << " J/degC, " << transfer << " W/degC");
    vela::motor_model_t model = motor_test::make_model(k110());
    model.hw.thermal_capacity = joule_per_celsius_t(capacity);
    model.hw.heat_transfer = watt_per_celsius_t(transfer);
    model.duty = {0.6f, 0.4f, 0.5f};
    for (int step = 0; step < 1000; ++step) {
      ASSERT_NO_THROW(model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1)) << "step " << step;
    }
    ASSERT_GT(model.p_loss.value(), 1.0f);
    const float held = 25.0f + model.p_loss.value() / transfer;
    EXPECT_NEAR(model.motor_temp.value(), held, 1e-3f * held);
  }
}

// A load beyond what one step can turn into speed fails the step; rested, the model holds no
// current or speed, keeps its angles and temperature, and steps again, coasting and driven.
TEST(MotorModelStep, ARestedModelStepsAgainAfterAFailedStep) {
  vela::motor_model_t model = motor_test::make_model(k110());
  model.set_motor_position(degree_t(10.0f));
  model.motor_temp = units::temperature::celsius_t(40.0f);
  const radian_t electrical = model.e_angle;
  const radian_t rotor = model.rotor_angle;
  model.env.external_load = units::torque::newton_meter_t(std::numeric_limits<float>::max());
  EXPECT_THROW(model.run_motor_simulation(kPwmPeriod30kHz, false), app_utils::Exception);

  model.rest();
  EXPECT_TRUE(state_is_finite(model));
  EXPECT_EQ(model.id.value(), 0.0f);
  EXPECT_EQ(model.iq.value(), 0.0f);
  EXPECT_EQ(model.rotor_speed.value(), 0.0f);
  EXPECT_EQ(model.e_speed.value(), 0.0f);
  for (const float d : model.duty) EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(model.e_angle.value(), electrical.value());
  EXPECT_EQ(model.rotor_angle.value(), rotor.value());
  EXPECT_NEAR(model.motor_temp.value(), 40.0f, 1e-3f);

  model.env.external_load = units::torque::newton_meter_t(0.0f);
  model.run_motor_simulation(kPwmPeriod30kHz, false);
  model.duty = {0.6f, 0.4f, 0.5f};
  for (int step = 0; step < 100; ++step) model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1);
  EXPECT_TRUE(state_is_finite(model));
  EXPECT_GT(std::hypot(model.id.value(), model.iq.value()), 0.1f) << "the drive takes effect";
}

}  // namespace
