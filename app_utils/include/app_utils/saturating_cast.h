// Float-to-integer conversion that is defined for every value: a plain static_cast of a value
// beyond the target's range (a huge configured time, a float that has grown without bound) is
// undefined behaviour, and on the hardware gives whatever the instruction happens to return.
#pragma once

#include <concepts>
#include <limits>

namespace app_utils {

// The value truncated towards zero, as static_cast does; a value beyond the range of T
// saturates at its nearer end, and NaN gives 0. Costs two comparisons.
template <std::integral T, std::floating_point F>
constexpr T saturating_cast(F value) {
  // Both ends as F: the maximum of a wide T rounds up to the power of two just above it, which
  // is itself out of range, so >= is the right test.
  constexpr F kAboveMax = static_cast<F>(std::numeric_limits<T>::max());
  constexpr F kMin = static_cast<F>(std::numeric_limits<T>::min());
  if (value != value) return T{0};
  if (value >= kAboveMax) return std::numeric_limits<T>::max();
  if (value <= kMin) return std::numeric_limits<T>::min();
  return static_cast<T>(value);
}

}  // namespace app_utils
