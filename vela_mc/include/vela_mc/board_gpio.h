// The board's digital outputs and inputs besides the status LEDs: pin set-up, the gate
// driver's enables and its fault input. The simulated board provides them: none has an
// effect there and the gate driver never reports a fault (mock/vela_mc/board_stubs.cpp).
#pragma once

namespace hw {

void init_gpio();
void init_gates_driver_enable_pins();
void enable_bridge();
void disable_all_gates();
bool has_gates_driver_fault();

}  // namespace hw
