// Bit rates and the wire time of a frame on the simulated CAN bus.
#include "mock/vela/can_wire.h"

namespace comm::can {
namespace {

constexpr std::uint32_t kDefaultThroughput = 1'000'000;

// An extended data frame: start of frame, 29-bit identifier with its SRR, IDE and RTR bits,
// two reserved bits, the length code, the data and the 15-bit CRC are stuffed (a complement bit
// follows every 5 equal bits, so at most one after the first 5 and then one per 4); the CRC
// delimiter, acknowledgement, end of frame and the 3-bit intermission are not.
constexpr std::uint32_t kStuffedHeaderBits = 1 + 11 + 1 + 1 + 18 + 1 + 2 + 4;
constexpr std::uint32_t kCrcBits = 15;
constexpr std::uint32_t kUnstuffedTrailerBits = 1 + 2 + 7 + 3;

}  // namespace

std::uint32_t throughput_of(CAN_Baudrate_wrapper_t::EnumType baudrate) {
  switch (baudrate) {
    case CAN_Baudrate_wrapper_t::_125K: return 125'000;
    case CAN_Baudrate_wrapper_t::_250K: return 250'000;
    case CAN_Baudrate_wrapper_t::_500K: return 500'000;
    case CAN_Baudrate_wrapper_t::_1M: return 1'000'000;
    case CAN_Baudrate_wrapper_t::_2M: return 2'000'000;
    case CAN_Baudrate_wrapper_t::_3M: return 3'000'000;
    case CAN_Baudrate_wrapper_t::_5M: return 5'000'000;
    case CAN_Baudrate_wrapper_t::_8M: return 8'000'000;
  }
  return kDefaultThroughput;
}

std::uint32_t frame_bits(std::uint8_t data_length) {
  const std::uint32_t stuffed = kStuffedHeaderBits + 8u * data_length + kCrcBits;
  return stuffed + (stuffed - 1) / 4 + kUnstuffedTrailerBits;
}

std::chrono::nanoseconds frame_wire_time(std::uint8_t data_length, CAN_Baudrate_wrapper_t::EnumType baudrate) {
  constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
  // Rounded up: a frame never takes less than its bits allow.
  const std::uint64_t rate = throughput_of(baudrate);
  return std::chrono::nanoseconds{(frame_bits(data_length) * kNanosecondsPerSecond + rate - 1) / rate};
}

}  // namespace comm::can
