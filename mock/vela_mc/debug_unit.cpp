// The debug unit's registers, one block per simulated device.
#include "mock/vela_mc/debug_unit.h"

namespace hw::mock {

constinit thread_local debug_unit_registers_t debug_unit{0x0000F033u, 0};

}  // namespace hw::mock
