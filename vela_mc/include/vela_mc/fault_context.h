// One entry of an actuator's fault history: the fault and the snapshot the firmware takes when
// it raises it.
#pragma once

#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/reflexio.h"
#include "app_utils/units.h"
#include "vela_mc/not_measured.h"

namespace vela {

// Measured values start as NaN; the time of the fault starts at 0 s. The two DRV8353 fault
// words are filled only for a power-stage fault.
struct fault_context_t : reflexio::ReflexioStructBase<fault_context_t, 12> {
  REFLEXIO_MEMBER_VAR(FaultType_wrapper_t::EnumType, fault, FaultType_wrapper_t::NoFault, "")
  REFLEXIO_MEMBER_VAR(units::time::second_t, time, 0.0f, "time since startup when fault was recorded")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, current, not_measured, "")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, current_filtered, not_measured, "")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, bus_voltage, not_measured, "")
  REFLEXIO_MEMBER_VAR(units::dutycycle_dim::dutycycle_t, dutycycle, not_measured, "")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, e_speed, not_measured, "")
  REFLEXIO_MEMBER_VAR(std::uint32_t, cycles_running, 0, "")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, board_temp, not_measured, "")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, motor_temp, not_measured, "")
  REFLEXIO_MEMBER_VAR(std::uint16_t, drv8353_fault1, 0, "")
  REFLEXIO_MEMBER_VAR(std::uint16_t, drv8353_fault2, 0, "")
};

static_assert(sizeof(fault_context_t) == 44);
static_assert(reflexio::serial_size_v<fault_context_t> == 41);

}  // namespace vela
