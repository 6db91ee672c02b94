// Test helper: update packages built field by field at the byte offsets of the boot link's
// header layout, their mutations for fuzz runs, and verdicts computed independently of the
// library (bitwise CRC-32, fields read byte by byte).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <span>
#include <vector>

#include "bootlink/update_package.h"

namespace bootlink::testing {

// Byte offsets of the update header's fields.
inline constexpr std::size_t kValidWordAt = 0;
inline constexpr std::size_t kDataOffsetAt = 4;
inline constexpr std::size_t kDataSizeAt = 12;
inline constexpr std::size_t kDataCrcAt = 20;
inline constexpr std::size_t kPlatformCodeAt = 28;
inline constexpr std::size_t kHeaderSize = 40;

// The platform code of the h725 and h723 parts.
inline constexpr std::uint32_t kH72xCode = 0x483;

// CRC-32/ISO-HDLC one bit at a time, the textbook form.
inline std::uint32_t reference_crc32(std::span<const std::byte> data) {
  std::uint32_t reg = 0xFFFFFFFF;
  for (const std::byte b : data) {
    reg ^= std::to_integer<std::uint32_t>(b);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1) != 0 ? (reg >> 1) ^ 0xEDB88320 : reg >> 1;
    }
  }
  return ~reg;
}

inline void put_u32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(at + i) = static_cast<std::byte>(value >> (8 * i));
  }
}

inline std::uint32_t get_u32(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
  }
  return value;
}

// data_size bytes 0, 1, 2, ... (mod 251) as package data.
inline std::vector<std::byte> counting_bytes(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::byte>(i % 251);
  }
  return bytes;
}

// A valid package: header, 0xEE filler up to data_offset, the data; valid word 0, the
// data's CRC-32 and the given platform code; unread header fields hold 0xA5 bytes.
inline std::vector<std::byte> make_update_package(std::span<const std::byte> data, std::uint32_t platform_code = kH72xCode,
                                                  std::uint32_t data_offset = 64) {
  std::vector<std::byte> package(data_offset + data.size(), std::byte{0xEE});
  std::fill_n(package.begin(), kHeaderSize, std::byte{0xA5});
  put_u32(package, kValidWordAt, 0);
  put_u32(package, kDataOffsetAt, data_offset);
  put_u32(package, kDataSizeAt, static_cast<std::uint32_t>(data.size()));
  put_u32(package, kDataCrcAt, reference_crc32(data));
  put_u32(package, kPlatformCodeAt, platform_code);
  std::copy(data.begin(), data.end(), package.begin() + data_offset);
  return package;
}

// One to three random mutations: a header field set to a random or an edge value, a bit
// flipped anywhere or in the header, the package cut or extended.
inline void mutate_package(std::vector<std::byte>& package, std::mt19937& random) {
  const std::size_t field_offsets[] = {kValidWordAt, kDataOffsetAt, kDataSizeAt, kDataCrcAt, kPlatformCodeAt};
  const int mutations = 1 + static_cast<int>(random() % 3);
  for (int m = 0; m < mutations && !package.empty(); ++m) {
    const bool has_header = package.size() >= kHeaderSize;
    switch (random() % 5) {
      case 0: {
        if (!has_header) break;
        const std::size_t at = field_offsets[random() % std::size(field_offsets)];
        const std::uint32_t old_value = get_u32(package, at);
        const std::uint32_t values[] = {0, 1, 0xFFFFFFFF, old_value + 1, old_value - 1,
                                        static_cast<std::uint32_t>(package.size()), static_cast<std::uint32_t>(random())};
        put_u32(package, at, values[random() % std::size(values)]);
        break;
      }
      case 1:
        package[random() % package.size()] ^= static_cast<std::byte>(1U << (random() % 8));
        break;
      case 2:
        if (!has_header) break;
        package[random() % kHeaderSize] ^= static_cast<std::byte>(1U << (random() % 8));
        break;
      case 3:
        package.resize(random() % (package.size() + 1));
        break;
      default:
        package.resize(package.size() + random() % 8, static_cast<std::byte>(random()));
        break;
    }
  }
}

// The package's integrity from its bytes: header present, valid word 0, data extent inside
// the package in 64-bit arithmetic, bitwise CRC-32 of the data equal to the stored one.
inline package_integrity independent_integrity(std::span<const std::byte> package) {
  if (package.size() < kHeaderSize || get_u32(package, kValidWordAt) != 0) {
    return package_integrity::invalid;
  }
  const std::uint64_t offset = get_u32(package, kDataOffsetAt);
  const std::uint64_t size = get_u32(package, kDataSizeAt);
  if (offset + size > package.size()) {
    return package_integrity::invalid;
  }
  return reference_crc32(package.subspan(offset, size)) == get_u32(package, kDataCrcAt) ? package_integrity::intact
                                                                                        : package_integrity::corrupted;
}

}  // namespace bootlink::testing
