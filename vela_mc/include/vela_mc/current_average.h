// An average of a current over the control interrupts since it was last read: the interrupt
// adds, the state feed or a command reads and starts it again.
#pragma once

#include <type_traits>

namespace vela {

struct current_average_t {
  float sum = 0.0f;
  float count = 0.0f;

  void add(float value) {
    sum += value;
    count += 1.0f;
  }
  // sum / count, then both start again from 0; NaN when nothing was added since the last read.
  float read_reset();
};
static_assert(std::is_trivially_copyable_v<current_average_t>);

}  // namespace vela
