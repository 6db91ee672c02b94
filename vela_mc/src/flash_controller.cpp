// The simulated flash controller: lock state and sector access of this thread's device.
#include "vela_mc/flash_controller.h"

#include <stdexcept>

namespace vela::mock {

thread_local std::function<void()> before_flash_operation;

flash_sectors_t& get_flash_sectors() {
  if (flash_sectors_ptr == nullptr) {
    throw std::runtime_error("flash_sectors not set");
  }
  return *flash_sectors_ptr;
}

// Returns a reference into the device's own storage, so bytes written through it stay in the
// sector for later calls.
std::vector<std::byte>& get_flash_sector(std::size_t index) {
  flash_sectors_t& sectors = get_flash_sectors();
  // The index must fit both the container and the size table, since the fill below reads the table
  // at the same index.
  if (index >= sectors.size() || index >= flash_sector_sizes_H72x.size()) {
    throw std::runtime_error("Invalid flash sector index");
  }
  std::vector<std::byte>& sector = sectors[index];
  // An empty vector stands for a sector not touched yet. It gets its full size on first access,
  // filled with 0xFF, the erased state of flash.
  if (sector.empty()) {
    sector.assign(flash_sector_sizes_H72x[index], std::byte{0xFF});
  }
  return sector;
}

}  // namespace vela::mock

thread_local bool hal_flash_locked = true;

void HAL_FLASH_Unlock() {
  // Unlock and lock must alternate, so a nested unlock throws.
  if (!hal_flash_locked) {
    throw std::runtime_error("HAL_FLASH_Unlock called twice");
  }
  hal_flash_locked = false;
}

void HAL_FLASH_Lock() {
  if (hal_flash_locked) {
    throw std::runtime_error("HAL_FLASH_Lock called twice");
  }
  hal_flash_locked = true;
}
