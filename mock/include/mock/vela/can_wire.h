// How long a frame holds the simulated CAN bus: the bits of an extended data frame at the
// sender's bit rate. The bus orders its frames by these times, so that no node gets frames
// faster than a real bus at that bit rate could carry them.
#pragma once

#include <chrono>
#include <cstdint>

#include "app_utils/record_enums.h"

namespace comm::can {

// Bits per second of a bit rate; 1 Mbit/s for a value outside the table.
std::uint32_t throughput_of(CAN_Baudrate_wrapper_t::EnumType baudrate);

// Bits an extended data frame of data_length bytes (at most 8) takes on the wire, counting the
// most stuff bits it can need: 80 + 10 per data byte.
std::uint32_t frame_bits(std::uint8_t data_length);

// The time such a frame holds the bus at the bit rate.
std::chrono::nanoseconds frame_wire_time(std::uint8_t data_length, CAN_Baudrate_wrapper_t::EnumType baudrate);

}  // namespace comm::can
