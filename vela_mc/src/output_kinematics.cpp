// Output-shaft terms from the controller's and the sensor's.
#include "vela_mc/output_kinematics.h"

#include "vela_mc/angle_math.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// Converts speeds and angles between the electrical, sensor and output-shaft sides, using the pole
// pairs, gear ratio, sensor placement and direction flags of the configuration.
float e_to_m_sign(const vela_mc_conf_t& conf) {
  return (conf.gear_ratio < 0.0f) == conf.invert_direction ? 1.0f : -1.0f;
}

// Electrical turns per sensor turn: with 7 pole pairs and a gear ratio of 10, 7 on the rotor and
// 70 on the output shaft.
float encoder_e_ratio(const vela_mc_conf_t& conf) {
  float ratio = static_cast<float>(conf.pole_pairs);
  if (conf.encoder_on_rotor == 0.0f) ratio *= conf.gear_ratio;
  return conf.encoder_flipped ? -ratio : ratio;
}

units::angular_velocity::rpm_t directional_e_speed(const vela_mc_conf_t& conf,
                                                   units::angular_velocity::rpm_t e_speed) {
  return conf.invert_direction ? -e_speed : e_speed;
}

units::angular_velocity::rpm_t output_speed(const vela_mc_conf_t& conf,
                                            units::angular_velocity::rpm_t e_speed) {
  // With the same motor, 4200 erpm becomes 4200 / 70 = 60 rpm. Pole pairs and gear ratio must not
  // be 0.
  return units::angular_velocity::rpm_t(directional_e_speed(conf, e_speed).value() /
                                        (static_cast<float>(conf.pole_pairs) * conf.gear_ratio));
}

units::angular_velocity::rpm_t output_speed_from_sensor(
    const vela_mc_conf_t& conf, units::angular_velocity::radian_per_second_t sensor_speed) {
  units::angular_velocity::rpm_t speed = sensor_speed;
  if (conf.encoder_on_rotor != 0.0f) speed = units::angular_velocity::rpm_t(speed.value() / conf.gear_ratio);
  // Two reversals cancel, so the sign changes only when exactly one flag is set.
  return conf.invert_direction != conf.encoder_flipped ? -speed : speed;
}

units::angle::degree_t output_position(const vela_mc_conf_t& conf,
                                       units::angle::degree_t sensor_angle, bool apply_zero) {
  float a = sensor_angle.value();
  if (conf.encoder_on_rotor != 0.0f) a /= conf.gear_ratio;
  if (conf.encoder_flipped) a = -a;
  if (apply_zero) {
    // The zero is taken off before the inversion: 30 degrees with a zero of 10 gives -20 when
    // inverted. Without apply_zero the inversion is skipped too.
    a -= conf.position_zero.value();
    if (conf.invert_direction) a = -a;
  }
  return position_target(conf, units::angle::degree_t(a));
}

units::angle::degree_t position_target(const vela_mc_conf_t& conf, units::angle::degree_t angle) {
  if (!conf.use_multi_turn_position) utils::normalize_angle(angle);
  return angle;
}

}  // namespace vela
