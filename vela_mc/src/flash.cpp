// The flash driver over the simulated sectors: erases and word programs under the unlock
// discipline of the flash controller.
#include "vela_mc/flash.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "vela_mc/flash_controller.h"

namespace flash {
namespace {

unsigned long address_of(const std::byte* byte) { return reinterpret_cast<unsigned long>(byte); }

// The sized sector whose bytes contain the address, searched in index order.
std::optional<unsigned> find_sector(unsigned long address) {
  const vela::mock::flash_sectors_t& sectors = vela::mock::get_flash_sectors();
  for (unsigned index = 0; index < sectors.size(); ++index) {
    const std::vector<std::byte>& sector = sectors[index];
    if (!sector.empty() && address >= address_of(sector.data()) &&
        address - address_of(sector.data()) < sector.size()) {
      return index;
    }
  }
  return std::nullopt;
}

// Whether the whole non-empty zone lies in one sector.
bool lies_in_one_sector(std::span<std::byte> zone) {
  const std::optional<unsigned> sector = find_sector(address_of(zone.data()));
  if (!sector) {
    return false;
  }
  const std::vector<std::byte>& bytes = vela::mock::get_flash_sectors()[*sector];
  return zone.size() <= bytes.size() - (address_of(zone.data()) - address_of(bytes.data()));
}

void notify_flash_operation() {
  if (vela::mock::before_flash_operation) {
    vela::mock::before_flash_operation();
  }
}

// Programs count (at most one word of) bytes, as the controller writes a word.
int program_bytes(unsigned long destination, unsigned long source, std::size_t count) {
  notify_flash_operation();
  const unlock_context_t unlocked;
  if (hal_flash_locked) {
    throw std::runtime_error("Flash written while locked");
  }
  std::memcpy(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), count);
  return 0;
}

}  // namespace

unlock_context_t::unlock_context_t() { HAL_FLASH_Unlock(); }

// A destructor must not throw: when something inside the scope locked the controller already,
// it stays locked.
unlock_context_t::~unlock_context_t() {
  if (!hal_flash_locked) {
    HAL_FLASH_Lock();
  }
}

unsigned long addr_from_sector(unsigned sector) {
  return address_of(vela::mock::get_flash_sector(sector).data());
}

unsigned sector_from_addr(unsigned long address) {
  const std::optional<unsigned> sector = find_sector(address);
  if (!sector) {
    throw std::runtime_error("Invalid flash address");
  }
  return *sector;
}

bool is_in_zone(const std::byte* address, std::span<std::byte> zone) {
  const unsigned long start = address_of(zone.data());
  return address_of(address) >= start && address_of(address) - start < zone.size();
}

bool is_in_zone(std::span<std::byte> inner, std::span<std::byte> outer) {
  const unsigned long inner_start = address_of(inner.data());
  const unsigned long outer_start = address_of(outer.data());
  return outer_start <= inner_start && inner_start + inner.size() <= outer_start + outer.size();
}

bool is_zone_empty(std::span<std::byte> zone) {
  return std::all_of(zone.begin(), zone.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

bool is_sector_empty(unsigned sector) { return is_zone_empty(vela::mock::get_flash_sector(sector)); }

int erase_sectors(unsigned first, unsigned count) {
  const std::size_t sector_count = vela::mock::get_flash_sectors().size();
  // Checked before the first erase, so a bad range erases nothing.
  if (first > sector_count || count > sector_count - first) {
    throw std::runtime_error("Invalid flash sector index");
  }
  const unlock_context_t unlocked;
  if (hal_flash_locked) {
    throw std::runtime_error("Flash erased while locked");
  }
  for (unsigned sector = first; sector < first + count; ++sector) {
    notify_flash_operation();
    std::vector<std::byte>& bytes = vela::mock::get_flash_sector(sector);
    std::fill(bytes.begin(), bytes.end(), std::byte{0xFF});
  }
  return 0;
}

int erase_zone(std::span<std::byte> zone) {
  if (zone.empty()) {
    return 0;
  }
  const unsigned first = sector_from_addr(address_of(zone.data()));
  const unsigned last = sector_from_addr(address_of(zone.data()) + zone.size() - 1);
  return erase_sectors(std::min(first, last), std::max(first, last) - std::min(first, last) + 1);
}

int erase_zone_if_not_empty(std::span<std::byte> zone) {
  return is_zone_empty(zone) ? 0 : erase_zone(zone);
}

int program_flash(std::span<std::byte> destination, std::span<const std::byte> source) {
  if (source.size() > destination.size()) {
    return 1;
  }
  if (source.empty()) {
    return 0;
  }
  if (!lies_in_one_sector(destination)) {
    return 1;
  }
  int result = 0;
  for (std::size_t offset = 0; offset < source.size(); offset += flash_word_size) {
    const unsigned long to = address_of(destination.data() + offset);
    const unsigned long from = address_of(source.data() + offset);
    const std::size_t remaining = source.size() - offset;
    // The last word takes only what is left of the source: reading on would pass its end and
    // writing on would change bytes outside the destination.
    result |= remaining >= flash_word_size ? program_flash_word(to, from) : program_bytes(to, from, remaining);
  }
  return result;
}

int program_flash_word(unsigned long destination, unsigned long source) {
  return program_bytes(destination, source, flash_word_size);
}

}  // namespace flash
