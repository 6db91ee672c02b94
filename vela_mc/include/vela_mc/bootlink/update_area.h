// The device's update area (flash sector 2): the chunked write through which the host stages
// an update package there, and the staged package's header viewed in place with its integrity
// test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bootlink/headers.h"

namespace bootlink {

// Results of remote_write_data other than the chunk's index.
inline constexpr std::int32_t chunk_not_written = -1;  // outside the area, or programming failed
inline constexpr std::int32_t chunk_too_long = -2;     // more than max_chunk_data bytes
inline constexpr std::int32_t chunk_crc_mismatch = -4;  // the data's CRC-32 differs from crc

// Programs data at byte 128 * index of area when it carries at most 128 bytes, its CRC-32
// equals crc and it lies wholly inside the area; returns the index, or one of the codes above
// with nothing written. Flash errors pass through.
std::int32_t remote_write_data(std::span<std::byte> area, std::uint16_t index, std::uint32_t crc,
                               std::span<const std::byte> data);

// The package's first byte viewed as its update header. Throws app_utils::Exception when the
// package is shorter than the header or not aligned for reading it.
const update_header_t& get_update_header(std::span<const std::byte> package);

// data_size bytes from data_offset past the header's first byte. Nothing is checked: call it
// on a header that is_valid, whose data then lies inside the update area.
std::span<const std::byte> compressed_data_of(const update_header_t& header);

// Corrupted unless the valid word is 0, the package (data_offset + data_size bytes from the
// header's first byte) lies wholly inside the update area of the calling thread's device and
// its data's CRC-32 equals data_crc. A header outside the update area is corrupted.
bool is_corrupted(const update_header_t& header);
bool is_valid(const update_header_t& header);

}  // namespace bootlink
