// Phase-locked loop: holds a locked state, wraps its phase, and locks onto a turning angle.
#include "vela_mc/phase_locked_loop.h"

#include <gtest/gtest.h>

#include "vela_mc/angle_math.h"

namespace {

using units::angle::radian_t;
using units::angular_velocity::inv_sec_2_t;
using units::angular_velocity::radian_per_second_t;
using units::frequency::hertz_t;
using units::time::second_t;

// The controller's defaults: kp 2000 Hz, ki 40000 s^-2, at a 20 kHz control rate.
const hertz_t kKp(2000.0f);
const inv_sec_2_t kKi(40000.0f);
const second_t kDt(50e-6f);

TEST(PllRun, LockedAtRestStaysUnchanged) {
  radian_t phase(1.0f);
  radian_per_second_t speed(0.0f);
  utils::pll_run(radian_t(1.0f), kDt, kKp, kKi, phase, speed);
  EXPECT_EQ(phase.value(), 1.0f);
  EXPECT_EQ(speed.value(), 0.0f);
}

TEST(PllRun, OneStepFollowsTheRule) {
  radian_t phase(0.5f);
  radian_per_second_t speed(100.0f);
  utils::pll_run(radian_t(0.6f), kDt, kKp, kKi, phase, speed);
  const float delta = 0.6f - 0.5f;
  EXPECT_FLOAT_EQ(phase.value(), 0.5f + (100.0f + 2000.0f * delta) * 50e-6f);
  EXPECT_FLOAT_EQ(speed.value(), 100.0f + 40000.0f * delta * 50e-6f);
}

TEST(PllRun, PhasePassingPiWrapsToMinusPi) {
  radian_t phase(3.14f);
  radian_per_second_t speed(1000.0f);
  utils::pll_run(phase, kDt, kKp, kKi, phase, speed);
  EXPECT_NEAR(phase.value(), 3.14f + 0.05f - 2 * utils::kPi, 1e-5f);
  EXPECT_EQ(speed.value(), 1000.0f);
}

TEST(PllRun, LocksOntoATurningAngle) {
  // 300 rad/s: after a second of steps the speed is the angle's, and the phase, advanced by
  // the step, is the angle of the next step.
  constexpr float kSpeed = 300.0f;
  radian_t phase(0.0f);
  radian_per_second_t speed(0.0f);
  radian_t angle(0.0f);
  for (int step = 0; step < 20000; ++step) {
    angle = utils::normalized_angle(angle + radian_t(kSpeed * kDt.value()));
    utils::pll_run(angle, kDt, kKp, kKi, phase, speed);
  }
  EXPECT_NEAR(speed.value(), kSpeed, 0.5f);
  const radian_t next_angle = angle + radian_t(kSpeed * kDt.value());
  EXPECT_NEAR(utils::angle_difference(next_angle, phase).value(), 0.0f, 1e-4f);
}

}  // namespace
