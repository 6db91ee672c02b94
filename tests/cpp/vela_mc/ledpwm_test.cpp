// Status LED PWM against the simulated board's LED outputs, which record their state: on-times
// from the intensity curve, and how many of the 200 steps of a cycle light each LED.
#include "vela_mc/ledpwm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "app_utils/exception.h"
#include "mock/vela_mc/board_stubs.h"
#include "vela_mc/status_led_pins.h"

namespace {

using ledpwm::LedType_wrapper_t;

class LedPwmTest : public testing::Test {
 protected:
  LedPwmTest() { ledpwm::init(); }

  // Runs one whole PWM cycle and returns the steps each LED was lit.
  static std::pair<int, int> lit_in_one_cycle() {
    const std::uint64_t run_writes = hw::mock::run_led.writes;
    const std::uint64_t fault_writes = hw::mock::fault_led.writes;
    std::pair<int, int> lit{0, 0};
    for (int i = 0; i < ledpwm::kSteps; ++i) {
      ledpwm::update_pwm();
      lit.first += hw::mock::run_led.on ? 1 : 0;
      lit.second += hw::mock::fault_led.on ? 1 : 0;
    }
    // Both LEDs are driven on every step.
    constexpr auto kWrites = static_cast<std::uint64_t>(ledpwm::kSteps);
    EXPECT_EQ(hw::mock::run_led.writes - run_writes, kWrites);
    EXPECT_EQ(hw::mock::fault_led.writes - fault_writes, kWrites);
    return lit;
  }
};

TEST(LedPwmInit, SwitchesBothLedsOff) {
  hw::turn_on_run_led();
  hw::turn_on_fault_led();
  ledpwm::init();
  EXPECT_FALSE(hw::mock::run_led.on);
  EXPECT_FALSE(hw::mock::fault_led.on);
}

TEST_F(LedPwmTest, BrightnessToOnTimeThroughTheCurve) {
  struct Case {
    float brightness;
    int on_time;
  };
  const Case cases[] = {
      {0.5f, 43},  {1.5f, 200}, {-1.0f, 0},   {0.0699f, 0}, {0.07f, 1},  {0.25f, 9},
      {0.75f, 106}, {1.0f, 200}, {0.0f, 0},   {std::nanf(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brightness);
    ledpwm::set_intensity(LedType_wrapper_t::Run, c.brightness);
    EXPECT_EQ(lit_in_one_cycle().first, c.on_time);
  }
}

TEST_F(LedPwmTest, LedsAreDimmedIndependently) {
  ledpwm::set_intensity(LedType_wrapper_t::Run, 0.5f);
  ledpwm::led_on(LedType_wrapper_t::Fault);
  EXPECT_EQ(lit_in_one_cycle(), std::make_pair(43, 200));
  ledpwm::led_off(LedType_wrapper_t::Fault);
  ledpwm::led_on(LedType_wrapper_t::Run);
  EXPECT_EQ(lit_in_one_cycle(), std::make_pair(200, 0));
}

TEST_F(LedPwmTest, IntensityOneLightsOnlyTheStepWhereTheCounterIsZero) {
  ledpwm::set_intensity(LedType_wrapper_t::Fault, 0.07f);  // on-time 1
  for (int step = 1; step < ledpwm::kSteps; ++step) {
    ledpwm::update_pwm();
    ASSERT_FALSE(hw::mock::fault_led.on) << "step " << step;
  }
  ledpwm::update_pwm();  // the counter wraps to 0
  EXPECT_TRUE(hw::mock::fault_led.on);
  ledpwm::update_pwm();
  EXPECT_FALSE(hw::mock::fault_led.on);
}

TEST_F(LedPwmTest, AnUnknownLedIsAnError) {
  const auto unknown = static_cast<ledpwm::LedType>(2);
  EXPECT_THAT([&] { ledpwm::set_intensity(unknown, 1.0f); },
              testing::ThrowsMessage<app_utils::Exception>(testing::EndsWith("no status LED 2")));
  EXPECT_THROW(ledpwm::led_on(unknown), app_utils::Exception);
  EXPECT_EQ(lit_in_one_cycle(), std::make_pair(0, 0));
}

}  // namespace
