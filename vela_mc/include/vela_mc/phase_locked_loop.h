// Second-order phase-locked loop that turns a measured electrical angle into a smoothed angle
// and speed; the ADC interrupt path runs one step per control period.
#pragma once

#include "app_utils/units.h"

namespace utils {

// One step: with delta = the angle's lead over phase (wrapped into [-pi, pi)), phase advances
// by (speed + kp delta) dt and is wrapped into [-pi, pi); then speed grows by ki delta dt. The
// caller owns phase and speed.
void pll_run(units::angle::radian_t angle, units::time::second_t dt, units::frequency::hertz_t kp,
             units::angular_velocity::inv_sec_2_t ki, units::angle::radian_t& phase,
             units::angular_velocity::radian_per_second_t& speed);

}  // namespace utils
