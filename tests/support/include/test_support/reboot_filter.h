// For the test simulations that absorb a simulated reset (and count it) in filter_out_error,
// letting every other error stop the simulation.
#pragma once

#include <exception>

#include "mock/mcu_reset.h"

namespace vela_test {

// Whether the error is a simulated reset of the microcontroller.
inline bool is_reboot(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const vela::reboot_exception_t&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vela_test
