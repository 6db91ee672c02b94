// The charge and energy the drive has drawn from and fed back to its supply, summed over the
// control interrupts with compensated (Kahan) sums so millions of tiny steps are not lost.
#pragma once

#include <type_traits>

#include "app_utils/units.h"

namespace vela {

// A float total with its compensation term.
struct compensated_sum_t {
  float total = 0.0f;
  float compensation = 0.0f;

  void add(float x);
  // The total; with reset, total and compensation start again from 0 after the read.
  float read(bool reset);
};

struct energy_totals_t {
  // Below this filtered total current the drive counts as idle and nothing is summed (the
  // input-current reading is noise there).
  static constexpr float kMinCurrent = 0.16504028f;

  compensated_sum_t charge_drawn;     // ampere-hours
  compensated_sum_t charge_regened;   // ampere-hours
  compensated_sum_t energy_drawn;     // watt-hours
  compensated_sum_t energy_regened;   // watt-hours

  // One control interrupt of length dt at bus voltage v: the input current adds to the drawn
  // totals when positive, else to the regenerated ones; nothing while the filtered total
  // current is at most kMinCurrent in magnitude.
  void accumulate(units::current::ampere_t tot_current_filtered,
                  units::current::ampere_t input_current, units::time::microsecond_t dt,
                  units::voltage::volt_t v);
  void reset() { *this = energy_totals_t{}; }
};
static_assert(std::is_trivially_copyable_v<energy_totals_t>);

}  // namespace vela
