// Current targets and the slow loops, called directly between two interrupts: MTPA splitting,
// the intervals the loops skip, the speed integrator's floor, the position derivative's age and
// the open-loop angle.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support/foc_test_device.h"
#include "vela_mc/angle_math.h"

namespace {

using namespace std::chrono_literals;
using units::current::ampere_t;
using units::time::microsecond_t;

// Each test gets its own device whose controller has already started. Tests set controller fields
// and call single steps by hand inside device.command, then check the values copied out or still
// held in the controller.
class FocTargets : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the run, so the gain is already zero when the controller starts.
    device.app.conf.position_kd_proc = units::time::second_t(0.0f);
    device.run_for(40ms);
    ASSERT_TRUE(device.started_controller);
  }
  vela::foc_controller_t& foc() { return device.controller(); }

  foc_test::FocTestDevice device;
};

TEST_F(FocTargets, MtpaSplitsTheCommandOnlyWithSaliency) {
  // The starting values would fail the checks below, so a command that never ran cannot pass.
  float d_plain = 1.0f, d_mtpa = 0.0f, q_mtpa = 0.0f;
  device.app.conf.mtpa_mode = vela::MTPA_mode_wrapper_t::IQ_TARGET;
  device.app.conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.0f);
  device.command([&] {
    foc().set_current(ampere_t(3.0f), ampere_t(0.0f));
    foc().calc_current_targets(microsecond_t(33.3f));
    d_plain = foc().id_target.value();
  });
  EXPECT_EQ(d_plain, 0.0f);  // without an inductance difference d stays the command
  device.app.conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.15f);
  // The 3 A command from the first block still stands; only the inductance difference has changed.
  device.command([&] {
    foc().calc_current_targets(microsecond_t(33.3f));
    d_mtpa = foc().id_target.value();
    q_mtpa = foc().iq_target.value();
  });
  EXPECT_LT(d_mtpa, 0.0f);
  // The split turns the current vector without lengthening it: d and q together still amount to
  // the commanded 3 A.
  EXPECT_NEAR(std::hypot(d_mtpa, q_mtpa), 3.0f, 1e-4f);
}

TEST_F(FocTargets, DutyModeHoldsByTheModulationLimitAndBrakesWithItsPi) {
  float q_hold = 0.0f, limit = 0.0f, q_down = 1.0f;
  device.command([&] {
    foc().set_dutycycle(units::dutycycle_dim::dutycycle_t(0.5f));
    foc().output_dutycycle = units::dutycycle_dim::dutycycle_t(0.3f);
    foc().mod_q_filtered = 0.3f;
    // The duty of 0.3 is below the 0.5 asked for, so q gets the whole phase current limit and
    // max_modulation, now 0.5, is what holds the duty.
    foc().calc_current_targets(microsecond_t(33.3f));
    q_hold = foc().iq_target.value();
    limit = foc().max_modulation;
    foc().output_dutycycle = units::dutycycle_dim::dutycycle_t(0.56f);  // beyond 0.5 + 0.05
    foc().calc_current_targets(microsecond_t(33.3f));
    q_down = foc().iq_target.value();
  });
  EXPECT_EQ(q_hold, device.app.limits.phase_max.value());
  EXPECT_EQ(limit, 0.5f);
  EXPECT_LT(q_down, 0.0f);  // the duty PI pulls the duty back down
  EXPECT_TRUE(foc().duty_controlled);
}

TEST_F(FocTargets, LoopsSkipAnIntervalOfZeroOrLess) {
  device.command([&] {
    foc().control_mode = vela::ControlMode_wrapper_t::Position;
    foc().position_target = units::angle::degree_t(90.0f);
    // NaN compares false with everything, so a guard written as dt <= 0 would let it through. With
    // 90 degrees commanded, a step that was not skipped would show in the integrator, the age or
    // the current command.
    for (const float dt : {0.0f, -10.0f, NAN}) foc().run_pid_control_pos(microsecond_t(dt));
  });
  EXPECT_EQ(foc().pos_i, 0.0f);
  EXPECT_EQ(foc().pos_error_age, 0.0f);
  EXPECT_EQ(foc().current_cmd_q.value(), 0.0f);
  device.command([&] {
    foc().control_mode = vela::ControlMode_wrapper_t::Speed;
    foc().speed_setpoint = units::angular_velocity::rpm_t(100.0f);
    for (const float dt : {0.0f, -10.0f}) foc().run_pid_control_speed(microsecond_t(dt));
  });
  // A NaN from dividing by a zero interval would stay in the filter for good, since each later
  // value is built on the previous one.
  EXPECT_FALSE(std::isnan(foc().speed_d_filtered));
  EXPECT_EQ(foc().speed_i, 0.0f);
  EXPECT_EQ(foc().current_cmd_q.value(), 0.0f);
}

TEST_F(FocTargets, PositionDerivativeWaitsForTheErrorToChange) {
  device.command([&] {
    foc().control_mode = vela::ControlMode_wrapper_t::Position;
    foc().position_target = units::angle::degree_t(10.0f);
    foc().run_pid_control_pos(microsecond_t(1000.0f));  // the error changes from 0
  });
  EXPECT_EQ(foc().pos_error_age, 0.0f);
  const float d_first = foc().pos_d;
  EXPECT_GT(d_first, 0.0f);
  device.command([&] {
    foc().run_pid_control_pos(microsecond_t(1000.0f));
    foc().run_pid_control_pos(microsecond_t(1000.0f));
  });
  // The age is in microseconds and restarts when the error changes: two steps of 1000 with the
  // same error give exactly 2000.
  EXPECT_EQ(foc().pos_error_age, 2000.0f);  // the rotor has not moved
  EXPECT_LT(foc().pos_d, d_first);          // the filter decays without a new derivative
}

// The open-loop field turns at the commanded speed from wherever it stands, whatever the
// angle source says: here a sensor that reads a rotor at rest.
TEST_F(FocTargets, OpenloopAngleAdvancesByTheCommandedSpeedEveryStep) {
  constexpr float kErpm = 6000.0f;
  constexpr float kStepUs = 100.0f;
  constexpr int kSteps = 10;
  device.app.conf.e_angle_sensor_mode = vela::sensor_mode_t_wrapper_t::ENCODER;
  float start = 0.0f, end = 0.0f;
  device.command([&] {
    foc().set_openloop(ampere_t(1.0f), units::angular_velocity::rpm_t(kErpm));
    foc().calc_current_targets(microsecond_t(kStepUs));
    // Read after one step, so that entering open loop is not counted; exactly kSteps further steps
    // lie between start and end.
    start = foc().phase.value();
    for (int k = 0; k < kSteps; ++k) foc().calc_current_targets(microsecond_t(kStepUs));
    end = foc().phase.value();
  });
  // 6000 rpm is 628.3 rad/s, so 0.0628 rad a step and 0.628 rad over ten. This stays well below
  // half a turn, so the wrapped difference below is unambiguous.
  const float turned = kErpm * 3.14159265f / 30.0f * kStepUs * 1e-6f * kSteps;
  EXPECT_NEAR(utils::angle_difference(units::angle::radian_t(end), units::angle::radian_t(start)).value(),
              turned, 1e-4f);
}

TEST_F(FocTargets, SpeedIntegratorStaysZeroWithoutIntegralGain) {
  // Tiny but not zero: plain integration of a 100 rpm error would leave a small nonzero sum, which
  // the exact comparison with zero would catch.
  device.app.conf.speed_ki = units::frequency::hertz_t(1e-10f);
  device.command([&] {
    foc().control_mode = vela::ControlMode_wrapper_t::Speed;
    foc().speed_setpoint = units::angular_velocity::rpm_t(100.0f);
    foc().speed_target = units::angular_velocity::rpm_t(100.0f);
    for (int k = 0; k < 5; ++k) foc().run_pid_control_speed(microsecond_t(1000.0f));
  });
  EXPECT_EQ(foc().speed_i, 0.0f);
  // The loop still drives the motor: with the integrator at zero, this current comes from its
  // other terms.
  EXPECT_GT(foc().current_cmd_q.value(), 0.0f);
}

}  // namespace
