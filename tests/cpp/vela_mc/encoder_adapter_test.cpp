// The position-sensor adapter: the iC-MU set-up and both chips' reads on the simulated
// encoder bus, turn counting, the speed estimate and the fault masks of the error word.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support/foc_test_device.h"
#include "vela_mc/encoder_adapter.h"

namespace {

using namespace std::chrono_literals;
using units::angle::degree_t;
using port = vela::sensor_port_mode_wrapper_t;
using icmu::fctStatus;

// Two kinds of test share this file. The plain ones build a bare adapter, write its fields by hand
// and call one method, so turn counting and fault masks are tried with no chip behind them. The
// EncoderOnDevice ones choose a sensor and a rotor state, let a simulated device start up, and
// then read the adapter held inside its application. The sensor choice has to be in the
// configuration before the device runs, because the set-up happens during that run.
TEST(EncoderAdapterTurns, WrapsCountOneTurnEach) {
  struct wrap_case_t {
    float from, to;
    int turns;
  };
  const wrap_case_t cases[] = {
      {350.0f, 10.0f, 1}, {10.0f, 350.0f, -1}, {0.0f, 180.0f, 0},
      {180.0f, 0.0f, 0},  {90.0f, 200.0f, 0},
  };
  for (const wrap_case_t& c : cases) {
    SCOPED_TRACE(c.from);
    vela::EncoderAdapter adapter;
    // Written straight into the field as the previous position, so that the one set_encoder_pos
    // call below is the only step that can count a turn.
    adapter.angle = degree_t(c.from);
    // From 350 to 10 the raw difference is -340, which is taken as a short step forward over zero:
    // one turn, absolute angle 370. From 10 to 350 gives -1 turn and -10 degrees. A step of
    // exactly 180 counts nothing in either direction.
    adapter.set_encoder_pos(degree_t(c.to));
    EXPECT_EQ(adapter.get_full_rotations(), c.turns);
    EXPECT_EQ(adapter.get_absolute_angle().value(), 360.0f * static_cast<float>(c.turns) + c.to);
  }
}

TEST(EncoderAdapterTurns, CountingHoldsOverManyTurnsBothWays) {
  vela::EncoderAdapter adapter;
  float angle = 0.0f;
  for (int step = 0; step < 50 * 12; ++step) {  // 50 turns forward in 30 degree steps
    // Multiples of 30 below 720 are exact in a float, so 600 steps add no rounding and the exact
    // comparisons below can hold.
    angle = std::fmod(angle + 30.0f, 360.0f);
    adapter.set_encoder_pos(degree_t(angle));
  }
  EXPECT_EQ(adapter.get_full_rotations(), 50);
  for (int step = 0; step < 80 * 12; ++step) {  // 80 turns back
    // Adding 330 is a step of -30 that stays positive; std::fmod keeps the sign of its first
    // argument, so subtracting 30 would leave the 0 to 360 range.
    angle = std::fmod(angle + 330.0f, 360.0f);
    adapter.set_encoder_pos(degree_t(angle));
  }
  // The count is signed and carries on through zero: 50 - 80 = -30. The last angle is 0, so the
  // absolute angle is whole turns only.
  EXPECT_EQ(adapter.get_full_rotations(), -30);
  EXPECT_EQ(adapter.get_absolute_angle().value(), -30.0f * 360.0f);
}

TEST(EncoderAdapterFaults, MasksOfTheErrorWord) {
  struct fault_case_t {
    bool reporting_off, nonius, relative;
    std::uint16_t word;
    bool fault;
  };
  const fault_case_t cases[] = {
      {true, false, false, 0xFFFF, false},  // reporting off hides everything
      {false, false, false, 0x0040, false},  // EPR_ERROR alone is no fault
      {false, false, false, 0x0041, true},
      {false, false, false, 0x1000, true},
      {false, true, false, 0x0008, true},   // nonius check: NON_CTR only
      {false, true, false, 0xFFF7, false},
      {false, false, true, 0x0100, true},   // relative check: signal levels only
      {false, false, true, 0x0800, true},
      {false, false, true, 0xF0FF, false},
      {false, true, true, 0x0100, false},   // the nonius check wins
  };
  // Words such as 0xFFF7 and 0xF0FF set every bit outside the mask in use, which shows that those
  // bits are ignored, while the single-bit words show that a masked bit is enough by itself.
  for (const fault_case_t& c : cases) {
    SCOPED_TRACE(c.word);
    vela::EncoderAdapter adapter;
    adapter.fault_reporting_off = c.reporting_off;
    adapter.nonius_check = c.nonius;
    adapter.relative_check = c.relative;
    adapter.icmu_error_word = c.word;
    adapter.as5047p_error_word = 0xFFFF;  // takes no part
    EXPECT_EQ(adapter.has_encoder_fault(), c.fault);
  }
}

TEST(EncoderAdapterFaults, NoChipMeansNoReadAndACountedError) {
  vela::EncoderAdapter adapter;
  EXPECT_FALSE(adapter.is_configured());
  EXPECT_FALSE(adapter.update_pos());
  // Each failed read adds one to read_errors, hence 2 below, and leaves the angle at zero.
  EXPECT_FALSE(adapter.update_pos());
  EXPECT_EQ(adapter.read_errors, 2u);
  EXPECT_EQ(adapter.get_relative_angle(false).value(), 0.0f);
  EXPECT_EQ(adapter.get_nb_master_period(), 64);
}

// A device whose firmware starts the configured sensor and then runs body on its thread.
class EncoderOnDevice : public testing::Test {
 protected:
  // Configuration and rotor angle are set before the device first runs. The ASSERT leaves only
  // this helper when it fails, not the test that called it.
  void run_with(vela::sensor_port_mode_wrapper_t::EnumType sensor, float angle) {
    device.app.conf.position_sensor = sensor;
    device.model.set_motor_position(degree_t(angle));
    device.run_for(40ms);
    ASSERT_TRUE(device.started_controller);
  }
  vela::EncoderAdapter& sensor() { return device.app.sensor; }

  foc_test::FocTestDevice device;
};

TEST_F(EncoderOnDevice, IcmuSetUpStepsAllSucceedAndTheReaderFollowsTheRotor) {
  run_with(port::iCMU_SPI, 90.0f);
  for (std::size_t step = 0; step < vela::EncoderAdapter::kIcmuConfigurationSteps; ++step) {
    EXPECT_EQ(sensor().configuration_statuses[step], fctStatus::Success) << "step " << step;
  }
  EXPECT_TRUE(sensor().is_configured());
  EXPECT_TRUE(sensor().index_found());
  EXPECT_EQ(sensor().output_mode, vela::EncoderAdapter::kOutputPosition);
  EXPECT_FLOAT_EQ(sensor().get_encoder_pos_resolution().value(), 360.0f / 65536.0f);
  // One count is about 0.0055 degrees, so the tolerance is just under two counts.
  EXPECT_NEAR(sensor().get_relative_angle(false).value(), 90.0f, 0.01f);
  EXPECT_EQ(sensor().read_errors, 0u);
  EXPECT_FALSE(std::isnan(sensor().last_read_duration.value()));
}

TEST_F(EncoderOnDevice, As5047pReadsItsFourteenBitAngle) {
  run_with(port::AS5047P_SPI, 45.0f);
  EXPECT_EQ(sensor().port_mode, port::AS5047P_SPI);
  EXPECT_FLOAT_EQ(sensor().get_encoder_pos_resolution().value(), 360.0f / 16384.0f);
  // One count is about 0.022 degrees here, so the tolerance is a little over one count.
  EXPECT_NEAR(sensor().get_relative_angle(false).value(), 45.0f, 0.03f);
  EXPECT_EQ(sensor().as5047p_error_word, 0);
}

TEST_F(EncoderOnDevice, SpeedAndTurnsFollowASpinningRotor) {
  // Without friction the rotor keeps its -600 rpm for the whole run.
  device.model.env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  device.model.set_motor_speed(units::angular_velocity::rpm_t(-600.0f));  // backwards
  run_with(port::iCMU_SPI, 0.0f);
  device.run_for(500ms);
  const float rad_per_s = -600.0f * 2.0f * 3.14159265f / 60.0f;
  EXPECT_NEAR(sensor().get_speed().value(), rad_per_s, 0.05f * std::fabs(rad_per_s));
  EXPECT_NEAR(sensor().get_absolute_angle().value(), device.model.get_absolute_angle().value(),
              2.0f);
  // 540 ms at 10 turns a second is about 5.4 turns back; as the angle within a turn is positive,
  // the count is then near -6, and -5 leaves some slack.
  EXPECT_LE(sensor().get_full_rotations(), -5);
}

TEST_F(EncoderOnDevice, CalibrationSwitchIsIdempotent) {
  run_with(port::iCMU_SPI, 0.0f);
  // Starting from NotInitialised means a command that never ran its body cannot pass as a success.
  fctStatus first = fctStatus::NotInitialised, second = fctStatus::NotInitialised,
            back = fctStatus::NotInitialised;
  device.command([&] {
    first = sensor().switch_to_calibration_mode();
    // Already in raw output by now, the adapter must still answer Success and stay in that mode.
    second = sensor().switch_to_calibration_mode();
  });
  EXPECT_EQ(first, fctStatus::Success);
  EXPECT_EQ(second, fctStatus::Success);
  EXPECT_EQ(sensor().output_mode, vela::EncoderAdapter::kOutputRaw);
  device.command([&] { back = sensor().switch_to_normal_mode(); });
  EXPECT_EQ(back, fctStatus::Success);
  EXPECT_EQ(sensor().output_mode, vela::EncoderAdapter::kOutputPosition);
}

}  // namespace
