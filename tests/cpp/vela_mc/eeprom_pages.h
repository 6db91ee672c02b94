// Helpers of the EEPROM emulation tests: a 612-byte object like the configuration record, its
// records, and page images crafted byte by byte in the simulated flash.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "simulated_flash.h"
#include "vela_mc/eeprom.h"

namespace vela_mc_test {

using object_t = std::array<std::byte, 612>;
inline constexpr std::uint16_t base_key = 1000;
inline constexpr std::size_t chunk_count = 21;
inline constexpr std::size_t page_size = 131072;
inline constexpr std::size_t record_slots = page_size / 32 - 2;
inline constexpr auto& key_table = eeprom::EEPromFlashEmulator<object_t>::VirtAddVarTab;

// Bytes that differ between seeds in every 30-byte chunk, and are never all 0xFF.
inline object_t make_object(unsigned seed) {
  object_t object{};
  for (std::size_t i = 0; i < object.size(); ++i) {
    object[i] = static_cast<std::byte>((i * 13 + seed * 101 + 7) % 251);
  }
  return object;
}

inline std::span<const std::byte> chunk(const object_t& object, std::size_t index) {
  const std::size_t offset = index * 30;
  return std::span<const std::byte>(object).subspan(offset, std::min<std::size_t>(30, object.size() - offset));
}

struct record_t {
  std::uint16_t key;
  std::vector<std::byte> data;
};

// The records that store the object, keys 1000 to 1020.
inline std::vector<record_t> records_of(const object_t& object) {
  std::vector<record_t> records;
  for (std::size_t k = 0; k < chunk_count; ++k) {
    const std::span<const std::byte> bytes = chunk(object, k);
    records.push_back({static_cast<std::uint16_t>(base_key + k), {bytes.begin(), bytes.end()}});
  }
  return records;
}

inline std::vector<record_t> concat(std::vector<record_t> first, const std::vector<record_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline std::vector<std::byte>& page_sector(SimulatedFlash& flash, eeprom::PageIndex page) {
  return flash.sector(page == eeprom::PageIndex::Page0 ? 4 : 5);
}

// Writes a page image directly into the flash: status words A and B (high byte first, then 30
// bytes 0xFF), the records from slot 2 on (data, 0xFF up to byte 29, key little-endian), every
// other byte 0xFF.
inline void craft_page(SimulatedFlash& flash, eeprom::PageIndex page, std::uint16_t status_a, std::uint16_t status_b,
                       const std::vector<record_t>& records = {}) {
  std::vector<std::byte>& bytes = page_sector(flash, page);
  std::fill(bytes.begin(), bytes.end(), std::byte{0xFF});
  const auto put_status = [&bytes](std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::byte>(value >> 8);
    bytes[offset + 1] = static_cast<std::byte>(value & 0xFF);
  };
  put_status(0, status_a);
  put_status(32, status_b);
  std::size_t offset = 64;
  for (const record_t& record : records) {
    std::copy(record.data.begin(), record.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    bytes[offset + 30] = static_cast<std::byte>(record.key & 0xFF);
    bytes[offset + 31] = static_cast<std::byte>(record.key >> 8);
    offset += 32;
  }
}

// A Valid page, full but for `free_slots` slots: older records of key 1000, then the object.
inline void craft_nearly_full_page(SimulatedFlash& flash, eeprom::PageIndex page, const object_t& object,
                                   std::size_t free_slots) {
  const std::vector<record_t> older(record_slots - chunk_count - free_slots,
                                    record_t{base_key, std::vector<std::byte>(30, std::byte{0x11})});
  craft_page(flash, page, 0x0000, 0x0000, concat(older, records_of(object)));
}

inline std::uint16_t key_at_slot(const std::vector<std::byte>& page, std::size_t slot) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(page[slot * 32 + 30]) |
                                    std::to_integer<unsigned>(page[slot * 32 + 31]) << 8);
}

inline bool all_ff(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

inline eeprom::RetCode store(const object_t& object) {
  return eeprom::write_bytes(object, base_key, key_table, std::chrono::milliseconds(10));
}

// The stored object, or the read's failure.
struct read_result_t {
  eeprom::RetCode code;
  object_t object;
};
inline read_result_t read_stored() {
  read_result_t result{eeprom::RetCode::Ok, {}};
  result.code = eeprom::read_bytes(result.object, base_key);
  return result;
}

}  // namespace vela_mc_test
