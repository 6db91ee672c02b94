// The device simulation's flash sectors and their publication to its simulation thread.
#include "mock/vela_mc/flash_sim_interface.h"

#include <algorithm>

namespace vela {

// The sectors of the device whose firmware runs on this thread, as the flash driver reaches them.
thread_local mock::flash_sectors_t* mock::flash_sectors_ptr = nullptr;

FlashSimInterface::FlashSimInterface() : sectors(mock::flash_sector_sizes_H72x.size()) {}

void FlashSimInterface::clear_flash() {
  for (std::vector<std::byte>& sector : sectors) {
    sector.clear();
  }
}

bool FlashSimInterface::in_uninitialized_flash_state() const {
  return std::all_of(sectors.begin(), sectors.end(),
                     [](const std::vector<std::byte>& sector) { return sector.empty(); });
}

void FlashSimInterface::sim_thread_local_init_hook() { mock::flash_sectors_ptr = &sectors; }

}  // namespace vela
