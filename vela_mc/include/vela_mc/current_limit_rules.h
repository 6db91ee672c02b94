// How the application derives the current limits in force from the configuration and the
// drive's present temperatures, speed and bus voltage.
#pragma once

#include "app_utils/units.h"
#include "vela_mc/current_limits.h"
#include "vela_mc/fault_checks.h"

namespace vela {

struct vela_mc_conf_t;

// The measurements the limits follow.
struct current_limit_inputs_t {
  units::temperature::celsius_t board_temp{0.0f};
  units::temperature::celsius_t motor_temp{0.0f};
  units::angular_velocity::rpm_t e_speed{0.0f};  // electrical
  units::voltage::volt_t bus_voltage{0.0f};
};

// Fills limits: the configured phase limits derated by board, then motor temperature (with
// the motoring band that starts lowering the positive limit below the soft limit), the speed
// derating of the positive limit and the cc_min_current floors; the supply limits from the bus
// voltage ramp and the power limits; the relative references equal to the phase limits.
// Returns BoardOverheat or MotorOverheat above a hard temperature limit (board first),
// NoFault otherwise.
FaultType compute_current_limits(const vela_mc_conf_t& conf, const current_limit_inputs_t& in,
                                 current_limits_t& limits);

// The limits before the first computation after a configuration is applied: the phase limits
// scaled, the supply limits and the relative references as configured.
current_limits_t configured_current_limits(const vela_mc_conf_t& conf);

}  // namespace vela
