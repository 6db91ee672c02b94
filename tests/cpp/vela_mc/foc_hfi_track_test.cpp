// The injection estimate on demand on the simulated VELA_K_110 with a salient rotor (Lq/Ld =
// 1.2) and its iC-MU sensor, in simulated time: starting and stopping tracking, comparing the
// estimate with the sensor to detect or set the sensor's offset, the time-out on a motor
// without saliency, and a bounded host count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using foc_test::FocTestDevice;
using units::angle::degree_t;
using units::current::ampere_t;
using units::inductance::microhenry_t;
using mode = vela::ControlMode_wrapper_t;

constexpr float kModelOffsetDegrees = 40.0f;

// Fixture for a held rotor whose iC-MU sensor is configured with another offset than the model's.
// Every change in SetUp comes before the simulated start-up, so the controller starts with it.
class FocHfiTrack : public testing::Test {
 protected:
  void SetUp() override {
    device.app.conf.cc_min_current = ampere_t(0.0f);
    device.app.conf.position_sensor = vela::sensor_port_mode_wrapper_t::iCMU_SPI;
    // Differs from the model's 40 degrees on purpose: 15 afterwards means the offset was left
    // alone, about 40 that it was set.
    device.app.conf.encoder_e_offset = degree_t(15.0f);
    device.model.hw.ld = microhenry_t(500.0f);
    device.model.hw.lq = microhenry_t(600.0f);
    device.model.hw.encoder_e_offset = degree_t(kModelOffsetDegrees);
    device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);  // held
    device.model.set_motor_position(degree_t(20.0f));
    device.run_for(30ms);
    ASSERT_TRUE(device.started_controller);
  }

  // For calls that wait inside for simulated time to pass: f runs as a routine while the device is
  // stepped until it returns or limit expires.
  void run(std::function<void()> f, std::chrono::milliseconds limit = 5000ms) {
    device.start_routine(std::move(f));
    ASSERT_TRUE(device.run_routine_until_done(limit));
  }

  // The number after text in the first console line holding it; NaN when there is none.
  float number_after(const std::string& text) const {
    for (const std::string& line : device.console.lines) {
      const std::size_t at = line.find(text);
      // stof reads the leading number and ignores what follows it, so "from 100 samples" with the
      // text "from " gives 100.
      if (at != std::string::npos) return std::stof(line.substr(at + text.size()));
    }
    return std::nanf("");
  }

  void expect_stopped() {
    vela::foc_controller_t& c = device.controller();
    EXPECT_EQ(c.control_mode, mode::None);
    EXPECT_FALSE(c.pwm_started);
    EXPECT_FALSE(c.track_hfi);
  }

  vela::foc_controller_t& foc() { return device.controller(); }

  FocTestDevice device;
};

TEST_F(FocHfiTrack, ACountOfZeroStartsAndThenStopsTracking) {
  bool result = false;
  // With a count of 0 the call returns at once and leaves tracking on, so it fits in a command;
  // the same call again switches it off.
  device.command([&] { result = foc().set_track_hfi(0, false); });
  EXPECT_TRUE(result);
  EXPECT_EQ(foc().control_mode, mode::TrackHFI);
  EXPECT_TRUE(foc().track_hfi);
  // Longer than the start estimate, which takes about 210 ms with 65 cycles of 32 directions.
  device.run_for(300ms);
  EXPECT_TRUE(foc().is_hfi_estimation_done());
  device.command([&] { result = foc().set_track_hfi(0, false); });
  EXPECT_TRUE(result);
  expect_stopped();
  // One for each of the two calls; the tracking between them adds none.
  EXPECT_EQ(device.app.heartbeat_resets, 2);
}

struct OffsetCase {
  const char* name;
  bool set;
};

class FocHfiTrackOffset : public FocHfiTrack, public testing::WithParamInterface<OffsetCase> {};

TEST_P(FocHfiTrackOffset, ComparesTheEstimateWithTheSensor) {
  const bool set = GetParam().set;
  bool result = false;
  run([&] { result = foc().set_track_hfi(100, set); });
  EXPECT_TRUE(result);
  expect_stopped();
  const std::string prefix = set ? "Set encoder offset: " : "Detected encoder offset: ";
  const float offset = number_after(prefix);
  // The remainder compares across the wrap: -318 against 40 differs by -358, which counts as 2
  // degrees. A missing line gives NaN, which fails the comparison.
  EXPECT_LT(std::fabs(std::remainder(offset - kModelOffsetDegrees, 360.0f)), 10.0f) << offset;
  EXPECT_NE(number_after("from "), 0.0f);
  EXPECT_TRUE(device.console.contains("from 100 samples"));
  // Only the set mode changes the offset in use. The tolerance covers a printed value rounded to
  // two decimals, at most 0.005 off.
  EXPECT_NEAR(foc().sensor_e_offset.value(), set ? offset : 15.0f, 0.006f);
  // The heartbeat is kept alive while the routine holds the motor.
  EXPECT_GT(device.app.heartbeat_resets, 100);
}

INSTANTIATE_TEST_SUITE_P(Modes, FocHfiTrackOffset,
                         testing::Values(OffsetCase{"Detect", false}, OffsetCase{"Set", true}),
                         [](const testing::TestParamInfo<OffsetCase>& info) {
                           return info.param.name;
                         });

TEST_F(FocHfiTrack, WithoutSaliencyTheEstimateTimesOut) {
  device.model.hw.ld = microhenry_t(550.0f);
  device.model.hw.lq = microhenry_t(550.0f);
  device.model.hw.mag_sat_frac = 0.0f;
  bool result = true;
  run([&] { result = foc().set_track_hfi(100, true); });
  EXPECT_FALSE(result);
  // No cycle counts without a usable saliency, hence 0 of 65 when the time runs out.
  EXPECT_TRUE(device.console.contains("HFI initial estimation timeout 0/65 cycles"));
  expect_stopped();
  // Setting was requested, yet a failed estimate must keep the configured offset.
  EXPECT_EQ(foc().sensor_e_offset.value(), 15.0f);
  EXPECT_FALSE(std::isnan(foc().hfi_angle.value()));
}

TEST_F(FocHfiTrack, AnEndlessCountIsRefused) {
  bool result = true;
  run([&] { result = foc().set_track_hfi(~std::uint64_t{0}, true); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(device.console.contains("out of range"));
  expect_stopped();
  // The refusal comes before the first heartbeat reset, so a rejected count does not prolong the
  // heartbeat.
  EXPECT_EQ(device.app.heartbeat_resets, 0);
}

}  // namespace
