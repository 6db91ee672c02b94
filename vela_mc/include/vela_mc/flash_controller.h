// The flash controller of the simulated microcontroller: its lock and the device's flash
// sectors, which the device simulation owns and publishes to its simulation thread.
// Errors here are std::runtime_error with short texts, as a hardware layer reports misuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vela::mock {

// Sizes of the six sectors in bytes: 0 bootloader, 1 application image, 2 staged update,
// 3 unused, 4 and 5 the two EEPROM emulation pages.
inline constexpr std::array<std::uint64_t, 6> flash_sector_sizes_H72x{131072, 393216, 262144,
                                                                      131072, 131072, 131072};

// One byte vector per sector. An empty vector is a sector not touched since the flash was
// cleared; its first access sizes it and fills it with 0xFF (erased). Sectors are separate
// allocations, so addresses do not run on from one sector to the next.
using flash_sectors_t = std::vector<std::vector<std::byte>>;

// The sectors of the device running on this thread; null until the device simulation
// publishes them.
extern thread_local flash_sectors_t* flash_sectors_ptr;

// Called on the device's thread just before each flash word is programmed and each sector is
// erased. A device simulation or a test throws from it to cut the firmware off at that point,
// as a reset would: the operation then never happens.
extern thread_local std::function<void()> before_flash_operation;

// The published sectors; throws "flash_sectors not set" without them.
flash_sectors_t& get_flash_sectors();

// The sector of that index, sized and erased on its first access; throws "Invalid flash
// sector index" for an index of 6 or more.
std::vector<std::byte>& get_flash_sector(std::size_t index);

}  // namespace vela::mock

// The controller's lock of this thread's device: true while locked, and at start.
extern thread_local bool hal_flash_locked;

// Unlocking an unlocked controller throws "HAL_FLASH_Unlock called twice", locking a locked
// one "HAL_FLASH_Lock called twice".
void HAL_FLASH_Unlock();
void HAL_FLASH_Lock();
