// The controller as the application drives it: commands and their clamps, configuration
// changes (with the bounded control frequencies), the interrupts that run a control step,
// the minimum-current release and the gate-driver charging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support/foc_test_device.h"
#include "vela_mc/hw_timer.h"

namespace {

using namespace std::chrono_literals;
using units::current::ampere_t;
using units::angle::degree_t;
using units::frequency::hertz_t;
using mode = vela::ControlMode_wrapper_t;

class FocController : public testing::Test {
 protected:
  // Simulated time has to pass before the controller exists for commands. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void start() {
    device.run_for(40ms);
    ASSERT_TRUE(device.started_controller);
  }
  vela::foc_controller_t& foc() { return device.controller(); }
  // The PWM interval and the pid thread's period, read on the simulation thread.
  float hw_period() {
    // The local is captured by reference and returned straight afterwards, which relies on
    // command() having run the lambda by the time it returns.
    float period = 0.0f;
    device.command([&] { period = hw::timer::get_pwm_period().value(); });
    return period;
  }
  float sampling_period() {
    float period = 0.0f;
    device.command([&] { period = foc().get_sampling_period().value(); });
    return period;
  }
  std::chrono::microseconds pid_period() {
    std::chrono::microseconds period{};
    device.command([&] { period = vela::pid_thread.period; });
    return period;
  }

  foc_test::FocTestDevice device;
};

TEST_F(FocController, OpenloopPhaseCommandClampsItsCurrent) {
  start();
  device.command([&] { foc().set_openloop_phase(ampere_t(50.0f), degree_t(270.0f)); });
  // phase_current_max x current_scale_max.
  EXPECT_FLOAT_EQ(foc().current_cmd_d.value(),
                  device.app.conf.phase_current_max.value() * device.app.conf.current_scale_max);
  EXPECT_EQ(foc().current_cmd_q.value(), 0.0f);
  // The angle is wrapped into one turn around zero: 270 degrees become -90, which is -pi/2 in
  // radians.
  EXPECT_NEAR(foc().openloop_mode_phase.value(), -3.14159265f / 2.0f, 1e-5f);
  EXPECT_EQ(foc().get_control_mode(), mode::OpenloopAngle);
}

// A brake command replaces the mode and the q current only, so the 0.5 A set on d by the earlier
// command stays in force.
TEST_F(FocController, BrakeCurrentKeepsTheDCurrent) {
  start();
  device.command([&] {
    foc().set_current(ampere_t(1.0f), ampere_t(0.5f));
    foc().set_brake_current(ampere_t(2.0f));
  });
  EXPECT_EQ(foc().get_control_mode(), mode::ActiveBrake);
  EXPECT_EQ(foc().current_cmd_q.value(), 2.0f);
  EXPECT_EQ(foc().current_cmd_d.value(), 0.5f);
}

// Entering speed mode loads the setpoint from the measured speed, here 0. The planted 42 stands
// for a ramp under way: a new target in the same mode must change the target alone, since
// reloading the setpoint would restart the ramp and make the speed command jump.
TEST_F(FocController, SpeedRampStartsOnceFromTheMeasuredSpeed) {
  start();
  device.command([&] { foc().set_speed_target(units::angular_velocity::rpm_t(100.0f)); });
  EXPECT_EQ(foc().speed_setpoint.value(), 0.0f);  // the rotor stands
  device.command([&] { foc().speed_setpoint = units::angular_velocity::rpm_t(42.0f); });
  device.command([&] { foc().set_speed_target(units::angular_velocity::rpm_t(200.0f)); });
  EXPECT_EQ(foc().speed_setpoint.value(), 42.0f);
  EXPECT_EQ(foc().get_speed_target().value(), 200.0f);
}

// With the flag set, each counting direction runs a control step: 30,000 a second give 300 in 10
// ms, and the sampling period equals the PWM interval. Without it only down-counting interrupts
// do, so the count halves to 150 and the sampling period must double, or everything integrated
// over time would be off by a factor of two.
TEST_F(FocController, ControlStepsRunOnBothCountingDirectionsOnlyInV7Mode) {
  start();
  long before = device.app.control_interrupts;
  device.run_for(10ms);
  const long both = device.app.control_interrupts - before;
  EXPECT_NEAR(both, 300, 2);  // 30,000 interrupts a second
  EXPECT_FLOAT_EQ(sampling_period(), hw_period());

  // The controller reads this configuration through the pointer it was given, so the change works
  // without apply_configuration().
  device.command([&] { device.app.conf.run_control_in_v7 = false; });
  before = device.app.control_interrupts;
  device.run_for(10ms);
  EXPECT_NEAR(device.app.control_interrupts - before, 150, 2);  // down-counting only
  EXPECT_FLOAT_EQ(sampling_period(), 2.0f * hw_period());
}

// The thread's period is held in whole microseconds. 2 MHz would need 0.5 us, which has no whole
// count, and zero, negative, NaN and infinite values give no period at all. Each is refused and
// the earlier 1000 us stay.
TEST_F(FocController, PidFrequenciesWithoutAUsablePeriodKeepThePreviousOne) {
  start();
  EXPECT_EQ(pid_period(), std::chrono::microseconds(1000));
  vela::vela_mc_conf_t next = device.app.conf;
  // Below 1 Hz the thread would sleep so long (for ever, for the smallest floats) that a later
  // frequency would wait as long to take effect.
  for (const float f : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(), 2e6f, 0.5f, std::numeric_limits<float>::min(),
                        std::numeric_limits<float>::denorm_min()}) {
    SCOPED_TRACE(f);
    next.pid_control_freq = hertz_t(f);
    device.command([&] { foc().apply_configuration(next); });
    EXPECT_EQ(pid_period(), std::chrono::microseconds(1000));
  }
  // The pid frequency is valid again, yet the period comes from the smaller of the two
  // frequencies, so the tiny loop frequency alone causes the refusal.
  next.pid_control_freq = hertz_t(1000.0f);
  next.foc_loop_freq = hertz_t(std::numeric_limits<float>::min());  // the smaller of the two counts
  device.command([&] { foc().apply_configuration(next); });
  EXPECT_EQ(pid_period(), std::chrono::microseconds(1000));
  next.foc_loop_freq = device.app.conf.foc_loop_freq;
  // 1 / 500 Hz is 2000 us: the refusals before have not blocked later valid changes.
  next.pid_control_freq = hertz_t(500.0f);
  device.command([&] { foc().apply_configuration(next); });
  EXPECT_EQ(pid_period(), std::chrono::microseconds(2000));
  device.run_for(20ms);  // the simulation keeps running
}

TEST_F(FocController, LoopFrequencyWithoutATimerTopKeepsThePwmPeriod) {
  start();
  vela::vela_mc_conf_t next = device.app.conf;
  next.foc_loop_freq = hertz_t(1e12f);  // top 0: an interrupt that never lets time pass
  const float period = hw_period();
  device.command([&] { foc().apply_configuration(next); });
  device.run_for(5ms);
  EXPECT_FLOAT_EQ(hw_period(), period);
  // 1 / 20,000 Hz is 50 us, so a usable frequency still takes effect after the refused one.
  next.foc_loop_freq = hertz_t(20000.0f);
  device.command([&] { foc().apply_configuration(next); });
  device.run_for(5ms);
  EXPECT_NEAR(hw_period(), 50.0f, 0.01f);
}

// The offset is reloaded only when the configured value changes. The first apply alters just the
// sample count, so the corrected 12 degrees survive while the running mode is dropped to None. The
// second one changes encoder_e_offset, and the configured 30 degrees replace the correction.
TEST_F(FocController, UnchangedSensorOffsetKeepsTheCorrectedOneAndNewHfiSamplesStop) {
  start();
  device.command([&] {
    foc().sensor_e_offset = degree_t(12.0f);  // as the injection would correct it
    foc().set_current(ampere_t(1.0f), ampere_t(0.0f));
  });
  vela::vela_mc_conf_t next = device.app.conf;
  next.hfi_samples = vela::hfi_sample_t_wrapper_t::_8;
  device.command([&] { foc().apply_configuration(next); });
  EXPECT_EQ(foc().sensor_e_offset.value(), 12.0f);
  EXPECT_EQ(foc().get_control_mode(), mode::None);
  EXPECT_EQ(foc().hfi_sample_count, 8u);
  EXPECT_EQ(foc().hfi_table_stride, 4u);
  next.encoder_e_offset = degree_t(30.0f);
  device.command([&] { foc().apply_configuration(next); });
  EXPECT_EQ(foc().sensor_e_offset.value(), 30.0f);
}

// The command is accepted at first; the control steps that follow find 0.05 A too small and
// release the motor, which is why time must pass before the check.
TEST_F(FocController, CurrentBelowTheMinimumReleasesTheMotor) {
  start();
  device.command([&] { foc().set_current(ampere_t(0.05f), ampere_t(0.0f)); });
  device.run_for(2ms);
  EXPECT_EQ(foc().get_control_mode(), mode::None);
  EXPECT_FALSE(foc().pwm_started);
  device.command([&] {
    // The flag is set in the same command as the current, ahead of it, so no control step can see
    // the small current without the exemption.
    foc().calibration_active = true;  // an identification routine is exempt
    foc().set_current(ampere_t(0.05f), ampere_t(0.0f));
  });
  device.run_for(2ms);
  EXPECT_EQ(foc().get_control_mode(), mode::Current);
}

// A full charge counts 19 interrupts. Stopping does not reset the count: it falls by one per
// interrupt, so 100 us at 33 us each leave 19 - 3 = 16. The next start needs only the missing
// three, well within 170 us, where a full sequence would take about 630 us.
TEST_F(FocController, GateCounterDecaysSoAQuickSecondCommandStartsAtOnce) {
  start();
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  device.run_for(2ms);
  ASSERT_TRUE(foc().is_running());
  device.command([&] { foc().stop_pwm(); });
  device.run_for(100us);  // three control interrupts of decay
  EXPECT_EQ(foc().gate_charge_count, 16u);
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  EXPECT_FALSE(foc().is_running());
  device.run_for(170us);  // a few interrupts rather than a new sequence of 19
  EXPECT_TRUE(foc().is_running());
  EXPECT_TRUE(foc().pwm_started);
}

TEST_F(FocController, DeinitStopsEverythingAndInitStartsAgain) {
  start();
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  device.run_for(2ms);
  // It starts as true so that the check below fails unless the lambda really read a stopped timer.
  bool timer_running = true;
  device.command([&] {
    foc().deinit();
    timer_running = hw::timer::is_started();
  });
  EXPECT_FALSE(timer_running);
  EXPECT_EQ(vela::foc_thread.thread, nullptr);
  const long interrupts = device.app.control_interrupts;
  device.run_for(5ms);
  EXPECT_EQ(device.app.control_interrupts, interrupts);  // no interrupt any more

  // The chrono timer is set up first, then the controller, both in one command. The current
  // reached afterwards shows that the threads and interrupts removed by deinit() are back.
  device.command([&] {
    chrono_timer::init();
    foc().init(&device.app.conf);
  });
  EXPECT_EQ(foc().get_control_mode(), mode::None);  // reset by init
  device.command([&] { foc().set_current(ampere_t(1.0f), ampere_t(0.0f)); });
  device.run_for(5ms);
  EXPECT_TRUE(foc().is_running());
  EXPECT_NEAR(foc().iq.value(), 1.0f, 0.1f);
}

// The gain follows duty times supply voltage over 40, but never below the slow factor, so the
// observer keeps working at standstill, where the duty is zero.
TEST_F(FocController, ObserverGainHasItsFloorAndGrowsWithTheAppliedVoltage) {
  start();
  const vela::vela_mc_conf_t& c = device.app.conf;
  const float floor = 4.0f * c.e_angle_obs_gain.value() * c.e_angle_obs_gain_slow;
  EXPECT_FLOAT_EQ(foc().observer_gain.value(), floor);  // at rest, zero duty
  device.command([&] {
    // The duty is planted and the loop called by hand within one command, so no control step can
    // overwrite the duty in between. With a 40 V supply the expected gain would be 4 x 0.9 = 3.6
    // times the configured one.
    foc().output_dutycycle = units::dutycycle_dim::dutycycle_t(0.9f);
    foc().timer_thread_run_inside_loop();
  });
  EXPECT_FLOAT_EQ(foc().observer_gain.value(),
                  4.0f * c.e_angle_obs_gain.value() * 0.9f * foc().v_supply.value() / 40.0f);
}

// The sensor angle is multiplied by the ratio, the offset is subtracted and the result wrapped. An
// angle of 0 with offset 30 gives -30 degrees, or -0.5236 rad; 60 x 7 = 420 degrees wrap to 60, or
// 1.0472 rad.
TEST(FocSensorAngle, ElectricalAngleOfASensorAngle) {
  EXPECT_NEAR(vela::encoder_pos_to_e_angle(degree_t(0.0f), 7.0f, degree_t(30.0f)).value(),
              -0.5235988f, 1e-6f);
  EXPECT_NEAR(vela::encoder_pos_to_e_angle(degree_t(60.0f), 7.0f, degree_t(0.0f)).value(),
              420.0f / 180.0f * 3.14159265f - 2.0f * 3.14159265f, 1e-5f);
}

}  // namespace
