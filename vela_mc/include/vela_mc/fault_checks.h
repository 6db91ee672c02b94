// The measurements and filters behind the application's fault checks: bus voltage and board
// temperature from their ADC counts, the consecutive-sample supply check, the phase-current
// mismatch filter and the set of faults that clear themselves.
#pragma once

#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/units.h"
#include "vela_mc/adc_groups.h"

namespace vela {

// The device's 8-bit fault code.
using FaultType = FaultType_wrapper_t::EnumType;

// Faults the checks clear once their hold-off has run out: over- and undervoltage,
// overcurrent, both overheats, mismatched currents and the heartbeat.
inline constexpr std::uint32_t kSelfClearingFaults = 0x3076;
bool is_self_clearing(FaultType fault);

// The bus-voltage divider: 3.3 V full scale over 4095 counts, divided down by 18.727272.
units::voltage::volt_t bus_voltage_from_count(std::uint16_t count);

// The bus voltage the supply check judges against max: the count's reading, except that a count
// at full scale, which tells only that the bus is at least about 61.8 V, judges as infinite when
// its reading does not exceed max. A supply beyond the converter's reach never reads as safe.
units::voltage::volt_t judged_bus_voltage(std::uint16_t count, units::voltage::volt_t max);

// The board's 10 kOhm NTC (B = 3610 K, 10 kOhm at 25 C) against a 10 kOhm pull-up; always
// finite, since the checks filter it. A count of 0 (a sensor hotter than its range, or shorted)
// reads as half a count does, about 892 C, hotter than any other count (count 1 is about
// 679 C). A count of 4095 (an open sensor, or below about -102 C) reads absolute zero: it
// tells no temperature, the overheat checks cannot judge it, and the value shows it.
units::temperature::celsius_t board_temperature_from_count(std::uint16_t count);

// One control interrupt of the supply check. Samples outside [min, max] count up (under- and
// overvoltage share the count), a sample in range zeroes it. Returns the fault the sample
// raises once more than kSupplySamplesTolerated consecutive samples were out of range,
// NoFault otherwise. The count stops growing there, so a lasting fault cannot overflow it.
inline constexpr std::int32_t kSupplySamplesTolerated = 7;
FaultType supply_check(std::int32_t& supply_fault_count, units::voltage::volt_t v,
                       units::voltage::volt_t min, units::voltage::volt_t max);

// One check of the phase-current balance: the unbalance counts as a mismatch above a tenth of
// phase_current_max; the filter follows the mismatch with a 1000-check time constant.
// Returns true while the filter is above 0.3 (from 0, on the 357th mismatching check).
inline constexpr float kMismatchFilterGain = 0.001f;
inline constexpr float kMismatchFaultLevel = 0.3f;
bool mismatch_filter_update(float& filter, units::current::ampere_t unbalance,
                            units::current::ampere_t phase_current_max);

}  // namespace vela
