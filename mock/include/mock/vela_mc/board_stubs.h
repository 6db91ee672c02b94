// What the simulated board's status LED outputs were last set to, per simulation thread. The
// outputs have no other effect; tests and tools read them here.
#pragma once

#include <cstdint>

namespace hw::mock {

struct led_output_t {
  bool on = false;
  std::uint64_t writes = 0;  // calls of the LED's on and off functions
};

extern constinit thread_local led_output_t run_led;
extern constinit thread_local led_output_t fault_led;

}  // namespace hw::mock
