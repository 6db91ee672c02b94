// The firmware's flash driver: erases whole sectors and programs 32-byte flash words into the
// simulated flash of the device running on the calling thread. Zones are byte spans inside a
// sector; an address is the host address of a sector byte. Results of type int are 0 for
// success. Misuse of the controller lock raises std::runtime_error (flash_controller.h).
#pragma once

#include <cstddef>
#include <span>

namespace flash {

// Programming unit: one flash word.
inline constexpr std::size_t flash_word_size = 32;

// Unlocks the controller for its lifetime. Every erase and word program opens its own, so a
// caller must not hold one around them (the nested unlock throws).
class unlock_context_t {
 public:
  unlock_context_t();
  ~unlock_context_t();
  unlock_context_t(const unlock_context_t&) = delete;
  unlock_context_t& operator=(const unlock_context_t&) = delete;
};

// Address of the sector's first byte; sizes the sector on its first access.
unsigned long addr_from_sector(unsigned sector);
// Index of the first sized sector holding the address; std::runtime_error "Invalid flash
// address" when none does (sectors never touched are not searched).
unsigned sector_from_addr(unsigned long address);

// zone start <= address <= zone's last byte.
bool is_in_zone(const std::byte* address, std::span<std::byte> zone);
// Every byte of inner lies in outer.
bool is_in_zone(std::span<std::byte> inner, std::span<std::byte> outer);
// Every byte reads 0xFF; true for an empty zone.
bool is_zone_empty(std::span<std::byte> zone);
bool is_sector_empty(unsigned sector);

// Sets sectors first .. first + count - 1 to 0xFF. An index of 6 or more throws "Invalid flash
// sector index" before anything is erased.
int erase_sectors(unsigned first, unsigned count);
// Erases the whole sectors that the zone touches (a single byte erases its sector); an empty
// zone erases nothing.
int erase_zone(std::span<std::byte> zone);
// 0 without erasing when the zone already reads 0xFF, else erase_zone.
int erase_zone_if_not_empty(std::span<std::byte> zone);

// Programs source into the start of destination, one flash word per 32 source bytes; the last
// word takes only the source's remaining bytes, so no byte outside [destination, destination +
// source size) changes. Returns 1, programming nothing, when the source is longer than the
// destination or the destination does not lie inside one sector; 0 otherwise (an empty source
// programs nothing).
int program_flash(std::span<std::byte> destination, std::span<const std::byte> source);
// Copies one flash word (32 bytes) from source to destination, inside its own unlock scope.
int program_flash_word(unsigned long destination, unsigned long source);

}  // namespace flash
