// The PWM timer of the simulated board: interrupt intervals and counting direction in
// simulated time, start and stop, the interrupt's work, and the bridge outputs as the motor
// model's drive inputs.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mc_test_device.h"
#include "mock/ChibiOS/ch.h"
#include "mock/vela_mc/tim_registers.h"
#include "test_support/allocation_counter.h"
#include "test_support/thrown_message.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/hw_timer.h"

namespace {

using mock_test::sim_time_now;
using mock_test::TestMcDevice;
using std::chrono::microseconds;
using vela_test::thrown_message;
using namespace std::chrono_literals;
using units::frequency::hertz_t;

// What the sampling interrupt saw at each pass; written on the simulation thread.
struct pass_t {
  // Simulated time, so the exact comparisons in the tests do not depend on how fast the host runs.
  microseconds time;
  bool counting_down;
  bool in_interrupt;
};
// Filled by record_pass during a run and read by the tests once run has returned.
std::vector<pass_t> g_passes;

// The handler takes no arguments, so it has to leave its findings in a global. It notes the
// direction and the interrupt flag at the moment of the pass, because both can differ once the
// pass is over.
void record_pass() {
  g_passes.push_back({sim_time_now(), hw::timer::is_counting_down(hw::timer::TIM_PWM),
                      mock::is_in_interrupt_context});
}

// g_passes outlives each test, so the constructor empties it. The reserve covers the longest run
// here, one second at 30 kHz with about 30,000 passes, so that recording never regrows the vector.
// InterruptsAllocateNothing depends on that, since it records passes while it counts allocations.
class PwmTimerMock : public testing::Test {
 protected:
  PwmTimerMock() {
    g_passes.clear();
    g_passes.reserve(40000);
  }
};

// ---- Intervals and direction ----------------------------------------------------------------

struct interval_case_t {
  float frequency_hz;
  std::uint32_t top;
  // Gaps between successive passes, beginning with the one from the first pass to the second.
  std::vector<long> first_intervals_us;
};

class PwmTimerIntervals : public PwmTimerMock,
                          public testing::WithParamInterface<interval_case_t> {};

TEST_P(PwmTimerIntervals, WholeMicrosecondsCarryTheFractionOfThePeriod) {
  const interval_case_t& c = GetParam();
  std::uint32_t top = 0;
  TestMcDevice device([&] {
    hw::timer::init(hertz_t(c.frequency_hz), true, false);
    // Copied out inside the device body so that it can be compared after the run.
    top = hw::timer::TIM_PWM->top;
    hw::timer::enable_samp_interrupt(record_pass);
    hw::timer::start();
    TestMcDevice::idle();
  });
  device.run(1s);

  EXPECT_EQ(top, c.top);
  // N intervals need N + 1 passes, hence the strict comparison. It is an ASSERT because the loop
  // below would otherwise index past the end.
  ASSERT_GT(g_passes.size(), c.first_intervals_us.size());
  EXPECT_EQ(g_passes[0].time, 0us);  // the first pass runs at start
  for (std::size_t i = 0; i < c.first_intervals_us.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((g_passes[i + 1].time - g_passes[i].time).count(), c.first_intervals_us[i]);
  }
  // Over one simulated second the intervals average top / 275 us.
  const double period_us = c.top / 275.0;
  const auto intervals = static_cast<double>(g_passes.size() - 1);
  // The first pass is at 0, so the time of the last pass is the sum of all intervals. Rounding
  // shifts that sum by less than 1 us, which spread over some 20,000 intervals or more is far
  // below the tolerance. Dropping the fraction would give 33 instead of 33.331 and fail.
  EXPECT_NEAR(static_cast<double>(g_passes.back().time.count()) / intervals, period_us, 1e-3);
  // At 20 kHz the last pass is at 999,950 us, which makes 19,999 intervals against an expected
  // 20,000, just inside the tolerance of one.
  EXPECT_NEAR(intervals, 1e6 / period_us, 1.0);
}

// 275e6 / 30000 = 9166.67 is cut to 9166, which leaves a fractional period. 275e6 / 20000 = 13750
// is exact, so its intervals are all 50 us and nothing is carried.
INSTANTIATE_TEST_SUITE_P(
    Frequencies, PwmTimerIntervals,
    testing::Values(interval_case_t{30000.0f, 9166, {33, 33, 33, 34, 33, 33, 34, 33, 33, 34}},
                    interval_case_t{20000.0f, 13750, {50, 50, 50, 50, 50, 50}}));

TEST_F(PwmTimerMock, CentreAlignedDirectionAlternatesStartingDownward) {
  TestMcDevice device([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::enable_samp_interrupt(record_pass);
    hw::timer::start();
    TestMcDevice::idle();
  });
  device.run(1ms);

  ASSERT_EQ(g_passes.size(), 20u);  // 0 to 950 us: a run for d ends before the wake-ups at d
  for (std::size_t i = 0; i < g_passes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_passes[i].counting_down, i % 2 == 0);
    EXPECT_TRUE(g_passes[i].in_interrupt);
  }
}

TEST_F(PwmTimerMock, EdgeAlignedTimerKeepsItsDirection) {
  TestMcDevice device([] {
    hw::timer::init(hertz_t(20000.0f), false, false);
    hw::timer::enable_samp_interrupt(record_pass);
    hw::timer::start();
    TestMcDevice::idle();
  });
  device.run(200us);

  // Passes at 0, 50, 100 and 150 us; the one due at 200 us lies outside the run.
  ASSERT_EQ(g_passes.size(), 4u);
  for (const pass_t& pass : g_passes) EXPECT_FALSE(pass.counting_down);
}

TEST_F(PwmTimerMock, TimerWithoutATopInterruptsEveryMicrosecondInsteadOfHoldingTime) {
  TestMcDevice device([] {
    hw::timer::enable_samp_interrupt(record_pass);
    hw::timer::start();  // never initialised: top 0
    TestMcDevice::idle();
  });
  device.run(10us);

  // One pass at each of 0 to 9 us. With an interval of zero, simulated time would never reach the
  // end of the run.
  ASSERT_EQ(g_passes.size(), 10u);
  for (std::size_t i = 0; i < g_passes.size(); ++i) EXPECT_EQ(g_passes[i].time, microseconds(i));
}

TEST_F(PwmTimerMock, FrequencyWithoutARepresentableTopIsRefused) {
  std::vector<std::string> messages;
  std::uint32_t top = 0;
  TestMcDevice device([&] {
    // A valid setting first, so that the refused calls below have a top they could spoil.
    hw::timer::init(hertz_t(20000.0f), true, false);
    // The last value is positive but far too slow: 275e6 / 0.01 = 2.75e10 does not fit the 32-bit
    // top.
    for (const float frequency : {0.0f, -1.0f, std::nanf(""), 0.01f}) {
      messages.push_back(thrown_message([&] { hw::timer::init(hertz_t(frequency), true, false); }));
    }
    top = hw::timer::TIM_PWM->top;
  });
  device.run();

  EXPECT_EQ(messages, (std::vector<std::string>{"no PWM timer top for a frequency of 0 Hz",
                                                "no PWM timer top for a frequency of -1 Hz",
                                                "no PWM timer top for a frequency of nan Hz",
                                                "no PWM timer top for a frequency of 0.01 Hz"}));
  EXPECT_EQ(top, 13750u);  // unchanged
}

// ---- Start and stop ---------------------------------------------------------------------------

TEST_F(PwmTimerMock, StopEndsTheInterruptsWithinOneIntervalAndStartResumesThem) {
  microseconds stop_called{}, stop_returned{}, restarted{};
  std::size_t passes_at_stop = 0, passes_later = 0;
  // Starts as true so that the check below fails if the body never gets as far as writing it.
  bool started_after_stop = true;
  TestMcDevice device([&] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::enable_samp_interrupt(record_pass);
    hw::timer::start();
    // Ends between the passes at 100 and 150 us, so that the wait inside stop can be measured.
    chThdSleepMicroseconds(120);
    stop_called = sim_time_now();
    hw::timer::stop();
    stop_returned = sim_time_now();
    started_after_stop = hw::timer::is_started();
    passes_at_stop = g_passes.size();
    // Ten periods long, from 150 to 650 us; a timer still running would add passes here.
    chThdSleepMicroseconds(500);
    passes_later = g_passes.size();
    hw::timer::start();
    restarted = sim_time_now();
    TestMcDevice::idle();
  });
  device.run(1ms);

  EXPECT_EQ(stop_called, 120us);
  EXPECT_EQ(stop_returned, 150us);  // the next pass acknowledges the stop and runs no handler
  EXPECT_FALSE(started_after_stop);
  EXPECT_EQ(passes_at_stop, 3u);  // 0, 50 and 100 us
  EXPECT_EQ(passes_later, passes_at_stop);
  EXPECT_EQ(restarted, 650us);
  EXPECT_EQ(g_passes[3].time, 650us);  // the restarted timer's first pass runs within start
  // 650 us plus six periods of 50 us; the pass at 1000 us is outside the run.
  EXPECT_EQ(g_passes.back().time, 950us);
}

TEST_F(PwmTimerMock, MisuseOfStartAndStopIsAnErrorThatChangesNothing) {
  std::vector<std::string> messages;
  bool still_running = false;
  TestMcDevice device([&] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    messages.push_back(thrown_message([] { hw::timer::stop(); }));
    messages.push_back(thrown_message([] { hw::timer::deinit(); }));
    hw::timer::start();
    messages.push_back(thrown_message([] { hw::timer::start(); }));
    still_running = hw::timer::is_started();
    // Succeeds because the timer is running, and stops it, so the second deinit is refused with
    // the message of stop.
    hw::timer::deinit();
    messages.push_back(thrown_message([] { hw::timer::deinit(); }));
  });
  device.run();

  EXPECT_EQ(messages, (std::vector<std::string>{"stop when not running", "stop when not running",
                                                "timer already started", "stop when not running"}));
  EXPECT_TRUE(still_running);
}

TEST_F(PwmTimerMock, DeinitRemovesTheSamplingInterrupt) {
  TestMcDevice device([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::enable_samp_interrupt(record_pass);
    hw::timer::start();
    hw::timer::deinit();
    // Only the timer is started again, not the handler. If deinit had kept record_pass, this start
    // would record a second pass.
    hw::timer::start();
    TestMcDevice::idle();
  });
  device.run(200us);

  EXPECT_EQ(g_passes.size(), 1u);  // only the pass before deinit
}

// ---- The device simulation's sampling flags ---------------------------------------------------

TEST_F(PwmTimerMock, InitAndDeinitSwitchIsrSynchronisedSampling) {
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    // Each flag starts at a value that the expectations reject in at least one of the two rounds,
    // so a body that does not run cannot pass.
    bool after_init = false, after_deinit = true;
    // The body needs the device it is passed to, so the pointer is filled in after construction
    // and before run.
    TestMcDevice* self = nullptr;
    TestMcDevice device([&] {
      hw::timer::init(hertz_t(20000.0f), true, false);
      after_init = self->is_sync_sampling_with_isr();
      // deinit throws on a timer that is not running, so it has to be started first.
      hw::timer::start();
      hw::timer::deinit();
      after_deinit = self->is_sync_sampling_with_isr();
    });
    self = &device;
    device.isr_sync_enabled = offered;
    device.run();
    EXPECT_EQ(after_init, offered);
    EXPECT_FALSE(after_deinit);
  }
}

// The flag is followed through one period: unset before start, set by the pass within start, still
// clear at 49 us after being cleared by hand, and set again at 51 us.
TEST_F(PwmTimerMock, EveryPassMarksASampleReady) {
  std::vector<bool> ready;
  TestMcDevice* self = nullptr;
  TestMcDevice device([&] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    ready.push_back(self->is_sample_ready());
    hw::timer::start();
    ready.push_back(self->is_sample_ready());
    self->clear_sample_ready();
    chThdSleepMicroseconds(49);
    ready.push_back(self->is_sample_ready());
    chThdSleepMicroseconds(2);  // past the pass at 50 us
    ready.push_back(self->is_sample_ready());
  });
  self = &device;
  device.run();

  EXPECT_EQ(ready, (std::vector<bool>{false, true, false, true}));
}

// ---- The interrupt's work ---------------------------------------------------------------------

std::vector<std::string> g_calls;
// The text differs outside interrupt context, so one comparison of g_calls checks both the order
// and the context.
void sampling_handler() {
  g_calls.push_back(mock::is_in_interrupt_context ? "sampling" : "sampling outside");
}
// Puts the phase U reading into the text, which shows whether the ADC values were refreshed before
// this handler ran.
void regular_handler() {
  const vela::ADCAdapter& adc = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_adc_adapter();
  g_calls.push_back("regular " + std::to_string(adc.getInjADCCurrent_U()));
}
void injected_handler() {
  g_calls.push_back(mock::is_in_interrupt_context ? "injected" : "injected outside");
}

TEST_F(PwmTimerMock, InterruptRunsSamplingThenRefreshedAdcThenBothAdcHandlers) {
  g_calls.clear();
  TestMcDevice device([] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::enable_samp_interrupt(sampling_handler);
    hw::adc::set_adc_interrupt_handlers(regular_handler, injected_handler);
    hw::timer::start();  // ADC off: the sampling interrupt only
    // stop waits for the next pass, which runs no handlers, so each start and stop pair adds
    // exactly one round of calls.
    hw::timer::stop();
    vela::ADCAdapter& adc = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_adc_adapter();
    hw::adc::init(adc.groups, false);
    hw::timer::start();
    hw::timer::stop();
    hw::adc::deinit();  // also removes the ADC handlers
    // With the ADC on again, the lone "sampling" of the last round shows that the handlers are
    // gone, not merely that the ADC is off.
    hw::adc::init(adc.groups, false);
    hw::timer::start();
  });
  // Set before run so that the refresh has a current to convert: 1 A lowers the reading by 124
  // counts, 2047 - 124 = 1923.
  device.model.i_phase[0] = units::current::ampere_t(1.0f);  // reads 1923 at offset 2047
  device.run();

  EXPECT_EQ(g_calls, (std::vector<std::string>{"sampling", "sampling", "regular 1923", "injected",
                                               "sampling"}));
}

// Allocations counted at each pass of the interrupt; reserved before the run.
std::vector<std::size_t> g_allocations;
// Stops at the reserved capacity, because growing the vector would itself be an allocation and
// spoil the count.
void record_allocations() {
  if (g_allocations.size() < g_allocations.capacity()) {
    g_allocations.push_back(vela_test::allocation_count());
  }
}

TEST_F(PwmTimerMock, InterruptsAllocateNothing) {
  g_allocations.clear();
  // At 30 kHz 2100 passes take about 70 ms, so the 100 ms run fills the vector.
  g_allocations.reserve(2100);
  TestMcDevice device([] {
    hw::timer::init(hertz_t(30000.0f), true, false);
    hw::timer::enable_samp_interrupt(record_allocations);
    vela::ADCAdapter& adc = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_adc_adapter();
    hw::adc::init(adc.groups, false);
    hw::adc::set_adc_interrupt_handlers(record_pass, nullptr);
    hw::timer::start();
    TestMcDevice::idle();
  });
  device.run(100ms);

  ASSERT_EQ(g_allocations.size(), 2100u);
  EXPECT_GE(g_passes.size(), 2100u);
  // The first passes may still grow the simulation's own containers.
  EXPECT_EQ(g_allocations.back(), g_allocations[100]);
}

// ---- Bridge outputs ---------------------------------------------------------------------------

using duties_t = std::array<float, 3>;

// Equal, NaN matching NaN.
void expect_duties(const duties_t& actual, const duties_t& expected) {
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // NaN compares unequal even to itself, so EXPECT_EQ would reject two floating legs.
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(actual[k])) << actual[k];
    } else {
      EXPECT_EQ(actual[k], expected[k]);
    }
  }
}

// The duty the model holds for a floating leg, as distinct from 0, which is a driven state.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class PwmOutputs : public testing::Test {
 protected:
  // Runs steps on the device and returns its model's duties and enables after each step.
  void run(const std::vector<std::function<void()>>& steps) {
    TestMcDevice device([&] {
      // A top of 1000 turns the compare values 250, 500 and 750 into duties of 0.25, 0.5 and 0.75.
      hw::timer::update_samp_top(0, 1000);
      hw::timer::update_duty(250, 500, 750);
      for (const auto& step : steps) {
        step();
        const vela::motor_model_t& model =
            *vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_motor_model();
        // Copied after each step, so index i in the tests is the state that step i left behind.
        // The setup calls above have no entry of their own.
        duties.push_back(model.duty);
        enables.push_back(model.bridge_enable);
      }
    });
    device.run();
  }

  std::vector<duties_t> duties;
  std::vector<duties_t> enables;
};

// Starting the outputs enables the legs but the duties stay at 0, since the compare values are
// only preloaded. Writing them again changes nothing; applying them gives 250 / 1000 = 0.25 and so
// on.
TEST_F(PwmOutputs, PreloadedDutiesReachTheModelOnlyWhenApplied) {
  run({hw::timer::start_pwm, [] { hw::timer::update_duty(250, 500, 750); },
       hw::timer::apply_preloaded_settings});
  expect_duties(duties[0], {0.0f, 0.0f, 0.0f});
  EXPECT_EQ(enables[0], (duties_t{1.0f, 1.0f, 1.0f}));
  expect_duties(duties[1], {0.0f, 0.0f, 0.0f});
  expect_duties(duties[2], {0.25f, 0.5f, 0.75f});
}

TEST_F(PwmOutputs, StoppedOutputsLeaveEveryLegFloatingWhateverTheCompareValues) {
  run({hw::timer::start_pwm, hw::timer::stop_pwm, hw::timer::apply_preloaded_settings});
  expect_duties(duties[1], {kNaN, kNaN, kNaN});
  EXPECT_EQ(enables[1], (duties_t{0.0f, 0.0f, 0.0f}));
  expect_duties(duties[2], {kNaN, kNaN, kNaN});
}

TEST_F(PwmOutputs, DisabledLegFloatsWhileTheOthersFollowTheirCompareValues) {
  // The enable is cleared directly in the model, and the duties are checked after the next apply,
  // which has to respect it.
  run({hw::timer::start_pwm,
       [] { vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_motor_model()->bridge_enable[1] = 0.0f; },
       hw::timer::apply_preloaded_settings});
  expect_duties(duties[2], {0.25f, kNaN, 0.75f});
}

TEST_F(PwmOutputs, SingleBridgeDrivesOneLegAtItsActiveCompareValue) {
  // The apply comes first because a single bridge uses the active compare value, not the preloaded
  // one: 500 / 1000 = 0.5 for V.
  run({hw::timer::apply_preloaded_settings, [] { hw::timer::enable_single_bridge(hw::Phase::V); },
       [] { hw::timer::enable_single_bridge(static_cast<hw::Phase>(3)); },
       [] { hw::timer::enable_single_bridge(hw::Phase::W); }});
  expect_duties(duties[1], {kNaN, 0.5f, kNaN});
  EXPECT_EQ(enables[1], (duties_t{0.0f, 1.0f, 0.0f}));
  expect_duties(duties[2], {kNaN, 0.5f, kNaN});  // no such leg: nothing changes
  EXPECT_EQ(enables[2], (duties_t{0.0f, 1.0f, 0.0f}));
  // Choosing W also releases V, so one leg at most is driven.
  expect_duties(duties[3], {kNaN, kNaN, 0.75f});
}

TEST_F(PwmOutputs, FullBrakeKeepsTheOutputsFlag) {
  // Braking sets equal duties on all legs, which puts no voltage between the phases. The first
  // apply shows that braking does not start the outputs, the last that it does not stop them.
  run({hw::timer::full_brake, hw::timer::apply_preloaded_settings, hw::timer::start_pwm,
       hw::timer::full_brake, hw::timer::apply_preloaded_settings});
  expect_duties(duties[0], {0.0f, 0.0f, 0.0f});
  expect_duties(duties[1], {kNaN, kNaN, kNaN});  // outputs were never started
  expect_duties(duties[4], {0.25f, 0.5f, 0.75f});
}

TEST_F(PwmOutputs, BridgeStatesReadTheModelsDuties) {
  std::vector<float> states;
  run({hw::timer::start_pwm, hw::timer::apply_preloaded_settings, [&] {
         states = {hw::timer::get_bridge_state_U(), hw::timer::get_bridge_state_V(),
                   hw::timer::get_bridge_state_W()};
       }});
  EXPECT_EQ(states, (std::vector<float>{0.25f, 0.5f, 0.75f}));
}

TEST_F(PwmTimerMock, StoppingTheTimerTurnsTheOutputsOff) {
  // Starts at zeros, which the NaN check rejects if the body never writes it.
  duties_t duties{};
  TestMcDevice device([&] {
    hw::timer::init(hertz_t(20000.0f), true, false);
    hw::timer::update_duty(250, 500, 750);
    hw::timer::start();
    hw::timer::start_pwm();
    hw::timer::stop();
    // Outputs still switched on would now show finite duties such as 250 / 13750.
    hw::timer::apply_preloaded_settings();
    duties = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_motor_model()->duty;
  });
  device.run();

  expect_duties(duties, {kNaN, kNaN, kNaN});
}

}  // namespace
