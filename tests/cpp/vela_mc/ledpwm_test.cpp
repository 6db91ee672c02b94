// Status LED PWM against fake LED pins: on-times from the intensity curve, and how many of the
// 200 steps of a cycle light each LED.
#include "vela_mc/ledpwm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "app_utils/exception.h"
#include "vela_mc/status_led_pins.h"

namespace {

// The LED pins of the board: the fake records the last state and counts the steps lit.
struct FakeLed {
  bool on = false;
  int calls = 0;
  int lit = 0;
  void set(bool state) {
    on = state;
    ++calls;
    lit += state ? 1 : 0;
  }
};
FakeLed g_run_led;
FakeLed g_fault_led;

}  // namespace

namespace hw {
void turn_on_run_led() { g_run_led.set(true); }
void turn_off_run_led() { g_run_led.set(false); }
void turn_on_fault_led() { g_fault_led.set(true); }
void turn_off_fault_led() { g_fault_led.set(false); }
}  // namespace hw

namespace {

using ledpwm::LedType_wrapper_t;

class LedPwmTest : public testing::Test {
 protected:
  LedPwmTest() { ledpwm::init(); }

  // Runs one whole PWM cycle and returns the steps each LED was lit.
  static std::pair<int, int> lit_in_one_cycle() {
    g_run_led = {};
    g_fault_led = {};
    for (int i = 0; i < ledpwm::kSteps; ++i) ledpwm::update_pwm();
    EXPECT_EQ(g_run_led.calls, ledpwm::kSteps);  // both LEDs are driven on every step
    EXPECT_EQ(g_fault_led.calls, ledpwm::kSteps);
    return {g_run_led.lit, g_fault_led.lit};
  }
};

TEST(LedPwmInit, SwitchesBothLedsOff) {
  g_run_led.set(true);
  g_fault_led.set(true);
  ledpwm::init();
  EXPECT_FALSE(g_run_led.on);
  EXPECT_FALSE(g_fault_led.on);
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
    ASSERT_FALSE(g_fault_led.on) << "step " << step;
  }
  ledpwm::update_pwm();  // the counter wraps to 0
  EXPECT_TRUE(g_fault_led.on);
  ledpwm::update_pwm();
  EXPECT_FALSE(g_fault_led.on);
}

TEST_F(LedPwmTest, AnUnknownLedIsAnError) {
  const auto unknown = static_cast<ledpwm::LedType>(2);
  EXPECT_THAT([&] { ledpwm::set_intensity(unknown, 1.0f); },
              testing::ThrowsMessage<app_utils::Exception>(testing::EndsWith("no status LED 2")));
  EXPECT_THROW(ledpwm::led_on(unknown), app_utils::Exception);
  EXPECT_EQ(lit_in_one_cycle(), std::make_pair(0, 0));
}

}  // namespace
