// Integrity of an update package: the tests that both the host (on the package file before
// sending it) and the device (on its update area) make, bounded by the bytes at hand.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "bootlink/headers.h"

namespace bootlink {

enum class package_integrity {
  intact,
  invalid,    // shorter than its header, valid word not 0, or data extent past the end
  corrupted,  // data CRC-32 differs from data_crc
};

// The data_size bytes at data_offset of package, or nullopt when that extent (summed without
// wrapping) passes the end of package. header must describe package; nothing is read.
std::optional<std::span<const std::byte>> package_data(const update_header_t& header,
                                                       std::span<const std::byte> package);

// Tests the package whose header is at its first byte; reads no byte outside it.
package_integrity check_package_integrity(std::span<const std::byte> package);

}  // namespace bootlink
