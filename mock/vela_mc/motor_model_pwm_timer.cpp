// The simulated motor's step as the device runs it: with the counting direction of the PWM
// timer. Kept apart so that the model links without the timer mocks where none is needed.
#include <algorithm>
#include <cmath>

#include "mock/vela_mc/motor_model.h"
#include "mock/vela_mc/timer_direction.h"

namespace vela {

void motor_model_t::run_motor_simulation(units::time::microsecond_t dt) {
  // The timer is read only when the bridge drives the motor, as the power stage needs it.
  const bool driven = std::none_of(duty.begin(), duty.end(), [](float d) { return std::isnan(d); });
  run_motor_simulation(dt, driven && hw::timer::is_counting_down(hw::timer::TIM_PWM));
}

}  // namespace vela
