// The chunked flash write of an update package: the WriteNewAppData request that carries one
// chunk to the device, which writes chunk i at byte 128 * i of its update area.
//
// Payload: packet id 3, chunk index (u16), CRC-32 of the chunk's data alone (u32), data
// count n (u8, 1 to 128), the n data bytes; little-endian. Chunk 0 with "ABC" reads
// 03 00 00 48 03 83 A3 03 41 42 43.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bootlink {

// The device writes at most this many bytes per request.
inline constexpr std::size_t max_chunk_data = 128;
inline constexpr std::size_t chunk_header_size = 8;
inline constexpr std::size_t max_chunk_payload = chunk_header_size + max_chunk_data;
// The index is 16 bits wide: packages beyond 65536 chunks (8 MiB) cannot be addressed.
inline constexpr std::size_t max_chunk_count = 65536;

using chunk_payload_buffer_t = std::array<std::byte, max_chunk_payload>;

// Chunks of a package of package_size bytes; the last one may be short.
constexpr std::size_t chunk_count(std::size_t package_size) {
  return package_size / max_chunk_data + (package_size % max_chunk_data != 0 ? 1 : 0);
}

// Builds the request for chunk index carrying data into buffer and returns it (a view into
// buffer). Throws app_utils::Exception for no data or more than max_chunk_data bytes.
std::span<const std::byte> make_write_chunk(std::uint16_t index, std::span<const std::byte> data,
                                            chunk_payload_buffer_t& buffer);

}  // namespace bootlink
