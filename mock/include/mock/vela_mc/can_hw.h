// The firmware's CAN controller in the simulation, installed as the CAN transport's hardware
// layer when this unit loads: bringing the controller up connects the device's adapter to the
// simulated bus its board is plugged into, and each frame sent is published there, the sender
// being slowed in simulated time to its bit rate. All state is per simulation thread, like
// every firmware global.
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
// it publishes the frame from CANAdapter::instance, then counts 64 bits in the current 1 ms
// window (a new one opens more than 1 ms after the last began) and, when the window holds more
// bits than can_throughput allows per millisecond, sleeps the calling simulated thread for 1 ms
// and counts from 0 again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app_utils/record_enums.h"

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
// The transmit window: its start in simulated time (kNoTxWindow before the first frame) and the
// bytes counted in it. Integer microseconds keep the window exact however long the simulation
// has run.
inline constexpr std::chrono::microseconds kNoTxWindow{-1};
extern constinit thread_local std::chrono::microseconds tx_bytes_counter_start;
extern constinit thread_local int tx_bytes_counter;

// Bits per second of a bit rate; 1 Mbit/s for a value outside the table.
std::uint32_t throughput_of(CAN_Baudrate_wrapper_t::EnumType baudrate);

// The data length of a received frame's length code: always 8 here.
int DLC_to_int(std::uint32_t dlc);

}  // namespace comm::can
