// The firmware's ADC adapter: the three regular conversion groups, the phase-current zero
// offsets and their measurement over many PWM periods.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "app_utils/units.h"
#include "vela_mc/adc_groups.h"

namespace vela {

// The phase-current zero offsets and the running sums of their measurement.
struct phase_adc_offsets_t {
  std::array<std::uint16_t, 3> offsets{};  // U, V, W, in ADC counts
  bool calibrated = false;                 // a measurement has completed
  std::array<std::int32_t, 3> sums{};
  std::uint64_t count = 0;

  // The most samples one measurement takes: 524,415 full-scale readings fit the 32-bit sums,
  // less a margin for the samples that arrive while the last 1 ms sleep ends.
  static constexpr std::uint64_t kMaxSamples = 500'000;

  // Adds one sample of the three current readings (from the ADC interrupt).
  void add_adc_sample(std::uint16_t u, std::uint16_t v, std::uint16_t w);
  // Clears the flag, the sums and the count; the offsets stay.
  void reset();
  // Collects n samples on the calling firmware thread, sleeping 1 ms at a time while the ADC
  // interrupt adds them, then sets each offset to the rounded mean. Throws
  // app_utils::Exception for n of 0 or above kMaxSamples, before touching anything.
  void wait_for_calibration(std::uint64_t n);
};
static_assert(std::is_standard_layout_v<phase_adc_offsets_t>);
static_assert(std::is_trivially_copyable_v<phase_adc_offsets_t>);
static_assert(sizeof(phase_adc_offsets_t) == 32);

class ADCAdapter {
  // The buffer of a phase's group, const or not as the groups are.
  template <typename Groups>
  static auto& readings_of_phase(Groups& groups, std::size_t phase) {
    switch (phase) {
      case 0:
        return std::get<hw::adc::adc1_group_t>(groups).buffer;
      case 1:
        return std::get<hw::adc::adc2_group_t>(groups).buffer;
      default:
        return std::get<hw::adc::adc3_group_t>(groups).buffer;
    }
  }

 public:
  // Mid-scale: a phase current of zero reads about half of the 12-bit range.
  static constexpr std::uint16_t kMidScaleOffset = 2047;

  // All three phase-current offsets at mid-scale, not calibrated.
  ADCAdapter();

  // Measures the three phase-current offsets over n PWM periods with the offset sampler as
  // the ADC interrupt, then puts the installed ADC handlers back (also when the measurement
  // throws). Runs on a firmware thread. Throws app_utils::Exception "pwm timer must be started
  // before calibrating offsets" when the PWM timer is stopped, and for a count that
  // wait_for_calibration refuses; nothing has changed then.
  void calibrate_phase_adc_offsets(std::uint64_t n);
  // Adds the three phase-current readings as one sample of the measurement.
  void read_adc_offsets_samples();

  // The readings of the group of phase 0 (U, ADC1), 1 (V, ADC2) or 2 (W, ADC3); a larger
  // index gives W's.
  std::array<std::uint16_t, 4>& phase_readings(std::size_t phase) { return readings_of_phase(groups, phase); }
  const std::array<std::uint16_t, 4>& phase_readings(std::size_t phase) const {
    return readings_of_phase(groups, phase);
  }

  // Readers of the board (the simulated board provides them).
  std::uint16_t read_calibrated_VREFINT() const;
  units::voltage::volt_t read_calibrated_vrefint() const;
  units::temperature::celsius_t read_MCU_temperature() const;
  std::uint16_t getInjADCCurrent_U() const;
  std::uint16_t getInjADCCurrent_V() const;
  std::uint16_t getInjADCCurrent_W() const;

  phase_adc_offsets_t phase_offsets;
  // Zero offsets of the phase terminal voltages (U, V, W); zero, not changed by the firmware.
  std::array<std::uint16_t, 3> voltage_offsets{};
  hw::adc::adc_groups_t groups;
};

}  // namespace vela
