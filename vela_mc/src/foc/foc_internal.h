// Helpers shared by the controller's sources.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "app_utils/units.h"

namespace vela {
class foc_application_t;
}

namespace vela::foc {

// The published application; throws app_utils::Exception when there is none.
foc_application_t& application();

// The PWM timer's top for f, truncated; none for a frequency that gives no usable top.
std::optional<std::uint32_t> pwm_top_for(units::frequency::hertz_t f);

// Physical constants of the board's measurement chain.
inline constexpr float kAdcVolts = 3.3f / 4095.0f;
inline constexpr float kShuntGain = 0.1f;                // volts per ampere of phase current
inline constexpr float kVoltageDivider = 18.727272f;
inline constexpr float kFullScaleCurrent = 16.5040283f;  // amperes
inline constexpr float kSqrt3Over2 = 0.8660254f;
inline constexpr float kOneOverSqrt3 = 0.57735026f;
inline constexpr float kTwoOverSqrt3 = 1.1547005f;

// The supply voltage a division may use: the filtered value starts at 0 V until the first
// control step has measured it, and the measurement is floored at 0.1 V.
inline constexpr float kMinSupplyVolts = 0.1f;
inline float divisor_supply(float v_supply) {
  return v_supply > kMinSupplyVolts ? v_supply : kMinSupplyVolts;
}

// A first-order low-pass step: value moves by k of the way towards input.
inline float low_pass(float value, float input, float k) { return value - k * (value - input); }

// A loop's state (an integrator, a filter, a previous error) that is not finite starts over
// from rest: no later step takes a NaN or an infinity out of it, so whatever brought it in (a
// target, a gain or a limit, corrected since) would leave the loop without effect for good.
inline void rest_if_not_finite(float& state) {
  if (!std::isfinite(state)) state = 0.0f;
}
template <units::unit_value U>
void rest_if_not_finite(U& state) {
  if (!std::isfinite(state.value())) state = U(0.0f);
}

}  // namespace vela::foc
