// The simulated ADC's switch, per simulation thread: while it is on, the PWM interrupt
// refreshes the readings from the motor model and runs the ADC handlers.
#pragma once

namespace vela::mock {

extern constinit thread_local bool adc_was_inited;

}  // namespace vela::mock
