// How the application turns the controller's electrical terms and the position sensor's
// readings into the output shaft's terms of a configuration (rotation convention, gear,
// sensor mounting) and back.
#pragma once

#include "app_utils/units.h"

namespace vela {

struct vela_mc_conf_t;

// +1 when (gear_ratio < 0) equals invert_direction, else -1: the sign from the controller's
// duty-cycle and current signs to the output's.
float e_to_m_sign(const vela_mc_conf_t& conf);
// pole_pairs, times gear_ratio when the sensor sits on the output (encoder_on_rotor 0),
// negated when encoder_flipped.
float encoder_e_ratio(const vela_mc_conf_t& conf);

// The controller's electrical speed in the output's rotation convention.
units::angular_velocity::rpm_t directional_e_speed(const vela_mc_conf_t& conf,
                                                   units::angular_velocity::rpm_t e_speed);
// Output shaft speed from the electrical speed: directional e-speed / (pole_pairs x gear).
units::angular_velocity::rpm_t output_speed(const vela_mc_conf_t& conf,
                                            units::angular_velocity::rpm_t e_speed);
// Output shaft speed from the sensor's speed: divided by the gear when the sensor sits on the
// rotor, negated when invert_direction differs from encoder_flipped.
units::angular_velocity::rpm_t output_speed_from_sensor(
    const vela_mc_conf_t& conf, units::angular_velocity::radian_per_second_t sensor_speed);
// Output shaft angle from the sensor's absolute angle: through the gear when the sensor sits
// on the rotor, negated when flipped; with apply_zero, relative to position_zero in the
// output's convention. Wrapped into [0, 360) unless use_multi_turn_position.
units::angle::degree_t output_position(const vela_mc_conf_t& conf,
                                       units::angle::degree_t sensor_angle, bool apply_zero);
// A position command: wrapped into [0, 360) unless use_multi_turn_position.
units::angle::degree_t position_target(const vela_mc_conf_t& conf, units::angle::degree_t angle);

}  // namespace vela
