// The flux observer's step called directly between two interrupts: an estimate far beyond the
// configured linkage (the state left from a larger linkage after a configuration change) under
// a high gain must not leave the controller with a state of inf or NaN for good.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using units::magnetic_flux::weber_t;
using units::time::microsecond_t;

class FocObserver : public testing::Test {
 protected:
  void SetUp() override {
    device.run_for(40ms);
    ASSERT_TRUE(device.started_controller);
  }
  vela::foc_controller_t& foc() { return device.controller(); }

  foc_test::FocTestDevice device;
};

TEST_F(FocObserver, AnEstimateFarBeyondTheLinkageComesBackFinite) {
  // A linkage of 7.4 mWb, twice its gain 500 / linkage^2 (the controller's thread scales the
  // configured gain up to four times with the duty), the state still near 0.078 Wb.
  constexpr float kLinkage = 0.0074f;
  device.app.conf.motor_flux_linkage = weber_t(kLinkage);
  device.app.conf.e_angle_observer_type = vela::e_angle_observer_t_wrapper_t::OBSERVER_LR;
  int non_finite_steps = 0;
  float magnitude = 0.0f;
  device.command([&] {
    foc().observer_gain = vela::foc_units::gain_t(2.0f * 500.0f / (kLinkage * kLinkage));
    foc().v_alpha = units::voltage::volt_t(0.0f);
    foc().v_beta = units::voltage::volt_t(0.0f);
    foc().i_alpha = units::current::ampere_t(0.0f);
    foc().i_beta = units::current::ampere_t(0.0f);
    weber_t x1(0.075f);
    weber_t x2(0.02f);
    units::angle::radian_t angle(0.0f);
    for (int k = 0; k < 200; ++k) {
      foc().observer_update(microsecond_t(50.0f), x1, x2, &angle);
      if (!std::isfinite(x1.value()) || !std::isfinite(x2.value()) ||
          !std::isfinite(angle.value())) {
        ++non_finite_steps;
      }
    }
    magnitude = std::hypot(x1.value(), x2.value());
  });
  EXPECT_EQ(non_finite_steps, 0);
  // Back on the configured linkage: with no voltage nothing moves it from there.
  EXPECT_NEAR(magnitude, kLinkage, 1e-6f);
}

}  // namespace
