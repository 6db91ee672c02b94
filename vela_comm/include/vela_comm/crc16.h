// CRC-16/XMODEM, the checksum of every framed packet on the device links.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vela {

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, not reflected, no final XOR) of
// `size` bytes at `data`; 0 for an empty range. Check value: "123456789" gives 0x31C3.
// About one table look-up per byte, eight bytes per step (slice-by-8 tables, 4 KiB).
std::uint16_t crc16(const std::byte* data, std::size_t size);

}  // namespace vela
