// The conversions and filters of the application's fault checks.
#include "vela_mc/fault_checks.h"

#include <cmath>
#include <limits>

namespace vela {

bool is_self_clearing(FaultType fault) {
  const auto code = static_cast<std::uint32_t>(fault);
  return code < 32 && ((kSelfClearingFaults >> code) & 1u) != 0;
}

units::voltage::volt_t bus_voltage_from_count(std::uint16_t count) {
  return units::voltage::volt_t(static_cast<float>(count) * 3.3f / 4095.0f * 18.727272f);
}

units::voltage::volt_t judged_bus_voltage(std::uint16_t count, units::voltage::volt_t max) {
  const units::voltage::volt_t v = bus_voltage_from_count(count);
  if (count == hw::adc::kFullScaleReading && !(v > max)) {
    return units::voltage::volt_t(std::numeric_limits<float>::infinity());
  }
  return v;
}

units::temperature::celsius_t board_temperature_from_count(std::uint16_t count) {
  // A count of 0 only says the divider sat below half a count: the sensor is at least as hot
  // as half a count tells. Read as ln(0) it would come out as absolute zero and pass the
  // overheat checks however hot the board is.
  constexpr float kHottestEdge = 0.5f;
  const float c = count == 0 ? kHottestEdge : static_cast<float>(count);
  const float r = 10000.0f * c / (4095.0f - c);
  const float kelvin = 1.0f / (1.0f / 298.15f + std::log(r / 10000.0f) / 3610.0f);
  if (!std::isfinite(kelvin)) return units::temperature::celsius_t(-273.15f);
  return units::temperature::celsius_t(kelvin - 273.15f);
}

FaultType supply_check(std::int32_t& supply_fault_count, units::voltage::volt_t v,
                       units::voltage::volt_t min, units::voltage::volt_t max) {
  FaultType fault = FaultType_wrapper_t::NoFault;
  if (v < min) {
    fault = FaultType_wrapper_t::UnderVoltage;
  } else if (v > max) {
    fault = FaultType_wrapper_t::OverVoltage;
  } else {
    supply_fault_count = 0;
    return fault;
  }
  if (supply_fault_count <= kSupplySamplesTolerated) ++supply_fault_count;
  return supply_fault_count > kSupplySamplesTolerated ? fault : FaultType_wrapper_t::NoFault;
}

bool mismatch_filter_update(float& filter, units::current::ampere_t unbalance,
                            units::current::ampere_t phase_current_max) {
  const float mismatch = unbalance > phase_current_max / 10.0f ? 1.0f : 0.0f;
  filter -= (filter - mismatch) * kMismatchFilterGain;
  return filter > kMismatchFaultLevel;
}

}  // namespace vela
