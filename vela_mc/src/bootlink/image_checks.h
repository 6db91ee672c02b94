// Shared by the boot link's device sources: claimed address ranges taken from header fields
// mapped onto the simulated flash without forming a pointer outside it, and the image tests
// for headers that are read by copy (a staged header need not be aligned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bootlink/headers.h"

namespace bootlink::detail {

inline std::uintptr_t address_of(const void* byte) { return reinterpret_cast<std::uintptr_t>(byte); }

// The size bytes from address when they lie wholly inside zone, as a part of zone; nullopt
// otherwise. Integer arithmetic only, so any claimed address is safe to test.
inline std::optional<std::span<std::byte>> range_in_zone(std::uintptr_t address, std::uint64_t size,
                                                         std::span<std::byte> zone) {
  const std::uintptr_t start = address_of(zone.data());
  if (address < start || address - start > zone.size() || size > zone.size() - (address - start)) {
    return std::nullopt;
  }
  return zone.subspan(address - start, size);
}

// is_corrupted of an image header whose copy is header and which sits at header_address.
bool image_corrupted_at(std::uintptr_t header_address, const app_header_t& header);

// Where header says its image is installed, when that lies wholly inside flash sector 0 or 1.
std::optional<std::span<std::byte>> install_destination(const app_header_t& header);

}  // namespace bootlink::detail
