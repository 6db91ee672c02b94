// CRC-32 of the boot link: checks update packages, their chunks and firmware images on the
// host and on the device alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bootlink {

// CRC-32/ISO-HDLC (the CRC of zlib and Ethernet: reflected polynomial 0xEDB88320, initial
// register 0xFFFFFFFF, final complement); 0 for no bytes, 0xCBF43926 for "123456789".
// Four bits per table step with a 16-entry table, so that the device spends 64 bytes on it.
std::uint32_t crc32(std::span<const std::byte> data);

}  // namespace bootlink
