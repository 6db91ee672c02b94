// The reset entries of the simulated microcontroller.
#include "mock/mcu_reset.h"

void NVIC_SystemReset() { throw vela::reboot_exception_t(); }

void Reset_Handler() { NVIC_SystemReset(); }

void recovery_rst_handler() { NVIC_SystemReset(); }
