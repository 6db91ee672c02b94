// The state feed: one snapshot of an actuator's live state, which the firmware refreshes and
// sends under a 22-bit member mask and the client keeps as the latest state and its history.
#pragma once

#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/reflexio.h"
#include "app_utils/units.h"
#include "vela_mc/not_measured.h"

namespace vela {

// Measured values start as NaN, so a member the firmware has not filled never passes for a
// reading; the two enums and the time stamp start at their zero values.
struct feed_state_t : reflexio::ReflexioStructBase<feed_state_t, 22> {
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, board_temp, not_measured, "board temperature")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, mcu_temp, not_measured, "MCU temperature")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, input_current, not_measured,
                      "input current (negative when regenerating)")
  REFLEXIO_MEMBER_VAR(units::dutycycle_dim::dutycycle_t, dutycycle, not_measured, "realized duty-cycle")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, speed, not_measured, "output shaft speed")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, input_voltage, not_measured,
                      "input voltage (greater than supply when regenerating)")
  REFLEXIO_MEMBER_VAR(FaultType_wrapper_t::EnumType, fault, FaultType_wrapper_t::NoFault, "")
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, position, not_measured, "output axis angle in [0-360[ or multi-turn")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, encoder_speed, not_measured, "output shaft speed from encoder")
  REFLEXIO_MEMBER_VAR(float, pid_p_term, not_measured, "")
  REFLEXIO_MEMBER_VAR(float, pid_i_term, not_measured, "")
  REFLEXIO_MEMBER_VAR(float, pid_d_term, not_measured, "")
  REFLEXIO_MEMBER_VAR(ControlMode_wrapper_t::EnumType, control_mode, ControlMode_wrapper_t::None, "control mode in use")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, motor_current, not_measured, "torque-producing current (on q axis)")
  REFLEXIO_MEMBER_VAR(units::power::watt_t, input_power, not_measured,
                      "power drawn (regenerated if negative) = input_voltage * input_current")
  REFLEXIO_MEMBER_VAR(units::energy::watt_hour_t, energy_drawn, not_measured, "energy drawn")
  REFLEXIO_MEMBER_VAR(units::energy::watt_hour_t, energy_regened, not_measured, "energy fed back to the supply")
  REFLEXIO_MEMBER_VAR(units::charge::ampere_hour_t, charge_drawn, not_measured, "charge drawn")
  REFLEXIO_MEMBER_VAR(units::charge::ampere_hour_t, charge_regened, not_measured, "charge fed back to the supply")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, motor_temp, not_measured, "motor temperature")
  REFLEXIO_MEMBER_VAR(units::time::second_t, uptime, not_measured, "device up time")
  // Milliseconds since boot in 32 bits: wraps to 0 after 4294967295 (about 49.7 days).
  REFLEXIO_MEMBER_VAR(std::uint32_t, timestamp, 0,
                      "timestamp in milliseconds since device boot, subject to wrap around")
};

// The feed packets and numpy depend on these sizes.
static_assert(sizeof(feed_state_t) == 88);
static_assert(reflexio::serial_size_v<feed_state_t> == 82);

}  // namespace vela
