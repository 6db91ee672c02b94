// Software PWM dimming of the run and fault status LEDs: a perceptual curve maps a brightness
// to an on-time of 0 to 200 steps, and one step runs per PWM period. The state belongs to the
// firmware instance of the calling simulation thread.
#pragma once

#include <cstdint>

#include "app_utils/enumatic.h"

namespace ledpwm {

// The status LEDs: Run (0) and Fault (1).
ENUMATIC_DEFINE(LedType, std::int32_t, Run = 0, Fault)
using LedType = LedType_wrapper_t::EnumType;

// On-time steps per PWM cycle of the LEDs.
inline constexpr int kSteps = 200;

// Both LEDs off, both intensities 0, the cycle restarted.
void init();
// On-time = the curve's entry for brightness: index 0 below 0 (and for NaN), 200 above 1,
// else trunc(brightness * 200). Throws app_utils::Exception for an LED other than Run and
// Fault.
void set_intensity(LedType led, float brightness);
// Always on / always off.
void led_on(LedType led);
void led_off(LedType led);
// One PWM step: advances the step counter (0 to 199) and drives each LED on while its
// on-time exceeds the counter, off otherwise. Intensity k lights an LED for k of every 200
// calls.
void update_pwm();

}  // namespace ledpwm
