// The motor model against its own equations over whole runs, for every default model: held
// rotor currents, settled speeds, energy balance and stability at the highest speeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "motor_models.h"

namespace {

using motor_test::kDefaultModels;
using motor_test::kPwmPeriod30kHz;
using units::time::microsecond_t;

// Runs n intervals of the drive turning with the rotor; returns the largest current seen.
float run_turning(vela::motor_model_t& model, float vd, float vq, int n,
                  microsecond_t dt = kPwmPeriod30kHz) {
  float largest = 0.0f;
  for (int i = 0; i < n; ++i) {
    motor_test::step_turning_with_rotor(model, vd, vq, dt);
    largest = std::max({largest, std::fabs(model.id.value()), std::fabs(model.iq.value())});
  }
  return largest;
}

TEST(MotorModelPhysics, HeldRotorCurrentsReachVoltageOverResistance) {
  vela::env_state_t env;
  env.stiction_torque = units::torque::newton_meter_t(1000.0f);
  const std::array<float, 3> duty = {0.58f, 0.41f, 0.47f};
  const float mean = (duty[0] + duty[1] + duty[2]) / 3.0f;
  for (const auto& m : kDefaultModels) {
    SCOPED_TRACE(m.name);
    vela::motor_model_t model = motor_test::make_model(m, env);
    model.set_motor_position(units::angle::degree_t(10.0f));
    model.duty = duty;
    // 40 ms: at least 30 electrical time constants of every model.
    for (int i = 0; i < 1200; ++i) model.run_motor_simulation(kPwmPeriod30kHz, false);

    EXPECT_EQ(model.rotor_speed.value(), 0.0f);
    EXPECT_EQ(model.e_speed.value(), 0.0f);
    EXPECT_GT(std::fabs(model.torque.value()), 0.1f);  // held against a real torque
    for (std::size_t k = 0; k < 3; ++k) {
      const float volts = (duty[k] - mean) * 48.0f;
      const float expected = volts / (m.res_mohm / 1000.0f);
      // The rotor frame is reached through the firmware's fast sine and cosine, whose
      // error of up to 0.001 scales the round trip by up to 0.2 %.
      EXPECT_NEAR(model.v_phase[k].value(), volts, 2e-3f * std::fabs(volts)) << "phase " << k;
      EXPECT_NEAR(model.i_phase[k].value(), expected, 2e-3f * std::fabs(expected))
          << "phase " << k;
    }
  }
}

// Speeds where the electromagnetic torque plus the load seen at the rotor balance viscous
// friction (default environment: 48 V, 0.001 Nm/rpm, inertia raised to the rotor's), for
// constant vd and vq in the rotor frame. Computed from the model's continuous equations with
// scipy (double precision): solve [R, -w Lq; w Ld, R] [id, iq] = [vd, vq - w psi] with
// Ld = ld (1 -+ 0.1) by the sign of id, Te = 1.5 p (psi + (Ld - Lq) id) iq, then brentq on
// Te + load / gear_ratio - 0.001 rpm over [-1e5, 1e5] rpm.
struct settling_case_t {
  const char* model;
  float vd, vq;
  float load_nm;  // on the output shaft
  float expected_rpm;
};

constexpr settling_case_t kSettlingCases[] = {
    {"VELA_K_110", 0.0f, 12.0f, 0.0f, 671.65f},
    {"VELA_K_110", -3.0f, 20.0f, -0.05f, 965.96f},
    {"VELA_T_110", 0.0f, 12.0f, 0.0f, 671.65f},
    {"VELA_T_110", -3.0f, 20.0f, 0.4f, 965.96f},
    {"VELA_T_220", 0.0f, 12.0f, 0.0f, 764.06f},
    {"VELA_T_220", -3.0f, 20.0f, 0.4f, 1059.32f},
    {"VELA_K_330", 0.0f, 12.0f, 0.0f, 99.00f},
    {"VELA_K_330", -3.0f, 20.0f, -0.05f, 89.54f},
    {"DEV_K9", 0.0f, 12.0f, 0.0f, 764.06f},
    {"DEV_K9", -3.0f, 20.0f, 0.45f, 1059.32f},
};

TEST(MotorModelPhysics, SpeedSettlesWhereTorqueBalancesLoadAndFriction) {
  for (const settling_case_t& c : kSettlingCases) {
    SCOPED_TRACE(testing::Message() << c.model << " vd " << c.vd << " vq " << c.vq);
    vela::env_state_t env;
    env.external_load = units::torque::newton_meter_t(c.load_nm);
    vela::motor_model_t model = motor_test::make_model(motor_test::default_model(c.model), env);
    run_turning(model, c.vd, c.vq, 9000);  // 0.3 s
    EXPECT_NEAR(model.rotor_speed.value(), c.expected_rpm, 0.005f * c.expected_rpm);
  }
}

// Stored magnetic energy of the d-q currents (amplitude-invariant frame), in joules.
double magnetic_energy(const vela::motor_model_t& model) {
  const double ld = model.calc_effective_ld().value() * 1e-6;
  const double lq = model.hw.lq.value() * 1e-6;
  const double id = model.id.value();
  const double iq = model.iq.value();
  return 0.75 * (ld * id * id + lq * iq * iq);
}

// Electrical input = copper loss + mechanical output + change of stored magnetic energy, over
// a start from rest under load, with the drive changed half-way. The step takes the applied
// voltage into the rotor frame at the angle where an interval starts, while p_elec pairs it
// with the currents where the interval ends; the two differ by the electrical angle turned in
// one interval (0.04 rad for the K_330 at 800 rpm and 30 kHz, which moves p_elec by up to 10 %
// with its large reactive currents). Intervals of 2 us keep that below the tolerance.
TEST(MotorModelPhysics, EnergyBalanceInAveragedMode) {
  vela::env_state_t env;
  env.external_load = units::torque::newton_meter_t(-0.02f);
  const microsecond_t interval(2.0f);
  const int intervals = 100000;  // 0.2 s
  for (const auto& m : kDefaultModels) {
    SCOPED_TRACE(m.name);
    vela::motor_model_t model = motor_test::make_model(m, env);
    const double r = m.res_mohm * 1e-3;
    const double dt = interval.value() * 1e-6;
    const double stored_before = magnetic_energy(model);
    double input = 0.0, copper = 0.0, mechanical = 0.0;
    for (int i = 0; i < intervals; ++i) {
      const float vq = i < intervals / 2 ? 10.0f : 4.0f;
      motor_test::step_turning_with_rotor(model, -2.0f, vq, interval);
      const double id = model.id.value();
      const double iq = model.iq.value();
      input += model.p_elec.value() * dt;
      copper += 1.5 * r * (id * id + iq * iq) * dt;
      mechanical += model.p_mech.value() * dt;
    }
    const double stored = magnetic_energy(model) - stored_before;
    ASSERT_GT(input, 1.0);
    EXPECT_GT(std::fabs(mechanical), 0.05 * input);
    EXPECT_NEAR(copper + mechanical + stored, input, 0.01 * input)
        << "copper " << copper << " J, mechanical " << mechanical << " J, stored " << stored
        << " J";
  }
}

// Speeds at full duty (vd 0, vq at the largest voltage the modulation applies in every
// direction, 48 V / sqrt(3)): settled in the default environment by the recipe of
// kSettlingCases, and the no-load speed vq / psi, the highest the drive reaches.
struct full_duty_case_t {
  const char* model;
  float settled_rpm;
  float no_load_rpm;
};

constexpr full_duty_case_t kFullDutyCases[] = {
    {"VELA_K_110", 971.55f, 4608.00f}, {"VELA_T_110", 971.55f, 4608.00f},
    {"VELA_T_220", 153.73f, 3600.00f}, {"VELA_K_330", 36.52f, 4848.00f},
    {"DEV_K9", 153.73f, 3600.00f},
};

TEST(MotorModelPhysics, FullDutyFromStandstillSettlesAt30kHz) {
  for (const full_duty_case_t& c : kFullDutyCases) {
    SCOPED_TRACE(c.model);
    const auto& m = motor_test::default_model(c.model);
    vela::motor_model_t model = motor_test::make_model(m);
    const float held_rotor_current = motor_test::full_duty_voltage(model) / (m.res_mohm / 1000.0f);
    EXPECT_LT(run_turning(model, 0.0f, motor_test::full_duty_voltage(model), 9000),
              1.01f * held_rotor_current);
    EXPECT_NEAR(model.rotor_speed.value(), c.settled_rpm, 0.005f * c.settled_rpm);
  }
}

// The rotor is held at the no-load speed and half as fast again by an inertia too large to
// change it. The unchanged zero vector (every phase at 50 %, the bridge shorting the windings)
// gives one sub-step by the configured rule; for the K_330 above about 4,500 rad/s that single
// step would multiply the currents' free motion by up to 2.4 each period. The currents settle
// at the short-circuit currents of the d-q equations:
//   id = -w^2 Lq psi / (R^2 + w^2 Ld Lq), iq = -R w psi / (R^2 + w^2 Ld Lq), Ld = 1.1 ld (id < 0).
// A full-duty drive turning with the rotor, forced to one sub-step by substep_factor 1, stays
// bounded and settles too. Where the single step is kept because it is stable, it damps
// close to the stability limit far more weakly than the motor does (the T_220 at 1.5 times
// its no-load speed rings for about 0.1 s), hence 1 s runs.
TEST(MotorModelPhysics, StableAt30kHzWithTheRotorAtTheHighestSpeedAtFullDuty) {
  vela::env_state_t dynamometer;
  dynamometer.inertia = units::mechanics::gram_cm2_t(1e12f);
  dynamometer.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  for (const full_duty_case_t& c : kFullDutyCases) {
    for (const float factor : {1.0f, 1.5f}) {
      SCOPED_TRACE(testing::Message() << c.model << " at " << factor << " x no-load speed");
      const auto& m = motor_test::default_model(c.model);
      const float rpm = factor * c.no_load_rpm;

      vela::motor_model_t model = motor_test::make_model(m, dynamometer);
      model.set_motor_speed(units::angular_velocity::rpm_t(rpm));
      model.duty = {0.5f, 0.5f, 0.5f};
      for (int i = 0; i < 30000; ++i) model.run_motor_simulation(kPwmPeriod30kHz, false);
      const double w = rpm * m.pole_pairs * 3.14159265358979 / 30.0;
      const double r = m.res_mohm * 1e-3, ld = 1.1 * m.ld_uh * 1e-6, lq = m.lq_uh * 1e-6;
      const double psi = m.flux_linkage_mwb * 1e-3;
      const double den = r * r + w * w * ld * lq;
      const double id = -w * w * lq * psi / den;
      const double iq = -r * w * psi / den;
      EXPECT_NEAR(model.id.value(), id, 0.005 * std::hypot(id, iq));
      EXPECT_NEAR(model.iq.value(), iq, 0.005 * std::hypot(id, iq));
      EXPECT_NEAR(model.rotor_speed.value(), rpm, 1e-3f * rpm);

      model = motor_test::make_model(m, dynamometer);
      model.set_motor_speed(units::angular_velocity::rpm_t(rpm));
      model.substep_factor = 1;
      const float vq = motor_test::full_duty_voltage(model);
      const float bound = 2.0f * vq / (m.res_mohm / 1000.0f);
      EXPECT_LT(run_turning(model, 0.0f, vq, 30000), bound);
      const float settled_id = model.id.value();
      const float settled_iq = model.iq.value();
      run_turning(model, 0.0f, vq, 300);
      EXPECT_NEAR(model.id.value(), settled_id, 1e-3f * bound);
      EXPECT_NEAR(model.iq.value(), settled_iq, 1e-3f * bound);
    }
  }
}

}  // namespace
