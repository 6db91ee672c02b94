// The board's two status LED outputs, defined by the hardware layer (the simulated board's
// GPIO). The LED PWM switches them once per PWM period, from interrupt context, so they must be
// cheap and must not block.
#pragma once

namespace hw {

void turn_on_run_led();
void turn_off_run_led();
void turn_on_fault_led();
void turn_off_fault_led();

}  // namespace hw
