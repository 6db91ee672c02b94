// Averages of currents between reads.
#include "vela_mc/current_average.h"

#include <limits>

namespace vela {

float current_average_t::read_reset() {
  const float average = count > 0.0f ? sum / count : std::numeric_limits<float>::quiet_NaN();
  sum = 0.0f;
  count = 0.0f;
  return average;
}

}  // namespace vela
