// The motor data sheets.
#include "vela_mc/hwconf/motor_profiles.h"

#include "app_utils/exception.h"

namespace vela {
namespace {

using units::current::ampere_t;
using units::inductance::microhenry_t;
using units::impedance::milliohm_t;
using units::magnetic_flux::milliweber_t;
using units::mechanics::inertia_t;
using units::torque::newton_meter_t;

// Vendor data sheets of the FX motor series.
constexpr motor_specs_t fx40{newton_meter_t(0.58f), newton_meter_t(1.67f), ampere_t(5.3f),
                            ampere_t(15.25f),       inertia_t(2.281e-6f),  7,
                            milliohm_t(710.0f),     microhenry_t(750.0f),  milliweber_t(8.204299f)};
// The two torques and the two currents sit side by side with the same type, so a swapped pair
// would still compile; in both pairs the smaller value comes first.
constexpr motor_specs_t fx55{newton_meter_t(0.57f), newton_meter_t(1.63f), ampere_t(6.7f),
                            ampere_t(19.2f),        inertia_t(3.305e-6f),  14,
                            milliohm_t(450.0f),     microhenry_t(438.75f), milliweber_t(3.175858f)};
constexpr motor_specs_t fx70{newton_meter_t(1.45f), newton_meter_t(4.1f),   ampere_t(10.4f),
                            ampere_t(29.3f),        inertia_t(1.7668e-5f),  7,
                            milliohm_t(140.0f),     microhenry_t(494.15f), milliweber_t(10.501503f)};
constexpr motor_specs_t fx120{newton_meter_t(1.76f), newton_meter_t(4.95f),  ampere_t(16.9f),
                             ampere_t(47.6f),        inertia_t(2.1551e-5f),  14,
                             milliohm_t(63.0f),      microhenry_t(183.35f), milliweber_t(3.899073f)};

// The motor model's reference load: five rotors' worth of inertia.
constexpr float load_inertia_factor = 5.0f;

}  // namespace

// The reference is to a constant with static storage, so callers may keep it.
const motor_specs_t& get_motor_specs(MotorType type) {
  switch (type) {
    case MotorType_wrapper_t::FX40:
      return fx40;
    case MotorType_wrapper_t::FX55:
      return fx55;
    case MotorType_wrapper_t::FX70:
      return fx70;
    case MotorType_wrapper_t::FX120:
      return fx120;
  }
  // Reached only by a value outside the four cases, such as an integer cast to the type.
  THROW_APP_EXCEPTION("Unmapped motorType:", type);
}

// Replaces the motor fields of hw and leaves the gearing and encoder fields alone. An unmapped
// type throws before anything is written.
void set_motor_defaults(MotorType type, motor_hw_params_t& hw, float saliency_fraction) {
  const motor_specs_t& specs = get_motor_specs(type);
  hw.inertia = specs.rotor_inertia * load_inertia_factor;
  hw.pole_pairs = specs.pole_pairs;
  hw.res = specs.phase_resistance;
  hw.flux_linkage = specs.flux_linkage;
  // The fraction is lq - ld relative to the mean inductance, split evenly so that the mean stays
  // at the data-sheet value. FX70 with 0.1: 49.415 uH of saliency gives ld = 469.4425 uH and lq =
  // 518.8575 uH.
  const microhenry_t saliency = specs.phase_inductance * saliency_fraction;
  hw.ld = specs.phase_inductance - saliency / 2;
  hw.lq = specs.phase_inductance + saliency / 2;
}

}  // namespace vela
