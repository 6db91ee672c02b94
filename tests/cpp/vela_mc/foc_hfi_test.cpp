// High-frequency injection on the simulated VELA_K_110 with a salient rotor (Lq/Ld = 1.2) in
// simulated time: the start estimate with its polarity vote at standstill, tracking of a
// slowly turning rotor, the inductance plot, and a motor without saliency, which must give no
// estimate rather than a NaN angle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using foc_test::FocTestDevice;
using units::current::ampere_t;
using units::inductance::microhenry_t;
using mode = vela::ControlMode_wrapper_t;
using sensor_mode = vela::sensor_mode_t_wrapper_t;
using style = vela::mc_hfi_style_wrapper_t;

constexpr auto kStartUp = 30ms;
constexpr float kPi = 3.14159265f;

float degrees_between(float a, float b) {
  return std::fabs(std::remainder(a - b, 2.0f * kPi)) * 180.0f / kPi;
}

class FocHfi : public testing::Test {
 protected:
  // Sensorless HFI in current mode with no current asked (a zero minimum current keeps the
  // mode): the current loop holds zero current and the injection alone drives the motor.
  void SetUp() override {
    device.app.conf.cc_min_current = ampere_t(0.0f);
    set_saliency(500.0f, 600.0f);
    device.app.conf.e_angle_sensor_mode = sensor_mode::HFI;
    device.app.conf.position_sensor = vela::sensor_port_mode_wrapper_t::Sensorless;
    device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);  // held
  }
  void set_saliency(float ld_uh, float lq_uh) {
    device.model.hw.ld = microhenry_t(ld_uh);
    device.model.hw.lq = microhenry_t(lq_uh);
  }
  void start_at(float electrical_angle) {
    device.model.set_phase(units::angle::radian_t(electrical_angle));
    device.run_for(kStartUp);
    ASSERT_TRUE(device.started_controller);
    device.command([&] { foc().set_current(ampere_t(0.0f), ampere_t(0.0f)); });
  }
  // Runs until the start estimate is done, at most limit.
  bool run_until_estimated(std::chrono::milliseconds limit) {
    for (auto t = 0ms; t < limit; t += 5ms) {
      device.run_for(5ms);
      device.rethrow_if_errored();
      if (foc().is_hfi_estimation_done()) return true;
    }
    return false;
  }
  vela::foc_controller_t& foc() { return device.controller(); }

  FocTestDevice device;
};

// The model's d axis lies at either end of the saliency: only the vote tells them apart.
class FocHfiStart : public FocHfi, public testing::WithParamInterface<float> {};

TEST_P(FocHfiStart, FindsTheRotorAngleAndItsPolarityAtStandstill) {
  const float angle = GetParam();
  start_at(angle);
  // 65 cycles of 32 directions, two control steps each, at 20 kHz: about 210 ms.
  ASSERT_TRUE(run_until_estimated(400ms));
  EXPECT_EQ(foc().hfi_count, device.app.conf.hfi_start_samples);
  EXPECT_GE(foc().hfi_flips, 0u);
  EXPECT_LT(degrees_between(foc().hfi_angle.value(), device.model.get_phase().value()), 10.0f)
      << "estimate " << foc().hfi_angle.value() << " rad, rotor "
      << device.model.get_phase().value() << " rad";
  EXPECT_EQ(foc().phase_hfi.value(), foc().hfi_angle.value());
  for (std::uint64_t i = 0; i < foc().hfi_sample_count; ++i) {
    EXPECT_TRUE(std::isfinite(foc().hfi_inductances[i])) << i;
  }
}

// The start mode injects only while a current is asked for, and only until its estimate is
// done; from then on the current loop drives the asked current without injection, at the angle
// of the observer, which goes on from the estimate.
TEST_P(FocHfiStart, StartModeInjectsOnlyUntilItsEstimateIsDone) {
  device.app.conf.e_angle_sensor_mode = sensor_mode::HFI_START;
  start_at(GetParam());
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  ASSERT_TRUE(run_until_estimated(400ms));
  EXPECT_LT(degrees_between(foc().phase_observer.value(), device.model.get_phase().value()), 10.0f)
      << "observer " << foc().phase_observer.value() << " rad, rotor "
      << device.model.get_phase().value() << " rad";
  device.run_for(20ms);
  EXPECT_TRUE(foc().is_hfi_estimation_done());
  EXPECT_FALSE(foc().hfi_active);
  EXPECT_FLOAT_EQ(foc().iq_target.value(), 1.0f);
  EXPECT_EQ(foc().phase.value(), foc().phase_observer.value());
}

INSTANTIATE_TEST_SUITE_P(RotorAngles, FocHfiStart,
                         testing::Values(0.3f, 1.4f, 2.6f, -0.9f, -2.2f));

TEST_F(FocHfi, PolarityIsDecidedOnlyAtTheLastStartCycle) {
  device.app.conf.hfi_samples = vela::hfi_sample_t_wrapper_t::_8;
  device.app.conf.hfi_start_samples = 9;
  start_at(2.0f);
  ASSERT_TRUE(run_until_estimated(200ms));
  EXPECT_EQ(foc().hfi_count, 9u);
  EXPECT_EQ(foc().hfi_sample_count, 8u);
  EXPECT_LT(degrees_between(foc().hfi_angle.value(), device.model.get_phase().value()), 10.0f);
}

TEST_F(FocHfi, TrackingFollowsASlowlyTurningRotor) {
  device.app.conf.hfi_samples = vela::hfi_sample_t_wrapper_t::_16;
  start_at(0.5f);
  ASSERT_TRUE(run_until_estimated(400ms));
  // Let the rotor turn freely, at 10 electrical rad/s at first (the zero-current loop slows
  // it down).
  device.command([&] {
    device.model.env.stiction_torque = units::torque::newton_meter_t(0.0f);
    device.model.env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
    device.model.set_e_speed(units::angular_velocity::radian_per_second_t(10.0f));
  });
  float previous = device.model.get_phase().value();
  float turned = 0.0f;
  for (int k = 0; k < 20; ++k) {
    device.run_for(50ms);
    const float rotor = device.model.get_phase().value();
    EXPECT_LT(degrees_between(foc().hfi_angle.value(), rotor), 10.0f)
        << "after " << (k + 1) * 50 << " ms";
    turned += std::fabs(std::remainder(rotor - previous, 2.0f * kPi));
    previous = rotor;
  }
  EXPECT_GT(turned * 180.0f / kPi, 30.0f);
}

TEST_F(FocHfi, PlotSendsTheSamplesOfTheRequestedMode) {
  device.app.conf.hfi_samples = vela::hfi_sample_t_wrapper_t::_8;
  start_at(1.0f);
  ASSERT_TRUE(run_until_estimated(200ms));
  struct Case {
    std::int32_t plot_mode;
    std::uint8_t counter;
    std::vector<std::uint8_t> first_run;
    std::uint8_t counter_after;
  };
  for (const Case& c : {Case{3, 4, {1, 4, 7}, 5}, Case{-1, 6, {6}, 7}, Case{-1, 8, {0}, 1},
                        Case{-2, 0, {0, 1, 2, 3, 4, 5, 6, 7}, 1}, Case{300, 9, {}, 10}}) {
    device.command([&] {
      device.app.hfi_plot.clear();
      foc().hfi_plot_counter = c.counter;
      foc().hfi_plot_mode = c.plot_mode;
      foc().hfi_thread_run_inside_loop();
    });
    std::vector<std::uint8_t> indices;
    for (const auto& [index, inductance] : device.app.hfi_plot) {
      indices.push_back(index);
      EXPECT_EQ(inductance, foc().hfi_inductances[index]);
    }
    EXPECT_EQ(indices, c.first_run) << "plot mode " << c.plot_mode;
    EXPECT_EQ(foc().hfi_plot_counter, c.counter_after);
  }
  EXPECT_EQ(foc().hfi_plot_mode, 300) << "only -2 ends by itself";
}

TEST_F(FocHfi, PlotModeMinusTwoEndsAfterOneFullPlot) {
  device.app.conf.hfi_samples = vela::hfi_sample_t_wrapper_t::_8;
  start_at(1.0f);
  device.command([&] { foc().hfi_plot_mode = -2; });
  device.run_for(20ms);
  EXPECT_EQ(foc().hfi_plot_mode, 0);
  ASSERT_EQ(device.app.hfi_plot.size(), 8u);
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(device.app.hfi_plot[i].first, i);
}

TEST_F(FocHfi, MotorWithoutSaliencyGivesNoEstimateAndNoNaN) {
  set_saliency(550.0f, 550.0f);
  device.model.hw.mag_sat_frac = 0.0f;
  start_at(1.0f);
  EXPECT_FALSE(run_until_estimated(300ms));
  EXPECT_EQ(foc().hfi_count, 0u);
  EXPECT_TRUE(std::isfinite(foc().hfi_angle.value()));
  EXPECT_TRUE(std::isfinite(foc().phase.value()));
  // The injection ran and measured: the samples are the motor's inductance.
  EXPECT_NEAR(foc().hfi_inductances[5], 550.0f, 60.0f);
}

// After the rotating start estimate the fixed-axis styles track in the interrupt from the
// configured saliency.
// (style, control in both half periods).
class FocHfiTrackers : public FocHfi,
                       public testing::WithParamInterface<std::pair<style::EnumType, bool>> {};

TEST_P(FocHfiTrackers, HoldTheStartEstimateOfAStandingRotor) {
  device.app.conf.hfi_flavor = GetParam().first;
  device.app.conf.run_control_in_v7 = GetParam().second;
  device.app.conf.motor_phase_l = units::inductance::millihenry_t(0.55f);
  device.app.conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.1f);
  device.app.conf.hfi_samples = vela::hfi_sample_t_wrapper_t::_16;
  start_at(-1.2f);
  ASSERT_TRUE(run_until_estimated(300ms));
  for (int k = 0; k < 10; ++k) {
    device.run_for(10ms);
    EXPECT_LT(degrees_between(foc().hfi_angle.value(), device.model.get_phase().value()), 10.0f)
        << "after " << (k + 1) * 10 << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Styles, FocHfiTrackers,
    testing::Values(std::pair{style::HFI_45deg, true}, std::pair{style::HFI_45deg_V0V7, true},
                    std::pair{style::HFI_dqCoupling, true},
                    std::pair{style::HFI_dqCoupling_V0V7, true},
                    std::pair{style::HFI_45deg, false}, std::pair{style::HFI_45deg_V0V7, false},
                    std::pair{style::HFI_dqCoupling, false},
                    std::pair{style::HFI_dqCoupling_V0V7, false}));

// The fixed-axis trackers divide by 1/Lq - 1/Ld; with the configured difference 0 they must
// leave the angle alone instead of turning it to NaN.
class FocHfiTrackerStyles : public FocHfi, public testing::WithParamInterface<style::EnumType> {};

TEST_P(FocHfiTrackerStyles, EqualConfiguredInductancesLeaveTheAngleFinite) {
  device.app.conf.hfi_flavor = GetParam();
  device.app.conf.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.0f);
  device.app.conf.hfi_samples = vela::hfi_sample_t_wrapper_t::_8;
  device.app.conf.hfi_start_samples = 5;
  start_at(1.0f);
  device.run_for(100ms);
  EXPECT_TRUE(foc().is_hfi_estimation_done());
  const float angle = foc().hfi_angle.value();
  EXPECT_TRUE(std::isfinite(angle));
  device.run_for(20ms);
  EXPECT_EQ(foc().hfi_angle.value(), angle);
  EXPECT_TRUE(std::isfinite(foc().phase.value()));
}

INSTANTIATE_TEST_SUITE_P(Styles, FocHfiTrackerStyles,
                         testing::Values(style::HFI_45deg, style::HFI_45deg_V0V7,
                                         style::HFI_dqCoupling, style::HFI_dqCoupling_V0V7));

}  // namespace
