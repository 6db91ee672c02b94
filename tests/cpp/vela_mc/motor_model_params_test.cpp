// The motor model's parameters from a controller configuration, and the current averages.
#include "vela_mc/motor_model_params.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vela_mc/current_average.h"
#include "vela_mc/simulation_records.h"
#include "vela_mc/vela_mc_conf.h"

namespace {

// The model's numbers are a thousand times the configured ones: 0.25 ohm becomes 250, 0.004 Wb
// becomes 4 and 0.5 mH becomes 500. With no difference between the axes, lq and ld both equal the
// phase value.
TEST(MotorModelParams, TakesTheConfiguredMotorInTheModelsUnits) {
  vela::vela_mc_conf_t conf;
  conf.pole_pairs = 11;
  conf.motor_phase_r = units::impedance::ohm_t(0.25f);
  conf.motor_flux_linkage = units::magnetic_flux::weber_t(0.004f);
  conf.motor_phase_l = units::inductance::millihenry_t(0.5f);
  conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.0f);
  vela::motor_hw_params_t params;
  // The update must leave this member alone, so its value is kept from before the call and
  // compared exactly.
  const float freewheel = params.freewheel_res.value();
  vela::update_motor_model_params(conf, params);
  EXPECT_EQ(params.pole_pairs, 11u);
  EXPECT_FLOAT_EQ(params.res.value(), 250.0f);
  EXPECT_FLOAT_EQ(params.flux_linkage.value(), 4.0f);
  EXPECT_FLOAT_EQ(params.lq.value(), 500.0f);
  EXPECT_FLOAT_EQ(params.ld.value(), 500.0f);
  EXPECT_EQ(params.freewheel_res.value(), freewheel);
}

TEST(MotorModelParams, APositiveSaliencySplitsTheInductanceAroundThePhaseValue) {
  vela::vela_mc_conf_t conf;
  conf.motor_phase_l = units::inductance::millihenry_t(0.5f);
  // Half of the difference goes to each side: 500 + 100 for lq and 500 - 100 for ld.
  conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.2f);
  vela::motor_hw_params_t params;
  vela::update_motor_model_params(conf, params);
  EXPECT_FLOAT_EQ(params.lq.value(), 600.0f);
  EXPECT_FLOAT_EQ(params.ld.value(), 400.0f);
  // A negative difference counts as none. The same params object is reused, so the earlier 600 and
  // 400 must be overwritten.
  conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(-0.2f);
  vela::update_motor_model_params(conf, params);
  EXPECT_FLOAT_EQ(params.lq.value(), 500.0f);
  EXPECT_FLOAT_EQ(params.ld.value(), 500.0f);
}

TEST(CurrentAverage, AveragesSinceTheLastReadAndIsNaNWithoutSamples) {
  vela::current_average_t average;
  average.add(1.0f);
  average.add(2.0f);
  average.add(6.0f);
  EXPECT_FLOAT_EQ(average.read_reset(), 3.0f);
  // The first read gave 9 / 3 = 3 and emptied the average. The -4 added next must come back alone,
  // with neither the old sum nor the NaN carried over.
  EXPECT_TRUE(std::isnan(average.read_reset()));
  average.add(-4.0f);
  EXPECT_FLOAT_EQ(average.read_reset(), -4.0f);
}

}  // namespace
