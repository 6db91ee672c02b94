// The two headers of the boot link: the one embedded in a firmware image and the one at the
// start of an update package. Both are read in place from flash on the device and copied out
// of package files on the host; integers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace bootlink {

// The tool that builds images and packages writes these layouts; the host reads them as it
// finds them in memory.
static_assert(std::endian::native == std::endian::little, "boot-link headers are little-endian");

// Header embedded in a firmware image, at the header offset from the image's first byte.
// Only the named fields are read.
struct app_header_t {
  std::uint32_t valid_word;    // 0 marks the image valid
  std::uint32_t unused_4;
  std::uintptr_t image_start;  // device address of the image's first byte where it is installed
  std::uint32_t unused_16;
  std::uint32_t image_size;    // bytes from the image's first byte, all covered by its CRC-32
  std::uint32_t compat_code;   // compared with the update header's compat_code
};
static_assert(sizeof(std::uintptr_t) == 8, "the image header layout is the 64-bit host's");
static_assert(offsetof(app_header_t, image_start) == 8 && offsetof(app_header_t, image_size) == 20 &&
              offsetof(app_header_t, compat_code) == 24);
static_assert(std::is_standard_layout_v<app_header_t> && std::is_trivially_copyable_v<app_header_t>);

// Header at byte 0 of an update package (the ".update" file, and the device's update area
// once the package is written there). Only the named fields are read.
struct update_header_t {
  std::uint32_t valid_word;         // 0 marks the package valid
  std::uint32_t data_offset;        // of the package data, from the header's first byte
  std::uint32_t unused_8;
  std::uint32_t data_size;          // bytes of package data
  std::uint32_t unused_16;
  std::uint32_t data_crc;           // CRC-32 of the package data
  std::uint32_t compat_code;        // compatibility code of the package
  std::uint32_t platform_code;      // device-id code of the target microcontroller (name_from_code)
  std::uint32_t unused_32;
  std::uint32_t app_header_offset;  // offset of the image header inside the package's images
};
static_assert(sizeof(update_header_t) == 40);
static_assert(offsetof(update_header_t, data_size) == 12 && offsetof(update_header_t, data_crc) == 20 &&
              offsetof(update_header_t, platform_code) == 28 && offsetof(update_header_t, app_header_offset) == 36);
static_assert(std::is_standard_layout_v<update_header_t> && std::is_trivially_copyable_v<update_header_t>);

constexpr bool check_valid_bit(const app_header_t& header) { return header.valid_word == 0; }
constexpr bool check_valid_bit(const update_header_t& header) { return header.valid_word == 0; }

// A copy of the update header at the package's first byte. Throws app_utils::Exception when
// the package is shorter than the header.
update_header_t read_update_header(std::span<const std::byte> package);

}  // namespace bootlink
