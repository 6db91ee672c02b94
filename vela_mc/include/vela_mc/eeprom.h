// EEPROM emulation over two flash sectors: objects are stored as runs of 30-byte records under
// 16-bit virtual keys, appended to the valid page; a full page hands the latest record of each
// key to the other page. Init, at start-up, completes or repairs a hand-over that a reset cut
// short. State is per device (the calling simulation thread); callers serialise the operations.
//
// Page layout (a file format): 32-byte slots. Slot 0 is status word A, slot 1 status word B
// (each the 16-bit status stored high byte first, then 30 bytes 0xFF); slot 2 + i is record i:
// bytes 0-29 data (unused bytes 0xFF), bytes 30-31 the key, little-endian. Key 0xFFFF marks a
// free slot; the first free slot ends the written part of the page.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace eeprom {

enum class PageIndex : std::uint8_t { Page0 = 0, Page1 = 1, NoPage = 0xAB };

// A page's state, from its two status words (A, B): Erased A = 0xFFFF; ReceiveData A = 0x0000,
// B = 0xFFFF; Valid both 0x0000; Corrupted any other combination.
enum class PageStatus : std::uint16_t { Erased = 0xFFFF, ReceiveData = 0xEEEE, Valid = 0x0000, Corrupted = 1 };

enum class RetCode : std::uint8_t {
  Ok = 0,
  ProgramFailed = 1,     // a flash word failed to program, or record data exceeds 30 bytes
  EraseFailed = 2,       // a page failed to erase
  VariableNotFound = 3,  // no record of a searched key
  NoValidPage = 4,       // neither page is Valid (or a hand-over of NoPage was asked for)
  PageFull = 5,          // the receiving page has no free slot during a start-up transfer
};

using key_table_t = std::span<const std::uint16_t>;

inline constexpr std::size_t slot_size = 32;
inline constexpr std::size_t record_data_size = 30;
// Offset of the first record slot, after the two status words.
inline constexpr unsigned first_record_offset = 2 * slot_size;

// Virtual keys of an object of `size` bytes: one per 30 bytes, rounded up.
constexpr std::uint16_t key_count(std::size_t size) {
  return static_cast<std::uint16_t>((size + record_data_size - 1) / record_data_size);
}

// The key table of objects of type T stored from key 1000: 1000, 1001, ..., in order.
template <class T>
struct EEPromFlashEmulator {
  static constexpr std::uint16_t base_key = 1000;
  static constexpr auto VirtAddVarTab = [] {
    std::array<std::uint16_t, key_count(sizeof(T))> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys[i] = static_cast<std::uint16_t>(base_key + i);
    }
    return keys;
  }();
};

// Start-up check and repair by the two pages' states; carries the keys of table over where a
// page transfer has to be completed.
RetCode Init(key_table_t table);

// Stores data from key base on: key base + k holds bytes 30k .. 30k + 29. Records equal to the
// stored ones are not written again. A full page is handed over (keys of table only) and the
// rest written to the new page. The time-out is not used: flash operations complete at once.
RetCode write_bytes(std::span<const std::byte> data, unsigned short base, key_table_t table,
                    std::chrono::milliseconds timeout);
// Reads an object stored from key base; on a failure the destination may be partly written.
RetCode read_bytes(std::span<std::byte> destination, unsigned short base);

// read_bytes into the object; on any failure the object is reset to a default-constructed one
// and the code returned.
template <class T>
  requires std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>
RetCode read_obj(T& object, unsigned short base) {
  const RetCode code = read_bytes(std::as_writable_bytes(std::span<T, 1>(&object, 1)), base);
  if (code != RetCode::Ok) {
    object = T{};
  }
  return code;
}

// Erases both pages where they are not erased, then marks Page0 Valid.
RetCode formatPages();
// Erases Page0, then Page1, where not already erased; EraseFailed at the first failure.
RetCode eraseNonEmptyPages();
// Attempts both erases; true when either failed.
bool erase_all_pages();

// Hands the latest record of each key of table over from the full page to the other one, then
// erases the full page; the receiving page is Valid at the end.
RetCode swap_pages(PageIndex full, key_table_t table);

PageStatus getPageStatus(PageIndex page);
// Advances a page to ReceiveData or Valid (other states: Ok without action).
RetCode writePageStatus(PageIndex page, PageStatus status);

// Programs a status word holding value at the byte offset.
RetCode write_var(PageIndex page, unsigned int offset, unsigned short value);
// Programs one record (data of at most 30 bytes and key) at the byte offset.
RetCode write_var(PageIndex page, unsigned int offset, std::span<const std::byte> data, unsigned short key);
// Finds the latest record of key and copies its first destination.size() (at most 30) bytes.
// The search runs down from slot hint (the last slot when hint is 0); a record found right at
// the start moves hint one slot down, so callers reading keys in turn share one hint.
RetCode read_var(PageIndex page, unsigned short key, std::span<std::byte> destination, int& hint);

// Byte offset of the first free record slot; the page size when none is free.
unsigned get_first_free_address(PageIndex page);
unsigned get_first_free_var_index(PageIndex page);

// NoValidPage without a Valid page, VariableNotFound when a key of table has no record on it.
RetCode auditPages(key_table_t table);
bool hasValidPage();
// Page transfers since the program started, on this device.
std::uint64_t getNumPageSwaps();

}  // namespace eeprom
