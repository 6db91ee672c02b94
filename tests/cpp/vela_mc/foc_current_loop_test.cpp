// The field-oriented controller closing its loops on the simulated VELA_K_110: the PWM timer
// mock, the ADC mock, the encoder-bus mock and the motor physics around the controller, in
// simulated time. The default friction (0.001 N m/rpm) and current limit cap the free speed
// near 590 rpm; each test states the load it sets.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using foc_test::FocTestDevice;
using units::current::ampere_t;
using mode = vela::ControlMode_wrapper_t;

// Time for the sensor's set-up (20 ms) and the controller's start.
constexpr auto kStartUp = 30ms;

class FocLoops : public testing::Test {
 protected:
  // Tests set loads and start-up configuration before calling this, so the controller starts with
  // them already in place.
  void start() {
    device.run_for(kStartUp);
    ASSERT_TRUE(device.started_controller);
  }
  vela::foc_controller_t& foc() { return device.controller(); }

  FocTestDevice device;
};

// A stiction of 100 N m is far more than the motor can overcome, so the speed stays exactly zero
// and no back-EMF disturbs the current loop. The current is checked in the controller and in the
// motor model, because a measuring error could make the controller's own value look right.
TEST_F(FocLoops, HeldRotorReachesTheQCurrentWithin5Ms) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);  // rotor held
  start();
  device.command([&] { foc().set_current(ampere_t(2.0f), ampere_t(0.0f)); });
  device.run_for(5ms);
  EXPECT_NEAR(foc().iq.value(), 2.0f, 0.1f);
  EXPECT_NEAR(foc().id.value(), 0.0f, 0.1f);
  EXPECT_NEAR(device.model.iq.value(), 2.0f, 0.1f);
  EXPECT_EQ(device.model.rotor_speed.value(), 0.0f);
  EXPECT_LE(device.app.worst_voltage_excess, 1e-4f);
}

TEST_F(FocLoops, FreeRotorSettlesAtTheTargetWithinTheCurrentLimit) {
  start();
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  device.run_for(300ms);
  // The filtered current is compared here, since the rotor turns and single samples vary more than
  // the mean.
  EXPECT_NEAR(foc().iq_filter.value(), 1.0f, 0.05f);
  EXPECT_GT(device.model.rotor_speed.value(), 10.0f);
  EXPECT_LE(foc().iq.value(), device.app.limits.phase_max.value());
  EXPECT_LE(device.app.worst_voltage_excess, 1e-4f);
}

// The mode changes at once, but is_running() stays false until the gates are charged. The checks
// at 0.4 ms and 0.8 ms lie on either side of the 0.63 ms this takes.
TEST_F(FocLoops, CommandIsNotRunningDuringGateCharging) {
  start();
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  EXPECT_FALSE(foc().is_running());
  EXPECT_EQ(foc().get_control_mode(), mode::Current);
  // 19 control interrupts of 33 us: the PWM is on after about 0.63 ms.
  device.run_for(400us);
  EXPECT_FALSE(foc().is_running());
  device.run_for(400us);
  EXPECT_TRUE(foc().is_running());
  EXPECT_TRUE(foc().pwm_started);
}

// The loop acts on the controller's output duty, not on the speed, so the speed check only asks
// that the rotor really turns.
TEST_F(FocLoops, DutyCycleModeSettlesAtTheCommandedDuty) {
  start();
  device.command([&] { foc().set_dutycycle(units::dutycycle_dim::dutycycle_t(0.1f)); });
  device.run_for(500ms);
  EXPECT_NEAR(foc().get_output_dutycycle().value(), 0.1f, 0.01f);
  EXPECT_GT(device.model.rotor_speed.value(), 10.0f);
  EXPECT_LE(device.app.worst_voltage_excess, 1e-4f);
}

// The model's speed shows what the motor does, and the application's output speed shows what the
// encoder path reports. Both must be within 2 percent of the target, so an error in the
// measurement cannot hide one in the control.
TEST_F(FocLoops, SpeedModeReaches300RpmWithTheEncoder) {
  // Without friction the loop's proportional term alone holds the speed.
  device.model.env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  start();
  device.command([&] { foc().set_speed_target(units::angular_velocity::rpm_t(300.0f)); });
  device.run_for(1500ms);
  EXPECT_NEAR(device.model.rotor_speed.value(), 300.0f, 6.0f);
  EXPECT_NEAR(device.app.get_output_speed().value(), 300.0f, 6.0f);
  EXPECT_LE(device.app.worst_voltage_excess, 1e-4f);
}

TEST_F(FocLoops, PositionModeSettlesWithinOneDegree) {
  start();
  device.command([&] { foc().set_position_target(units::angle::degree_t(90.0f)); });
  device.run_for(1500ms);
  const float position = device.model.get_output_shaft_pos().value();
  // remainder() compares modulo one turn: -270 and 450 degrees both count as 90. The test checks
  // where the shaft points, not how many turns it made.
  EXPECT_NEAR(std::remainder(position - 90.0f, 360.0f), 0.0f, 1.0f);
}

// The lower friction lets the rotor pass the speed that the default load allows. The angle is
// judged only above 2000 erpm, so the ASSERT ends the test if that speed is not reached.
TEST_F(FocLoops, ObserverTracksTheRotorAboveTwoThousandErpm) {
  device.model.env.friction = units::torque::newton_meter_per_rpm_t(0.0001f);
  start();
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  device.run_for(300ms);
  ASSERT_GT(std::fabs(device.model.get_e_speed().value()), 2000.0f);
  for (int k = 0; k < 20; ++k) {
    device.run_for(1ms);
    const float model_angle = device.model.get_phase().value();
    // The difference is wrapped before it is judged: angles of 3.1 and -3.1 rad are 6.2 apart as
    // numbers, but only about 0.08 rad on the circle.
    const float error =
        std::remainder(foc().phase_observer.value() - model_angle, 2.0f * 3.14159265f);
    EXPECT_LT(std::fabs(error) * 180.0f / 3.14159265f, 5.0f) << "at step " << k;
  }
}

TEST_F(FocLoops, SensorlessStartHandsOverToTheObserver) {
  device.app.conf.e_angle_sensor_mode = vela::sensor_mode_t_wrapper_t::SENSORLESS;
  device.app.conf.position_sensor = vela::sensor_port_mode_wrapper_t::Sensorless;
  device.model.env.friction = units::torque::newton_meter_per_rpm_t(0.0001f);
  // Held at first: the observer sees no speed, so the open-loop start begins.
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  start();
  device.command([&] { foc().set_current(ampere_t(2.0f), ampere_t(0.0f)); });
  bool imposed = false;
  // The override begins only after a wait of its own, so it is polled every 5 ms for at most 500
  // ms, and the loop stops as soon as it is seen.
  for (int k = 0; k < 100 && !imposed; ++k) {
    device.run_for(5ms);
    imposed = foc().openloop_override;
  }
  EXPECT_TRUE(imposed);
  // Freeing the rotor lets it follow the imposed angle and gain speed, until the observer has
  // enough to track and the override ends.
  device.command([&] { device.model.env.stiction_torque = units::torque::newton_meter_t(0.0f); });
  device.run_for(800ms);
  EXPECT_FALSE(foc().openloop_override);
  EXPECT_GT(std::fabs(device.model.get_e_speed().value()), 2000.0f);
  // This compares phase, the angle the controller uses, not phase_observer, so it also proves that
  // the handover took place.
  const float error = std::remainder(foc().phase.value() - device.model.get_phase().value(),
                                     2.0f * 3.14159265f);
  EXPECT_LT(std::fabs(error) * 180.0f / 3.14159265f, 10.0f);
}

TEST_F(FocLoops, NoOpenLoopStartWithoutOpenLoopTime) {
  device.app.conf.e_angle_sensor_mode = vela::sensor_mode_t_wrapper_t::SENSORLESS;
  device.app.conf.position_sensor = vela::sensor_port_mode_wrapper_t::Sensorless;
  device.app.conf.openloop_time = units::time::second_t(0.0f);
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  start();
  device.command([&] { foc().set_current(ampere_t(2.0f), ampere_t(0.0f)); });
  // Looking every 10 ms through 500 ms also catches a start that begins and ends before the last
  // check.
  for (int k = 0; k < 50; ++k) {
    device.run_for(10ms);
    ASSERT_FALSE(foc().openloop_override) << "at " << k * 10 << " ms";
  }
  EXPECT_GT(foc().openloop_wait.value(), 100000.0f);  // it did wait long enough to start
}

// The first 2 ms outlast the gate charging, so voltage is applied when the limit drops to zero.
// Scaling a vector to a zero limit can easily divide zero by zero; a NaN is not equal to 0, so
// these exact comparisons would fail on one.
TEST_F(FocLoops, ZeroModulationLimitAppliesNoVoltage) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  start();
  device.command([&] {
    foc().set_current(ampere_t(2.0f), ampere_t(0.0f));
  });
  device.run_for(2ms);
  device.command([&] { device.app.conf.dutycycle_max = units::dutycycle_dim::dutycycle_t(0.0f); });
  device.run_for(1ms);
  EXPECT_EQ(foc().vd_applied.value(), 0.0f);
  EXPECT_EQ(foc().vq_applied.value(), 0.0f);
  EXPECT_EQ(foc().mod_alpha, 0.0f);
  EXPECT_EQ(foc().mod_beta, 0.0f);
}

}  // namespace
