// The console dump of the PWM and sampling timers on a simulated device.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../mock/mc_test_device.h"
#include "mock/vela_mc/tim_registers.h"
#include "vela_mc/hw_timer.h"

namespace {

// Runs the timer dump on a simulated device and compares the printed text entry by entry. The
// lambda given to the device sets up the timers and calls print_state, and the expectations are
// checked after device.run() returns. The printing callback is a plain function with no context
// argument, so it collects its output in the file-wide g_lines, which both tests must empty first.
std::vector<std::string> g_lines;

// vsnprintf keeps at most 255 characters and the terminator, so a longer line is cut. One call
// makes one entry, and a newline inside the text stays in it, as in the last expected entry.
void record_line(const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  g_lines.emplace_back(line);
}

TEST(HwTimerDump, PrintsTheRegistersAndBridgeStatesLineByLine) {
  g_lines.clear();
  mock_test::TestMcDevice device([] {
    hw::timer::init(units::frequency::hertz_t(20000.0f), true, false);
    hw::timer::update_duty_samp(2750, 6875, 11000, 550);
    hw::timer::TIM_PWM->compare4 = 275;
    hw::timer::TIM_SAMP->compare4 = 42;
    hw::timer::TIM_SAMP->compare[1] = 7;
    hw::timer::start();  // the first pass counts down
    hw::timer::start_pwm();
    hw::timer::apply_preloaded_settings();
    // Only bridge U is enabled, so it prints 2750 / 13750 = 0.2 while V and W print nan.
    hw::timer::enable_single_bridge(hw::Phase::U);
    hw::timer::print_state(record_line);
  });
  device.run();

  // The times are ticks over 275 MHz: 13750 gives 50.00 us, 2750 gives 10.00 us and 550 gives 2.00
  // us.
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "Top          :  13750 - 50.00 us - 20.000 kHz",
                         "TIM_PWM   CNT:  0",
                         "TIM_SAMP  CNT:  0",
                         "Duty cycle1:    2750 - 10.00 us",
                         "Duty cycle2:    6875",
                         "Duty cycle3:    11000",
                         "bridge U:    0.200000",
                         "bridge V:    nan",
                         "bridge W:    nan",
                         "DirPWM  :       1",
                         "DirSAMP :       0",
                         "Voltage sample: 550 - 2.00 us",
                         "adc2 sample   : 7",
                         "adc4 sample   : 550",
                         "Curr 1 sample:  275 - 1.00 us",
                         "Curr 2 sample:  42\n",
                     }));
}

TEST(HwTimerDump, TopOfZeroPrintsAnInfiniteFrequency) {
  g_lines.clear();
  mock_test::TestMcDevice device([] { hw::timer::print_state(record_line); });
  device.run();
  // Asserted, not expected, because indexing g_lines[0] below needs at least one entry.
  ASSERT_EQ(g_lines.size(), 16u);
  EXPECT_EQ(g_lines[0], "Top          :  0 - 0.00 us - inf kHz");
}

}  // namespace
