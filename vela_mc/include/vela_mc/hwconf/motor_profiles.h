// Data-sheet values of the motors that the product models carry, and the motor part of the
// hardware parameters that the motor model and the default configurations start from.
#pragma once

#include <cstdint>
#include <type_traits>

#include "app_utils/units.h"
#include "app_utils/vela_model.h"
#include "vela_mc/simulation_records.h"

namespace vela {

using MotorType = MotorType_wrapper_t::EnumType;

// One motor's data sheet. The torques are carried for reference; nothing reads them.
struct motor_specs_t {
  units::torque::newton_meter_t rated_torque;
  units::torque::newton_meter_t peak_torque;
  units::current::ampere_t rated_current;
  units::current::ampere_t peak_current;
  units::mechanics::inertia_t rotor_inertia;  // kg m^2
  std::uint32_t pole_pairs;
  units::impedance::milliohm_t phase_resistance;
  units::inductance::microhenry_t phase_inductance;
  units::magnetic_flux::milliweber_t flux_linkage;
};
static_assert(sizeof(motor_specs_t) == 36 && std::is_trivially_copyable_v<motor_specs_t>);

// The motor type's data sheet; a type outside FX40, FX55, FX70, FX120 throws
// app_utils::Exception "Unmapped motorType:" and its name.
const motor_specs_t& get_motor_specs(MotorType type);

// Copies the motor's data into hw: inertia 5 times the rotor's (the reference load), pole
// pairs, resistance, flux linkage, and d- and q-axis inductances split around the data sheet's
// by saliency_fraction (ld = L (1 - f/2), lq = L (1 + f/2)). Other members keep their values.
void set_motor_defaults(MotorType type, motor_hw_params_t& hw, float saliency_fraction);

}  // namespace vela
