// The current limits the application computes and the field-oriented controller obeys.
#pragma once

#include <type_traits>

#include "app_utils/units.h"

namespace vela {

struct current_limits_t {
  units::current::ampere_t phase_max{0.0f};   // motoring phase current, > 0
  units::current::ampere_t phase_min{0.0f};   // regenerative phase current, <= 0
  units::current::ampere_t supply_max{0.0f};  // drawn from the supply, > 0
  units::current::ampere_t supply_min{0.0f};  // fed back to the supply, <= 0
  units::current::ampere_t rel_max{0.0f};     // references of the relative commands
  units::current::ampere_t rel_min{0.0f};
};
static_assert(std::is_standard_layout_v<current_limits_t>);
static_assert(std::is_trivially_copyable_v<current_limits_t>);
static_assert(sizeof(current_limits_t) == 6 * sizeof(float));

}  // namespace vela
