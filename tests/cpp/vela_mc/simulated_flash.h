// Test fixture pieces for the flash driver and its users: six sectors published to the test's
// thread as a device simulation publishes its own, a counter of flash operations and a reset
// injected before a chosen one. Counting and injecting work on the thread that asks for them.
#pragma once

#include <cstddef>
#include <vector>

#include "vela_mc/flash_controller.h"

namespace vela_mc_test {

// What the injected reset throws: the firmware unwinds as on a simulated MCU reset.
struct simulated_reset {};

class SimulatedFlash {
 public:
  SimulatedFlash() { publish(); }
  ~SimulatedFlash() {
    vela::mock::flash_sectors_ptr = nullptr;
    vela::mock::before_flash_operation = nullptr;
  }
  SimulatedFlash(const SimulatedFlash&) = delete;
  SimulatedFlash& operator=(const SimulatedFlash&) = delete;

  // Publishes the sectors to the calling thread (the constructor's thread has them already).
  void publish() { vela::mock::flash_sectors_ptr = &sectors; }

  // Counts the flash operations (word programs and sector erases) from now on.
  void count_operations() {
    operations = 0;
    vela::mock::before_flash_operation = [this] { ++operations; };
  }
  // Throws simulated_reset in place of operation `index` (0 = the next one), once.
  void reset_before_operation(std::size_t index) {
    operations = 0;
    vela::mock::before_flash_operation = [this, index] {
      if (operations++ == index) {
        throw simulated_reset{};
      }
    };
  }
  void stop_injecting() { vela::mock::before_flash_operation = nullptr; }

  std::vector<std::byte>& sector(std::size_t index) { return vela::mock::get_flash_sector(index); }

  vela::mock::flash_sectors_t sectors = vela::mock::flash_sectors_t(vela::mock::flash_sector_sizes_H72x.size());
  std::size_t operations = 0;
};

}  // namespace vela_mc_test
