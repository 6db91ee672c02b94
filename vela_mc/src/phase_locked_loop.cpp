// The phase-locked loop step.
#include "vela_mc/phase_locked_loop.h"

#include "vela_mc/angle_math.h"

namespace utils {

// Moves a phase and speed estimate towards a measured angle: the normalized error corrects the
// phase through kp and the speed through ki. The phase step uses the speed from before this call.
void pll_run(units::angle::radian_t angle, units::time::second_t dt, units::frequency::hertz_t kp,
             units::angular_velocity::inv_sec_2_t ki, units::angle::radian_t& phase,
             units::angular_velocity::radian_per_second_t& speed) {
  const units::angle::radian_t delta = normalized_angle(angle - phase);
  phase = normalized_angle(phase + (speed + kp * delta) * dt);
  speed = speed + ki * delta * dt;
}

}  // namespace utils
