// The simulated motor's electrical parameters taken from a controller configuration, so the
// firmware's own motor model matches the motor the controller believes it drives.
#pragma once

namespace vela {

struct vela_mc_conf_t;
struct motor_hw_params_t;

// Pole pairs, phase resistance and flux linkage as configured; with a positive q-d
// inductance difference, lq and ld lie half of it above and below the phase inductance,
// otherwise both equal it. The other parameters are left as they are.
void update_motor_model_params(const vela_mc_conf_t& conf, motor_hw_params_t& params);

}  // namespace vela
