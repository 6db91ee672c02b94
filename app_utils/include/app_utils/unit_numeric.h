// Number methods of unit values as the Python unit classes offer them: absolute value,
// rounding and remainder, each one single-precision operation on the value in its own unit.
#pragma once

#include <cmath>

#include "app_utils/units_core.h"

namespace app_utils {

// v itself when v >= 0, otherwise v with its sign bit flipped. So -0.0 stays -0.0 (it
// compares equal to zero) and a NaN comes back with the opposite sign bit.
template <class Kind>
constexpr units::unit<Kind> unitAbs(const units::unit<Kind>& v) {
  return v.value() >= 0.0f ? v : -v;
}

// The nearest integral value, halves away from zero (roundf): 2.5 gives 3, -0.4 gives -0.0;
// NaN and infinities come back unchanged.
template <class Kind>
units::unit<Kind> unitRound(const units::unit<Kind>& v) {
  return units::unit<Kind>(std::round(v.value()));
}

// The remainder of a by b. First the truncated remainder fmodf(a, b), which has the sign of a;
// for a positive divisor b is added once when that is below zero, giving the floored remainder
// in [0, b] (a tiny negative remainder can round up to b itself). For a negative divisor the
// truncated remainder is the result: adding b would only move a negative remainder further
// from zero, so no number of additions could bring it to the divisor's side. NaN for a zero
// divisor, an infinite dividend or a NaN operand.
template <class Kind>
units::unit<Kind> unitRemainder(const units::unit<Kind>& a, const units::unit<Kind>& b) {
  float remainder = std::fmod(a.value(), b.value());
  if (remainder < 0.0f && b.value() > 0.0f) {
    remainder += b.value();
  }
  return units::unit<Kind>(remainder);
}

}  // namespace app_utils
