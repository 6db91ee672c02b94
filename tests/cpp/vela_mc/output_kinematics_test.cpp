// The output shaft's terms: direction sign, sensor ratio, speeds and positions.
#include "vela_mc/output_kinematics.h"

#include <gtest/gtest.h>

#include "vela_mc/vela_mc_conf.h"

namespace {

using units::angle::degree_t;
using units::angular_velocity::rpm_t;

struct SignCase {
  float gear_ratio;
  bool invert_direction;
  float sign;
};

class DirectionSign : public testing::TestWithParam<SignCase> {};

// The comparison is exact because the result is a pure sign: the ratio's magnitude of 9 must not
// enter it.
TEST_P(DirectionSign, FollowsTheGearAndTheConvention) {
  vela::vela_mc_conf_t conf;
  conf.gear_ratio = GetParam().gear_ratio;
  conf.invert_direction = GetParam().invert_direction;
  EXPECT_EQ(vela::e_to_m_sign(conf), GetParam().sign);
}

// All four combinations of gear sign and inversion; a negative gear and an inverted direction
// cancel to +1.
INSTANTIATE_TEST_SUITE_P(Gears, DirectionSign,
                         testing::Values(SignCase{9.0f, false, 1.0f}, SignCase{9.0f, true, -1.0f},
                                         SignCase{-9.0f, false, -1.0f}, SignCase{-9.0f, true, 1.0f}));

// The settings build up from step to step. On the output the ratio is 7 * 6 = 42, and the flip
// negates it; moving the sensor to the rotor drops the gear but keeps the flip, which leaves -7.
TEST(EncoderRatio, CountsTheGearOnlyForASensorOnTheOutput) {
  vela::vela_mc_conf_t conf;
  conf.pole_pairs = 7;
  conf.gear_ratio = 6.0f;
  conf.encoder_on_rotor = 0.0f;
  EXPECT_EQ(vela::encoder_e_ratio(conf), 42.0f);
  conf.encoder_flipped = true;
  EXPECT_EQ(vela::encoder_e_ratio(conf), -42.0f);
  conf.encoder_on_rotor = 1.0f;
  EXPECT_EQ(vela::encoder_e_ratio(conf), -7.0f);
}

// 7000 / 7 pole pairs / 10 gear = 100 rpm. directional_e_speed applies the sign alone, so its
// magnitude stays 7000.
TEST(OutputSpeed, DividesTheElectricalSpeedByPolesAndGearInTheOutputsConvention) {
  vela::vela_mc_conf_t conf;
  conf.pole_pairs = 7;
  conf.gear_ratio = 10.0f;
  EXPECT_FLOAT_EQ(vela::output_speed(conf, rpm_t(7000.0f)).value(), 100.0f);
  conf.invert_direction = true;
  EXPECT_FLOAT_EQ(vela::output_speed(conf, rpm_t(7000.0f)).value(), -100.0f);
  EXPECT_FLOAT_EQ(vela::directional_e_speed(conf, rpm_t(7000.0f)).value(), -7000.0f);
}

TEST(OutputSpeed, FromTheSensorFollowsItsMountingAndFlip) {
  vela::vela_mc_conf_t conf;
  conf.gear_ratio = 10.0f;
  const units::angular_velocity::radian_per_second_t one_turn_per_second(6.2831855f);
  // One turn per second is 60 rpm. In the default mounting the gear of 10 has no effect; with the
  // sensor on the rotor it divides the speed to 6.
  EXPECT_NEAR(vela::output_speed_from_sensor(conf, one_turn_per_second).value(), 60.0f, 1e-4f);
  conf.encoder_on_rotor = 1.0f;
  EXPECT_NEAR(vela::output_speed_from_sensor(conf, one_turn_per_second).value(), 6.0f, 1e-5f);
  conf.encoder_flipped = true;
  EXPECT_NEAR(vela::output_speed_from_sensor(conf, one_turn_per_second).value(), -6.0f, 1e-5f);
  conf.invert_direction = true;  // flipped twice
  EXPECT_NEAR(vela::output_speed_from_sensor(conf, one_turn_per_second).value(), 6.0f, 1e-5f);
}

TEST(OutputPosition, AppliesGearFlipZeroAndConventionThenWraps) {
  vela::vela_mc_conf_t conf;
  conf.gear_ratio = 4.0f;
  conf.position_zero = degree_t(30.0f);
  EXPECT_FLOAT_EQ(vela::output_position(conf, degree_t(100.0f), false).value(), 100.0f);
  // The last argument selects whether position_zero is subtracted: 100 without it, 70 with it. The
  // gear of 4 does not count here.
  EXPECT_FLOAT_EQ(vela::output_position(conf, degree_t(100.0f), true).value(), 70.0f);
  conf.invert_direction = true;
  // The zero is subtracted before the inversion: 100 - 30 = 70, inverted -70, wrapped 290.
  // Inverting first would give -130, which wraps to 230.
  EXPECT_FLOAT_EQ(vela::output_position(conf, degree_t(100.0f), true).value(), 290.0f);
  conf.encoder_on_rotor = 1.0f;
  conf.encoder_flipped = true;
  // 400 / 4 = 100, flipped -100, minus 30 = -130, inverted 130.
  EXPECT_FLOAT_EQ(vela::output_position(conf, degree_t(400.0f), true).value(), 130.0f);
}

// The multi-turn setting governs both the measured position and the target. Without it, 370 loses
// one turn and becomes 10, and -750 gains three turns and becomes 330.
TEST(OutputPosition, MultiTurnKeepsTheWholeAngle) {
  vela::vela_mc_conf_t conf;
  conf.use_multi_turn_position = true;
  EXPECT_FLOAT_EQ(vela::output_position(conf, degree_t(-750.0f), false).value(), -750.0f);
  EXPECT_FLOAT_EQ(vela::position_target(conf, degree_t(370.0f)).value(), 370.0f);
  conf.use_multi_turn_position = false;
  EXPECT_FLOAT_EQ(vela::position_target(conf, degree_t(370.0f)).value(), 10.0f);
  EXPECT_FLOAT_EQ(vela::output_position(conf, degree_t(-750.0f), false).value(), 330.0f);
}

}  // namespace
