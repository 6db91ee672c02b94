// The firmware's CAN controller in the simulation, installed as the CAN transport's hardware
// layer when this unit loads: bringing the controller up connects the device's adapter to the
// simulated bus its board is plugged into, and each frame sent is published there, the sender
// waiting in simulated time for a free transmit mailbox as a real controller's sender would.
// All state is per simulation thread, like every firmware global.
//
// The layer: init_hw records the adapter and, when a bus is plugged, connects it there with the
// calling thread's simulation ("already connected" when it is on that bus already); deinit_hw
// on a plugged board disconnects the adapter and forgets it (unplugged it does nothing, so the
// board connects the recorded adapter on plugging); set_baudrate sets can_throughput; the
// controller never reports a fault ("no CAN Fault"); the self-test frame needs nothing on a
// simulated bus.
//
// Sending a frame (transmit_eid) throws the frame errors of CANBus::make_frame. Unplugged, it
// writes "comm::can::transmit_eid WARNING: CAN is not plugged" and drops the frame. Otherwise
// it takes one of the controller's 3 transmit mailboxes, first sleeping the calling simulated
// thread until the bus has carried the frame of the mailbox freed first, and publishes the
// frame from CANAdapter::instance; the mailbox holds it until the bus has carried it. A sender
// therefore puts its frames on the bus no faster than the bus carries them, its own and every
// other node's (can_bus.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "app_utils/record_enums.h"
#include "mock/vela/can_wire.h"

class CANAdapter;

namespace comm::can {
class CANBus;
}  // namespace comm::can

namespace vela::mock {

// The bus the device's board is plugged into, null while unplugged. The board writes it,
// possibly from another thread, through its address taken on the simulation thread; the
// firmware reads it. Referring to it also links the layer in.
extern constinit thread_local std::atomic<comm::can::CANBus*> plugged_can_bus;
// The adapter the firmware initialised, which the board connects when it is plugged in later;
// null before, and after the hardware is released on a plugged board.
extern constinit thread_local std::atomic<CANAdapter*> initialized_can_adapter;

}  // namespace vela::mock

namespace comm::can {

// The bit rate in effect, in bits per second; each device starts at 1 Mbit/s.
extern constinit thread_local std::uint32_t can_throughput;

// The data length of a received frame's length code: always 8 here.
int DLC_to_int(std::uint32_t dlc);

}  // namespace comm::can
