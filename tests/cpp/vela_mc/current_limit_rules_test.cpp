// The current limits from temperature, speed, bus voltage and power.
#include "vela_mc/current_limit_rules.h"

#include <gtest/gtest.h>

#include "vela_mc/vela_mc_conf.h"

namespace {

using units::angular_velocity::rpm_t;
using units::temperature::celsius_t;
using units::voltage::volt_t;

// Each test adjusts conf if it needs to, calls at() or the function itself, and then reads the
// results from limits, which every computation fills anew.
class CurrentLimits : public testing::Test {
 protected:
  // Phase limits +-5 A, scales 1, board and motor limits 80 and 90 C, motoring band rate
  // 0.15, floor 0.1 A, supply +-5 A with 150 W both ways: the record's defaults.
  vela::FaultType at(float temp, float e_speed = 0.0f, float bus = 24.0f) {
    vela::current_limit_inputs_t in;
    // Board and motor get the same temperature, so a fault seen through at() is the board's, which
    // is judged first.
    in.board_temp = celsius_t(temp);
    in.motor_temp = celsius_t(temp);
    in.e_speed = rpm_t(e_speed);
    in.bus_voltage = volt_t(bus);
    return vela::compute_current_limits(conf, in, limits);
  }

  vela::vela_mc_conf_t conf;
  vela::current_limits_t limits;
};

// Pins the defaults that the expected numbers in the other tests are worked out from; if one
// changes, this test names the cause.
TEST_F(CurrentLimits, TheDefaultsAreTheOnesTheExamplesUse) {
  EXPECT_EQ(conf.phase_current_max.value(), 5.0f);
  EXPECT_EQ(conf.phase_current_min.value(), -5.0f);
  EXPECT_EQ(conf.board_temp_limit_soft.value(), 80.0f);
  EXPECT_EQ(conf.board_temp_limit_hard.value(), 90.0f);
  EXPECT_EQ(conf.accel_temp_limit_dec_rate.value(), 0.15f);
  EXPECT_EQ(conf.cc_min_current.value(), 0.1f);
}

// One temperature with the phase limits in amperes and the fault expected for it.
struct TemperatureCase {
  float temp;
  float phase_max;
  float phase_min;
  vela::FaultType code;
};

class CurrentLimitsTemperature : public CurrentLimits,
                                 public testing::WithParamInterface<TemperatureCase> {};

// Motoring current falls earlier than braking current. The band ends match 80 and 90 C moved by
// 0.15 of their distance to 25 C: 80 - 0.15 * 55 = 71.75 and 90 - 0.15 * 65 = 80.25. At 76 C,
// halfway, 2.5 A is left. Braking uses 80 to 90 C directly, so 85 C gives -2.5 A. At 90 C only the
// 0.1 A floor remains, and the fault comes above that, not at it.
TEST_P(CurrentLimitsTemperature, DerateAsTheBoardWarms) {
  EXPECT_EQ(at(GetParam().temp), GetParam().code);
  EXPECT_NEAR(limits.phase_max.value(), GetParam().phase_max, 1e-5f);
  EXPECT_NEAR(limits.phase_min.value(), GetParam().phase_min, 1e-5f);
  // Equal only because the default scales are 1.
  EXPECT_EQ(limits.rel_max.value(), limits.phase_max.value());
  EXPECT_EQ(limits.rel_min.value(), limits.phase_min.value());
}

INSTANTIATE_TEST_SUITE_P(
    Temperatures, CurrentLimitsTemperature,
    testing::Values(
        TemperatureCase{25.0f, 5.0f, -5.0f, vela::FaultType_wrapper_t::NoFault},
        // The motoring band starts at 71.75 C and ends at 80.25 C.
        TemperatureCase{76.0f, 2.5f, -5.0f, vela::FaultType_wrapper_t::NoFault},
        TemperatureCase{85.0f, 0.1f, -2.5f, vela::FaultType_wrapper_t::NoFault},
        TemperatureCase{90.0f, 0.1f, -0.1f, vela::FaultType_wrapper_t::NoFault},
        TemperatureCase{91.0f, 0.1f, -0.1f, vela::FaultType_wrapper_t::BoardOverheat}));

// The tighter of the two temperature limits wins: the board at 30 C would allow the full 5 A, yet
// the motor brings both directions down to the floor.
TEST_F(CurrentLimits, AHotMotorOnACoolBoardIsAMotorOverheat) {
  vela::current_limit_inputs_t in;
  in.board_temp = celsius_t(30.0f);
  in.motor_temp = celsius_t(95.0f);
  in.bus_voltage = volt_t(24.0f);
  EXPECT_EQ(vela::compute_current_limits(conf, in, limits), vela::FaultType_wrapper_t::MotorOverheat);
  EXPECT_NEAR(limits.phase_max.value(), 0.1f, 1e-6f);
  EXPECT_NEAR(limits.phase_min.value(), -0.1f, 1e-6f);
}

TEST_F(CurrentLimits, TheBoardIsJudgedBeforeTheMotor) {
  vela::current_limit_inputs_t in;
  in.board_temp = celsius_t(95.0f);
  in.motor_temp = celsius_t(95.0f);
  in.bus_voltage = volt_t(24.0f);
  EXPECT_EQ(vela::compute_current_limits(conf, in, limits), vela::FaultType_wrapper_t::BoardOverheat);
}

// Speed counts by magnitude, so both directions halve the limit at 90000 rpm. The negative limit
// is not reduced by speed.
TEST_F(CurrentLimits, NearTopSpeedThePositiveLimitFalls) {
  at(25.0f, 90000.0f);
  EXPECT_NEAR(limits.phase_max.value(), 2.5f, 1e-4f);
  EXPECT_EQ(limits.phase_min.value(), -5.0f);
  at(25.0f, -90000.0f);
  EXPECT_NEAR(limits.phase_max.value(), 2.5f, 1e-4f);
  at(25.0f, 120000.0f);
  EXPECT_NEAR(limits.phase_max.value(), 0.1f, 1e-6f);  // the floor
}

// At 9 V the ramp gives (9 - 8) / (10 - 8) = 0.5 of the 5 A. At 24 V the power limit would allow
// 150 / 24 = 6.25 A, so the configured 5 A holds.
TEST_F(CurrentLimits, TheSupplyLimitFollowsTheBusVoltageRamp) {
  at(25.0f, 0.0f, 9.0f);  // halfway between the hard 8 V and the soft 10 V
  EXPECT_NEAR(limits.supply_max.value(), 2.5f, 1e-5f);
  at(25.0f, 0.0f, 24.0f);
  EXPECT_EQ(limits.supply_max.value(), 5.0f);
  EXPECT_EQ(limits.supply_min.value(), -5.0f);
}

TEST_F(CurrentLimits, ThePowerLimitsCapTheSupplyCurrents) {
  at(25.0f, 0.0f, 50.0f);  // 150 W at 50 V is 3 A both ways
  EXPECT_NEAR(limits.supply_max.value(), 3.0f, 1e-5f);
  EXPECT_NEAR(limits.supply_min.value(), -3.0f, 1e-5f);
}

// Below the hard 8 V the ramp gives exactly 0; the 0.1 A floor of the phase limits does not apply
// to the supply. Dividing 150 W by 0 V yields no usable cap, so the regenerative limit stays at
// its configured -5 A.
TEST_F(CurrentLimits, AtZeroVoltsNothingIsDrawnAndTheConfiguredRegenLimitHolds) {
  at(25.0f, 0.0f, 0.0f);
  EXPECT_EQ(limits.supply_max.value(), 0.0f);
  EXPECT_EQ(limits.supply_min.value(), -5.0f);
}

TEST_F(CurrentLimits, TheConfiguredLimitsScaleOnlyThePhaseLimits) {
  conf.current_scale_max = 0.5f;
  conf.current_scale_min = 0.25f;
  // Takes the configuration alone, without measurements: 5 * 0.5 = 2.5 and -5 * 0.25 = -1.25 for
  // the phase, with the rel and supply limits unscaled.
  const vela::current_limits_t configured = vela::configured_current_limits(conf);
  EXPECT_EQ(configured.phase_max.value(), 2.5f);
  EXPECT_EQ(configured.phase_min.value(), -1.25f);
  EXPECT_EQ(configured.rel_max.value(), 5.0f);
  EXPECT_EQ(configured.rel_min.value(), -5.0f);
  EXPECT_EQ(configured.supply_max.value(), 5.0f);
  EXPECT_EQ(configured.supply_min.value(), -5.0f);
  // Cool, at standstill and at 24 V nothing derates, so the computed phase limits equal the
  // configured ones.
  at(25.0f);
  EXPECT_EQ(limits.phase_max.value(), 2.5f);
  EXPECT_EQ(limits.phase_min.value(), -1.25f);
}

}  // namespace
