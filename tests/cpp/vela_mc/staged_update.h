// Test helper: firmware images whose CRC-32 comes out as 0 (as the image tool arranges), update
// packages that carry such an image behind their data, and snapshots of a device's flash to
// show what an operation changed. Images and headers are laid out byte by byte at the offsets
// of the boot link's header layouts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "../bootlink/update_package_builder.h"
#include "simulated_flash.h"
#include "vela_mc/bootlink/app_image.h"

namespace vela_mc_test {

using bootlink::testing::get_u32;
using bootlink::testing::put_u32;
using bootlink::testing::reference_crc32;

// Byte offsets of the image header's fields, from the header's first byte.
inline constexpr std::size_t kImageValidWordAt = 0;
inline constexpr std::size_t kImageStartAt = 8;
inline constexpr std::size_t kImageSizeAt = 20;
inline constexpr std::size_t kCompatCodeAt = 24;
inline constexpr std::size_t kImageHeaderSize = 32;
// Offset of app_header_offset in the update header.
inline constexpr std::size_t kAppHeaderOffsetAt = 36;
// The package data starts here in the packages below.
inline constexpr std::uint32_t kDataOffset = 64;

inline void put_u64(std::vector<std::byte>& bytes, std::size_t at, std::uint64_t value) {
  put_u32(bytes, at, static_cast<std::uint32_t>(value));
  put_u32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint64_t get_u64(std::span<const std::byte> bytes, std::size_t at) {
  return get_u32(bytes, at) | std::uint64_t{get_u32(bytes, at + 4)} << 32;
}

inline std::uintptr_t address_of(const void* byte) { return reinterpret_cast<std::uintptr_t>(byte); }

// Rewrites the last four bytes of image so that its CRC-32 is 0. Four bytes fed to the CRC are
// one xor into the register followed by 32 shift steps; the register must end as 0xFFFFFFFF
// (the final complement then gives 0), so the bytes are the register before them xor the value
// that 32 steps turn into 0xFFFFFFFF, found by running the steps backwards.
inline void balance_crc32(std::span<std::byte> image) {
  std::uint32_t target = 0xFFFFFFFF;
  for (int step = 0; step < 32; ++step) {
    // A step that shifted out a 1 also xored the polynomial, whose top bit is set.
    target = (target & 0x80000000U) != 0 ? ((target ^ 0xEDB88320U) << 1) | 1 : target << 1;
  }
  const std::uint32_t before = ~reference_crc32(image.first(image.size() - 4));
  const std::uint32_t tail = before ^ target;
  for (std::size_t i = 0; i < 4; ++i) {
    image[image.size() - 4 + i] = static_cast<std::byte>(tail >> (8 * i));
  }
}

// An image of size bytes (a pattern seeded by seed) with its header at header_at: valid word 0,
// the given image_start and compatibility code, image_size = size, unread fields 0xA5; its
// CRC-32 is 0.
inline std::vector<std::byte> make_image(std::size_t size, std::uintptr_t image_start, unsigned seed = 1,
                                         std::size_t header_at = bootlink::image_header_offset,
                                         std::uint32_t compat_code = 0x00C0FFEE) {
  std::vector<std::byte> image(size);
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<std::byte>((i * 13 + seed * 29) & 0xFF);
  }
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(header_at), kImageHeaderSize, std::byte{0xA5});
  put_u32(image, header_at + kImageValidWordAt, 0);
  put_u64(image, header_at + kImageStartAt, image_start);
  put_u32(image, header_at + kImageSizeAt, static_cast<std::uint32_t>(size));
  put_u32(image, header_at + kCompatCodeAt, compat_code);
  balance_crc32(image);
  return image;
}

// A valid update package with data at kDataOffset, the image right behind the data and the
// given offset of the image's header.
inline std::vector<std::byte> make_staged_package(std::span<const std::byte> data, std::span<const std::byte> image,
                                                  std::uint32_t app_header_offset = bootlink::image_header_offset) {
  std::vector<std::byte> package =
      bootlink::testing::make_update_package(data, bootlink::testing::kH72xCode, kDataOffset);
  put_u32(package, kAppHeaderOffsetAt, app_header_offset);
  package.insert(package.end(), image.begin(), image.end());
  return package;
}

// Copies the package to the start of the update area, as the chunk writes leave it.
inline void stage(SimulatedFlash& flash, std::span<const std::byte> package) {
  std::copy(package.begin(), package.end(), flash.sector(2).begin());
}

// Every sector sized and filled: 0 and 1 with a pattern (so that an install has to erase
// them), 2 erased, 3 to 5 with other patterns.
inline void fill_sectors(SimulatedFlash& flash) {
  for (std::size_t index = 0; index < 6; ++index) {
    std::vector<std::byte>& sector = flash.sector(index);
    for (std::size_t i = 0; i < sector.size(); ++i) {
      sector[i] = index == 2 ? std::byte{0xFF} : static_cast<std::byte>((i * 7 + index * 41 + 3) & 0xFF);
    }
  }
}

// The sector after an install of image at byte at: erased, then programmed.
inline std::vector<std::byte> erased_with(std::size_t sector_size, std::size_t at, std::span<const std::byte> image) {
  std::vector<std::byte> sector(sector_size, std::byte{0xFF});
  std::copy(image.begin(), image.end(), sector.begin() + static_cast<std::ptrdiff_t>(at));
  return sector;
}

// Byte-for-byte equality of two sectors at memcmp speed (a loop over std::byte is not turned
// into one).
inline bool same_bytes(const std::vector<std::byte>& a, const std::vector<std::byte>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// "" when the two flash contents are equal, else where they first differ, so that a failure
// does not print a megabyte of flash.
inline std::string first_difference(const vela::mock::flash_sectors_t& actual,
                                    const vela::mock::flash_sectors_t& expected) {
  if (actual.size() != expected.size()) {
    return "sector counts differ";
  }
  for (std::size_t index = 0; index < actual.size(); ++index) {
    if (same_bytes(actual[index], expected[index])) {
      continue;
    }
    const auto differs = std::mismatch(actual[index].begin(), actual[index].end(), expected[index].begin(),
                                       expected[index].end()).first;
    return "sector " + std::to_string(index) + " byte " + std::to_string(differs - actual[index].begin());
  }
  return "";
}

}  // namespace vela_mc_test
