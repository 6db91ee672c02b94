// The simulated microcontroller reset: a reset request unwinds the firmware with
// vela::reboot_exception_t, which the device simulation turns into a restart of the device on
// a new simulation thread.
#pragma once

#include <exception>

namespace vela {

class reboot_exception_t : public std::exception {};

}  // namespace vela

// Throw vela::reboot_exception_t; never return.
[[noreturn]] void NVIC_SystemReset();
[[noreturn]] void Reset_Handler();
[[noreturn]] void recovery_rst_handler();
