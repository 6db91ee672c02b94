// For test simulations that plug their board into a CAN bus: the firmware's CAN adapter lives
// on the simulation thread and dies with it, so the thread's deinit hook takes it off the bus.
#pragma once

#include "mock/vela/can_bus.h"
#include "mock/vela_mc/can_hw.h"

namespace vela_test {

// On the simulation thread: disconnects the adapter this thread's firmware initialised from bus
// (null: no bus) and unplugs the board.
inline void leave_plugged_can_bus(comm::can::CANBus* bus) {
  if (CANAdapter* const adapter = vela::mock::initialized_can_adapter.load();
      bus != nullptr && adapter != nullptr && bus->is_connected(*adapter)) {
    bus->disconnect_node(*adapter);
  }
  vela::mock::plugged_can_bus = nullptr;
}

}  // namespace vela_test
