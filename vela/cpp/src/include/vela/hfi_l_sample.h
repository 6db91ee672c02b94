// One inductance sample of the high-frequency injection as the actuator client files it: the
// electrical angle at which the node measured it, and the inductance it sent.
#pragma once

#include <type_traits>

#include "app_utils/units.h"

namespace vela {

struct hfi_l_sample_t {
  // The angle as its cosine and sine, so that a plot of the samples is a polar curve.
  float cos_angle = 0.0F;
  float sin_angle = 0.0F;
  // The four bytes as the node sent them.
  units::inductance::microhenry_t inductance{0.0F};
};

static_assert(sizeof(hfi_l_sample_t) == 12);
static_assert(std::is_standard_layout_v<hfi_l_sample_t> && std::is_trivially_copyable_v<hfi_l_sample_t>);

}  // namespace vela
