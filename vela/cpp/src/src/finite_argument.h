// The client's refusal of a value the node would take into its control loops although it is
// not finite. Private to the client library's sources.
#pragma once

#include <cmath>

#include "app_utils/exception.h"

namespace vela::detail {

// Raises "the <name> must be finite, not <value>" before anything is sent.
template <class Value>
void require_finite(const char* name, Value value) {
  if (!std::isfinite(value.value())) {
    THROW_APP_EXCEPTION("the", name, "must be finite, not", value);
  }
}

}  // namespace vela::detail
