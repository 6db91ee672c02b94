// Compensated charge and energy totals.
#include "vela_mc/energy_totals.h"

#include <cmath>

namespace vela {
namespace {

// Ampere-microseconds per ampere-hour.
constexpr float kMicrosecondsPerHour = 3.6e9f;

}  // namespace

// Kahan summation: compensation carries the rounding error into the next call. At 16777216, adding
// 1 leaves the total unchanged but stores -1, so adding 1 again reaches 16777218.
void compensated_sum_t::add(float x) {
  const float y = x - compensation;
  const float t = total + y;
  compensation = (t - total) - y;
  total = t;
}

float compensated_sum_t::read(bool reset) {
  const float value = total;
  if (reset) {
    total = 0.0f;
    // The stored error belongs to the old total and must go with it.
    compensation = 0.0f;
  }
  return value;
}

void energy_totals_t::accumulate(units::current::ampere_t tot_current_filtered,
                                 units::current::ampere_t input_current,
                                 units::time::microsecond_t dt, units::voltage::volt_t v) {
  // Written as a negated comparison so that a NaN current is skipped too.
  if (!(std::fabs(tot_current_filtered.value()) > kMinCurrent)) return;
  const float q = input_current.value() * dt.value();
  if (input_current.value() > 0.0f) {
    charge_drawn.add(q / kMicrosecondsPerHour);
    energy_drawn.add(q * v.value() / kMicrosecondsPerHour);
  } else {
    charge_regened.add(-q / kMicrosecondsPerHour);
    energy_regened.add(-q * v.value() / kMicrosecondsPerHour);
  }
}

}  // namespace vela
