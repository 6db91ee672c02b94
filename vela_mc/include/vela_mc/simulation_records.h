// The records that parameterise a simulated actuator: the motor and power-stage hardware, the
// environment of the motor, its initial state, and the start state of a simulation made of
// the three. The firmware fills the hardware record per product model; the simulation runs on
// all four.
#pragma once

#include <cstdint>

#include "app_utils/reflexio.h"
#include "app_utils/units.h"

namespace vela {

// Inertia members hold gram square centimetres (1 g cm2 is 1e-7 kg m2) although their
// descriptions name kg*m^2; the descriptions are kept as stored files and Python show them.
struct motor_hw_params_t : reflexio::ReflexioStructBase<motor_hw_params_t, 19> {
  // The simulated motor's own ratio, separate from the controller configuration's:
  // update_motor_model_params rewrites pole_pairs, res, ld, lq and flux_linkage and leaves this
  // one alone, so a changed gear in the configuration does not reach the model through it. The ld
  // and lq defaults below correspond to a phase inductance of 800 uH with a q-d difference of 200
  // uH: 800 - 100 = 700 and 800 + 100 = 900.
  REFLEXIO_MEMBER_VAR(float, gear_ratio, 1.0f, "sign indicates whether gear stage inverts rotation")
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, encoder_e_offset, 0.0f,
                      "offset (in e-degrees) between encoder zero and the rotor electrical zero", 0.0f, 360.0f)
  REFLEXIO_MEMBER_VAR(units::time::microsecond_t, encoder_latency, 0.0f,
                      "time before a position reading is available for the control logic (includes internal "
                      "encoder processing and communication with the encoder)",
                      0.0f)
  REFLEXIO_MEMBER_VAR(bool, encoder_on_rotor, false, "whether the encoder is mounted on the rotor or on the output shaft")
  REFLEXIO_MEMBER_VAR(bool, encoder_flipped, false,
                      "whether the encoder turns in the opposite direction from the shaft it is mounted on")
  REFLEXIO_MEMBER_VAR(bool, direct_rotation, true,
                      "what direction the motor runs in for positive inputs (depends on how the 3 motor cables "
                      "are connected); true: counter-clock-wise (direct) rotation")
  REFLEXIO_MEMBER_VAR(units::time::microsecond_t, dead_time, 0.0f, "mosfet deadtime (either hardware or software enforced")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, freewheel_voltage, 0.88f, "freewheeling diode voltage drop")
  REFLEXIO_MEMBER_VAR(units::impedance::milliohm_t, freewheel_res, 18.1f, "freewheeling diode RDS-on")
  REFLEXIO_MEMBER_VAR(units::capacitance::microfarad_t, bulk_cap, 460.0f, "aggregate supply-side bulk capacitance")
  REFLEXIO_MEMBER_VAR(units::temperature::watt_per_celsius_t, heat_transfer, 0.3f,
                      "heat transfer rate with the surrounding environment", 0.0f)
  REFLEXIO_MEMBER_VAR(units::temperature::joule_per_celsius_t, thermal_capacity, 10.0f, "motor thermal capacity", 0.0f)
  REFLEXIO_MEMBER_VAR(units::mechanics::gram_cm2_t, inertia, 500.0f, "rotor Inertia in kg*m^2 (=Nm*s^2)", 0.0f)
  REFLEXIO_MEMBER_VAR(std::uint32_t, pole_pairs, 7, "number of rotor pole pairs", 1)
  REFLEXIO_MEMBER_VAR(units::impedance::milliohm_t, res, 200.0f,
                      "motor phase resistance (includes any in-line phase shunt for current measurement)", 0.0f)
  REFLEXIO_MEMBER_VAR(units::inductance::microhenry_t, ld, 700.0f, "motor inductance in d-axis", 0.0f)
  REFLEXIO_MEMBER_VAR(units::inductance::microhenry_t, lq, 900.0f, "motor inductance in q-axis", 0.0f)
  REFLEXIO_MEMBER_VAR(units::magnetic_flux::milliweber_t, flux_linkage, 200.0f, "motor flux linkage", 0.0f)
  REFLEXIO_MEMBER_VAR(float, mag_sat_frac, 0.1f,
                      "extra inductance when facing a south pole vs north pole (relates to HFI 180 deg ambiguity "
                      "resolution)",
                      0.0f)
};

// Conditions around the motor, kept apart from its hardware. The inertia here already contains the
// rotor's, so a heavier load is entered as rotor plus load, not as load alone. external_load acts
// in one direction and may be negative, hence no lower bound; brake_torque, stiction_torque and
// friction are magnitudes that oppose motion and start at 0.
struct env_state_t : reflexio::ReflexioStructBase<env_state_t, 8> {
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, v_supply, 48.0f, "supply voltage")
  REFLEXIO_MEMBER_VAR(units::mechanics::gram_cm2_t, inertia, 500.0f, "Inertia (rotor+load) in kg*m^2 (=Nm*s^2)", 0.0f)
  REFLEXIO_MEMBER_VAR(units::torque::newton_meter_t, external_load, 0.0f, "load applied to the output shaft directionally")
  REFLEXIO_MEMBER_VAR(units::torque::newton_meter_t, brake_torque, 0.0f,
                      "torque that resists motion in either direction", 0.0f)
  REFLEXIO_MEMBER_VAR(units::torque::newton_meter_t, stiction_torque, 0.0f,
                      "torque threshold before motion can start, in either direction - does not apply once during "
                      "motion",
                      0.0f)
  REFLEXIO_MEMBER_VAR(units::torque::newton_meter_per_rpm_t, friction, 0.001f, "viscous friction", 0.0f)
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, ambient_temp, 25.0f, "ambient temperature")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, mcu_temp, 40.0f, "MCU temperature")
};

// The default init_temp equals the default ambient_temp, 25 degrees, so by default the motor
// starts level with its surroundings. The two are independent members: a simulation with another
// ambient temperature has to set both to keep that.
struct initial_state_t : reflexio::ReflexioStructBase<initial_state_t, 3> {
  // A mechanical angle, unlike encoder_e_offset, which is in electrical degrees. With the default
  // 7 pole pairs, 10 degrees here correspond to 70 electrical degrees.
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, init_pos, 0.0f, "initial motor position (mechanical angle)")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, init_speed, 0.0f, "initial motor mechanical speed")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, init_temp, 25.0f, "initial motor temperature")
};

// Each nested record defaults to its own defaults, so resetting the start state resets them.
struct initial_sim_state_t : reflexio::ReflexioStructBase<initial_sim_state_t, 4> {
  // The rotor inertia in this record and the rotor-plus-load inertia in environment are separate
  // values, and nothing here ties them together; a change to one usually calls for a change to the
  // other.
  REFLEXIO_MEMBER_VAR(motor_hw_params_t, hardware, {}, "")
  REFLEXIO_MEMBER_VAR(env_state_t, environment, {}, "")
  REFLEXIO_MEMBER_VAR(initial_state_t, physics, {}, "")
  REFLEXIO_MEMBER_VAR(bool, had_watchdog_reset, false, "")
};

// numpy and the stored forms depend on these sizes.
static_assert(sizeof(motor_hw_params_t) == 68 && reflexio::serial_size_v<motor_hw_params_t> == 67);
// Eight four-byte values and no bool, so there is no padding and both sizes agree; the hardware
// record differs by one because its three bools are padded to four bytes in memory.
static_assert(sizeof(env_state_t) == 32 && reflexio::serial_size_v<env_state_t> == 32);
// Three four-byte values. Swapping members of equal size passes these checks unnoticed, as they
// compare totals and not order.
static_assert(sizeof(initial_state_t) == 12 && reflexio::serial_size_v<initial_state_t> == 12);
// In memory 68 + 32 + 12 + 1 = 113, rounded up to the four-byte alignment: 116. Stored without
// padding, 67 + 32 + 12 + 1 = 112. A second bool at the end would leave the first figure at 116
// and raise only the second, so both are checked.
static_assert(sizeof(initial_sim_state_t) == 116 && reflexio::serial_size_v<initial_sim_state_t> == 112);

}  // namespace vela
