// Package integrity: valid word, data extent and data CRC-32.
#include "bootlink/update_package.h"

#include <cstdint>

#include "bootlink/crc32.h"

namespace bootlink {

std::optional<std::span<const std::byte>> package_data(const update_header_t& header,
                                                       std::span<const std::byte> package) {
  // 64 bits hold the sum of two 32-bit fields, so it cannot wrap.
  const std::uint64_t end = std::uint64_t{header.data_offset} + header.data_size;
  if (end > package.size()) {
    return std::nullopt;
  }
  return package.subspan(header.data_offset, header.data_size);
}

package_integrity check_package_integrity(std::span<const std::byte> package) {
  if (package.size() < sizeof(update_header_t)) {
    return package_integrity::invalid;
  }
  const update_header_t header = read_update_header(package);
  if (!check_valid_bit(header)) {
    return package_integrity::invalid;
  }
  const auto data = package_data(header, package);
  if (!data) {
    return package_integrity::invalid;
  }
  return crc32(*data) == header.data_crc ? package_integrity::intact : package_integrity::corrupted;
}

}  // namespace bootlink
