// Test helper: update packages built field by field at the byte offsets of the boot link's
// header layout, and a bitwise CRC-32 to check packages against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace bootlink::testing
