// The CAN frames of the firmware's CAN transport as the bus driver stores them, and one
// reassembly buffer of a multi-frame packet. Shared by the transport, the CAN hardware layer
// and the simulated bus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace comm::can {

// Kinds of frame identifier.
inline constexpr std::uint32_t kStandardId = 0;  // 11 bits: only the bus self-test uses it
inline constexpr std::uint32_t kExtendedId = 1;  // 29 bits: every packet frame

// One received frame.
struct rx_can_frame_t {
  std::uint32_t id;
  std::uint32_t id_kind;  // kStandardId or kExtendedId
  std::uint8_t length;    // data bytes; a frame claiming more than the 64 stored is ignored
  std::array<std::uint8_t, 64> data;
};
static_assert(std::is_standard_layout_v<rx_can_frame_t>);
static_assert(std::is_trivially_copyable_v<rx_can_frame_t>);
static_assert(sizeof(rx_can_frame_t) == 76);

// One packet under reassembly.
struct multi_frame_rx_buffer_t {
  static constexpr std::size_t kCapacity = 512;

  // run_start when no run is known.
  static constexpr std::uint16_t kNoRun = 0xFFFF;

  std::uint8_t sender;   // node id of the sender the buffer belongs to
  // Bytes were pushed out of the front to make room since the buffer was last emptied: what
  // it holds no longer starts where a packet starts.
  bool front_dropped;
  // Where in `data` the packet of the latest piece with an offset began, going by that offset,
  // while every piece with an offset that reaches past there carried the offset of the place it
  // landed at from there: the start of a packet whose pieces with an offset all arrived, once
  // each and in order. kNoRun otherwise. Pieces without an offset leave it as it is.
  std::uint16_t run_start;
  // Where in `data` the latest piece with an offset ended; 0 when none came since the buffer
  // was last emptied. A packet that starts there or later holds no piece with an offset.
  std::uint16_t offsets_end;
  std::uint64_t length;  // bytes received so far
  std::uint64_t age;     // frames seen since this buffer was last used
  std::array<std::byte, kCapacity> data;
};
static_assert(std::is_standard_layout_v<multi_frame_rx_buffer_t>);
static_assert(std::is_trivially_copyable_v<multi_frame_rx_buffer_t>);
static_assert(sizeof(multi_frame_rx_buffer_t) == 24 + 512);

}  // namespace comm::can
