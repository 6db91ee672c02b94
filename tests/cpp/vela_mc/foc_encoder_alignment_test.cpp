// Aligning the iC-MU sensor of the simulated VELA_K_110 with the electrical phase, in
// simulated time: the ratio and the electrical offset against the motor model's, the
// configuration each routine leaves (only the encoder offset at 0 after a success, the one it
// found after a failure), the sensor that does not follow, and bounded host requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_utils/reflexio.h"
#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using foc_test::FocTestDevice;
using units::angle::degree_t;
using units::current::ampere_t;
using mode = vela::ControlMode_wrapper_t;

constexpr float kModelOffsetDegrees = 40.0f;

std::vector<std::byte> bytes_of(const vela::vela_mc_conf_t& c) {
  std::vector<std::byte> bytes(reflexio::serial_size_v<vela::vela_mc_conf_t>);
  reflexio::to_bytes(c, bytes);
  return bytes;
}

float degrees_apart(float a, float b) { return std::fabs(std::remainder(a - b, 360.0f)); }

class FocEncoderAlignment : public testing::Test {
 protected:
  void SetUp() override {
    device.app.conf.position_sensor = vela::sensor_port_mode_wrapper_t::iCMU_SPI;
    device.app.conf.encoder_e_offset = degree_t(10.0f);
    device.model.hw.encoder_e_offset = degree_t(kModelOffsetDegrees);
    // The rotor's position with the model's sensor relation: electrical = rotor x pole pairs -
    // offset (the phase setter relates them the other way round).
    device.model.set_motor_position(degree_t(10.0f));
    device.run_for(30ms);
    ASSERT_TRUE(device.started_controller);
    initial = device.app.conf;
    expected = initial;
    expected.encoder_e_offset = degree_t(0.0f);
  }

  void run(std::function<void()> f, std::chrono::milliseconds limit = 60000ms) {
    device.start_routine(std::move(f));
    ASSERT_TRUE(device.run_routine_until_done(limit));
  }

  int lines_starting(const std::string& text) const {
    int n = 0;
    for (const std::string& line : device.console.lines) n += line.rfind(text, 0) == 0 ? 1 : 0;
    return n;
  }

  // Stopped, nothing forced, no lock; the application's record is the given one, and the
  // controller uses it.
  void expect_handed_back_with(const vela::vela_mc_conf_t& conf) {
    vela::foc_controller_t& c = device.controller();
    EXPECT_EQ(c.control_mode, mode::None);
    EXPECT_FALSE(c.pwm_started);
    EXPECT_FALSE(c.calibration_active);
    EXPECT_EQ(c.current_cmd_d.value(), 0.0f);
    EXPECT_EQ(c.conf, &device.app.conf);
    EXPECT_EQ(c.sensor_e_offset.value(), conf.encoder_e_offset.value());
    EXPECT_EQ(device.app.input_locks, 0);
    EXPECT_EQ(bytes_of(device.app.conf), bytes_of(conf));
  }
  // After a success: the record the routine found with the encoder offset at 0.
  void expect_restored_with_offset_zero() { expect_handed_back_with(expected); }

  FocTestDevice device;
  vela::vela_mc_conf_t initial;
  vela::vela_mc_conf_t expected;
};

TEST_F(FocEncoderAlignment, OffsetMatchesTheModel) {
  degree_t offset(0.0f);
  bool found = false;
  run([&] {
    found = device.controller().encoder_detect_offset(ampere_t(3.0f), true, offset, 2.0f, 100, 0);
  });
  EXPECT_TRUE(found);
  EXPECT_LT(degrees_apart(offset.value(), kModelOffsetDegrees), 2.0f) << offset.value();
  // Two turns of three steps, in each direction.
  EXPECT_EQ(lines_starting("Ovr: "), 12);
  EXPECT_EQ(lines_starting("------ rotating phase in iterations of 120.00 deg"), 1);
  EXPECT_EQ(lines_starting("------ rotating phase in iterations of -120.00 deg"), 1);
  EXPECT_EQ(lines_starting("Offset detected: "), 1);
  EXPECT_EQ(device.app.input_locks_taken, 1);
  expect_restored_with_offset_zero();
}

TEST_F(FocEncoderAlignment, RatioOfAMatchingSensorIsOne) {
  float ratio = 0.0f;
  bool found = false;
  run([&] { found = device.controller().encoder_detect_ratio(ampere_t(3.0f), true, ratio); });
  EXPECT_TRUE(found);
  EXPECT_EQ(ratio, 1.0f);
  EXPECT_EQ(lines_starting("Index found in 0 steps"), 1);
  EXPECT_EQ(lines_starting("Detected ratio: 1.00"), 1);
  EXPECT_EQ(device.app.input_locks_taken, 1);
  expect_restored_with_offset_zero();
}

// A rotor that cannot turn leaves the sensor still: no ratio rather than 120 / 0.
TEST_F(FocEncoderAlignment, ASensorThatDoesNotFollowGivesNoRatio) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  float ratio = 7.0f;
  bool found = true;
  run([&] { found = device.controller().encoder_detect_ratio(ampere_t(3.0f), false, ratio); });
  EXPECT_FALSE(found);
  EXPECT_EQ(ratio, 7.0f);
  EXPECT_EQ(lines_starting("Encoder did not follow the phase"), 1);
  expect_handed_back_with(initial);
}

// The forced phase turns while the sensor stands still: every step sees another offset, and
// their mean direction is noise, not an offset.
TEST_F(FocEncoderAlignment, ASensorThatDoesNotFollowGivesNoOffset) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  degree_t offset(7.0f);
  bool found = true;
  run([&] {
    found = device.controller().encoder_detect_offset(ampere_t(3.0f), true, offset, 2.0f, 100, 0);
  });
  EXPECT_FALSE(found);
  EXPECT_EQ(offset.value(), 7.0f);
  EXPECT_EQ(lines_starting("Encoder did not follow the phase"), 1);
  EXPECT_EQ(lines_starting("Offset detected: "), 0);
  expect_handed_back_with(initial);
}

struct OffsetRequest {
  const char* name;
  float current;
  float turns;
  std::uint64_t settle_ms;
  std::uint64_t steps;
};

class FocEncoderOffsetRefuses : public FocEncoderAlignment,
                                public testing::WithParamInterface<OffsetRequest> {};

TEST_P(FocEncoderOffsetRefuses, BeforeTouchingTheMotorOrTheConfiguration) {
  const OffsetRequest& r = GetParam();
  const std::vector<std::byte> before = bytes_of(device.app.conf);
  degree_t offset(123.0f);
  bool found = true;
  run([&] {
    found = device.controller().encoder_detect_offset(ampere_t(r.current), false, offset,
                                                      r.turns, r.settle_ms, r.steps);
  });
  EXPECT_FALSE(found);
  EXPECT_EQ(offset.value(), 123.0f);
  EXPECT_EQ(lines_starting("offset detection out of range: "), 1);
  EXPECT_EQ(device.app.configurations_set, 0);
  EXPECT_EQ(bytes_of(device.app.conf), before);
  EXPECT_EQ(device.controller().control_mode, mode::None);
}

INSTANTIATE_TEST_SUITE_P(
    HostInput, FocEncoderOffsetRefuses,
    testing::Values(OffsetRequest{"NaNTurns", 3.0f, std::nanf(""), 10, 0},
                    OffsetRequest{"NegativeTurns", 3.0f, -2.0f, 10, 0},
                    OffsetRequest{"EndlessTurns", 3.0f, 1e30f, 10, 0},
                    OffsetRequest{"EndlessSteps", 3.0f, 2.0f, 10, ~std::uint64_t{0}},
                    OffsetRequest{"EndlessSettling", 3.0f, 2.0f, ~std::uint64_t{0}, 6},
                    OffsetRequest{"CurrentBeyondThePhaseLimit", 1e6f, 2.0f, 10, 6}),
    [](const testing::TestParamInfo<OffsetRequest>& info) { return info.param.name; });

}  // namespace
