// The phase-current offset measurement on a simulated device: the offset sampler runs as the
// ADC interrupt for n PWM periods, and the firmware's handlers come back afterwards.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../mock/mc_test_device.h"
#include "test_support/thrown_message.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/hw_timer.h"

namespace {

using mock_test::sim_time_now;
using mock_test::TestMcDevice;
using vela_test::thrown_message;
using namespace std::chrono_literals;

// Each test hands run() a body that executes on a simulated device whose PWM timer already drives
// the ADC, then checks what the body left behind. Results leave through captured locals, these
// counters and adapter_after, because the device ends with run(). The handlers are plain functions
// that cannot capture the fixture, so they count in two globals, which the fixture's constructor
// clears. Starting the timer makes one handler pass by itself, and the expected counts include it.
int g_regular_calls = 0;
int g_injected_calls = 0;
void firmware_regular_handler() { ++g_regular_calls; }
void firmware_injected_handler() { ++g_injected_calls; }

using offsets_t = std::array<std::uint16_t, 3>;

class AdcCalibration : public testing::Test {
 protected:
  AdcCalibration() {
    g_regular_calls = 0;
    g_injected_calls = 0;
  }

  // Starts the device's PWM timer at 30 kHz with the ADC on and the firmware's handlers, then
  // runs body on the device.
  void run(const std::function<void(vela::ADCAdapter&)>& body) {
    TestMcDevice device([&] {
      vela::ADCAdapter& adc = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_adc_adapter();
      hw::timer::init(units::frequency::hertz_t(30000.0f), true, false);
      hw::adc::init(adc.groups, false);
      // The handlers go in before start(): changing them under a running timer throws, and start()
      // already makes a first pass through them.
      hw::adc::set_adc_interrupt_handlers(firmware_regular_handler, firmware_injected_handler);
      hw::timer::start();
      body(adc);
    });
    // Set before the device runs, so a test has to fill currents before it calls run().
    device.model.i_phase = currents;
    device.run();
    adapter_after = device.adc.phase_offsets;
  }

  std::array<units::current::ampere_t, 3> currents{};
  vela::phase_adc_offsets_t adapter_after;
};

// The currents hold still, so the mean of 4000 readings equals one reading: 1 A lowers the count
// by 124 to 1923, and -1 A raises it to 2171.
TEST_F(AdcCalibration, OffsetsAreTheRoundedMeanOfTheCurrentReadings) {
  const struct {
    std::array<float, 3> amperes;
    offsets_t offsets;
  } cases[] = {{{0.0f, 0.0f, 0.0f}, {2047, 2047, 2047}}, {{1.0f, 0.0f, -1.0f}, {1923, 2047, 2171}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsets[0]);
    for (std::size_t k = 0; k < 3; ++k) currents[k] = units::current::ampere_t(c.amperes[k]);
    std::chrono::microseconds took{};
    run([&](vela::ADCAdapter& adc) {
      const auto start = sim_time_now();
      adc.calibrate_phase_adc_offsets(4000);
      took = sim_time_now() - start;
    });
    EXPECT_EQ(adapter_after.offsets, c.offsets);
    EXPECT_TRUE(adapter_after.calibrated);
    // The count may pass 4000, since sampling goes on until the next check and a millisecond holds
    // 30 periods.
    EXPECT_GE(adapter_after.count, 4000u);
    // 4000 PWM periods of 33.33 us, checked every millisecond.
    EXPECT_GE(took, 133ms);
    EXPECT_LE(took, 136ms);
  }
}

TEST_F(AdcCalibration, FirmwareHandlersPauseDuringTheMeasurementAndComeBack) {
  int regular_before = 0, regular_after_calibration = 0;
  bool running_after = false;
  run([&](vela::ADCAdapter& adc) {
    regular_before = g_regular_calls;
    // 300 periods last 10 ms, so a firmware handler left in place would have counted about 300
    // calls more.
    adc.calibrate_phase_adc_offsets(300);
    regular_after_calibration = g_regular_calls;
    running_after = hw::timer::is_started();
    chThdSleepMicroseconds(1000);
  });
  EXPECT_EQ(regular_before, 1);  // the pass within start
  EXPECT_EQ(regular_after_calibration, regular_before + 1);  // the restart's first pass
  EXPECT_TRUE(running_after);
  EXPECT_EQ(g_regular_calls, regular_after_calibration + 30);  // 1 ms at 30 kHz
  EXPECT_EQ(g_injected_calls, g_regular_calls);
}

TEST_F(AdcCalibration, RefusedMeasurementChangesNothing) {
  std::vector<std::string> messages;
  run([&](vela::ADCAdapter& adc) {
    // Both values lie just outside the range while the timer still runs, so the range check is
    // what refuses them. At the upper limit the 32-bit sums still fit: 500000 x 4095 = 2047500000,
    // below 2147483647.
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{500'001}}) {
      messages.push_back(thrown_message([&] { adc.calibrate_phase_adc_offsets(n); }));
    }
    hw::timer::stop();
    messages.push_back(thrown_message([&] { adc.calibrate_phase_adc_offsets(4000); }));
    EXPECT_FALSE(hw::timer::is_started());
  });
  EXPECT_EQ(messages,
            (std::vector<std::string>{"offset calibration takes 1 to 500000 samples, not 0",
                                      "offset calibration takes 1 to 500000 samples, not 500001",
                                      "pwm timer must be started before calibrating offsets"}));
  EXPECT_EQ(adapter_after.offsets, (offsets_t{2047, 2047, 2047}));
  // Zero amperes would measure as 2047 too, so this flag is what shows that no measurement was
  // stored.
  EXPECT_FALSE(adapter_after.calibrated);
}

TEST_F(AdcCalibration, HandlersChangeOnlyWhileTheTimerIsStopped) {
  std::string message;
  hw::adc::adc_handler_t regular = nullptr, injected = nullptr;
  int calls_after_restart = 0;
  run([&](vela::ADCAdapter&) {
    message = thrown_message([] { hw::adc::set_adc_interrupt_handlers(nullptr, nullptr); });
    regular = hw::adc::m_adc_regular_handler;
    injected = hw::adc::m_adc_injected_handler;
    hw::timer::stop();
    hw::adc::set_adc_interrupt_handlers(nullptr, firmware_injected_handler);
    // Counted from before start(), which makes a pass of its own; a null regular handler is
    // skipped in that pass.
    const int before = g_regular_calls;
    hw::timer::start();
    calls_after_restart = g_regular_calls - before;
  });
  EXPECT_EQ(message, "timer should be stopped when updating handlers");
  EXPECT_EQ(regular, firmware_regular_handler);
  EXPECT_EQ(injected, firmware_injected_handler);
  EXPECT_EQ(calls_after_restart, 0);
}

}  // namespace
