// The microcontroller's debug unit (DBGMCU) as the firmware reads it: per device, its first
// register, IDCODE, holds the device identity code of the H72x part the firmware is built for.
#pragma once

#include <cstdint>

namespace hw::mock {

struct debug_unit_registers_t {
  std::uint32_t IDCODE;
  std::uint32_t CR;
};

// Reads 0x0000F033 in the simulation (identity code 0x033 in its low 12 bits).
extern constinit thread_local debug_unit_registers_t debug_unit;

}  // namespace hw::mock

// The register block, named as the firmware's hardware headers name it.
#define DBGMCU (&::hw::mock::debug_unit)
