// The refusal of a value that a controller would take into its control loops although it is not
// finite, by the host's calls that send one or hand it to a simulated controller.
#pragma once

#include <cmath>
#include <type_traits>

#include "app_utils/exception.h"
#include "app_utils/units.h"

namespace app_utils {

// Raises "the <name> must be finite, not <value>" for a unit value that is not finite.
template <class Value>
void require_finite(const char* name, Value value) {
  if (!std::isfinite(value.value())) {
    THROW_APP_EXCEPTION("the", name, "must be finite, not", value);
  }
}

// Whether a record member's value is finite: a float, or a unit value whose number is; a value
// of any other type counts as finite.
template <class F>
bool is_finite_value(const F& value) {
  if constexpr (std::is_floating_point_v<F>) {
    return std::isfinite(value);
  } else if constexpr (units::unit_value<F>) {
    return std::isfinite(value.value());
  } else {
    return true;
  }
}

}  // namespace app_utils
