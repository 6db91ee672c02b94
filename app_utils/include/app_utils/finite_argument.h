// The refusal of a value that a controller would take into its control loops although it is not
// finite, by the host's calls that send one or hand it to a simulated controller.
#pragma once

#include <cmath>

#include "app_utils/exception.h"

namespace app_utils {

// Raises "the <name> must be finite, not <value>" for a unit value that is not finite.
template <class Value>
void require_finite(const char* name, Value value) {
  if (!std::isfinite(value.value())) {
    THROW_APP_EXCEPTION("the", name, "must be finite, not", value);
  }
}

}  // namespace app_utils
