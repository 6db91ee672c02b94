// The simulated flash of one device: the device simulation derives from this class, which
// provides the six flash sectors and publishes them to the simulation thread, where the
// firmware's flash driver reaches them. The sectors belong to the simulation, not to its
// thread, so they survive a simulated MCU reset.
#pragma once

#include "vela_mc/flash_controller.h"

namespace vela {

class FlashSimInterface {
 public:
  // Six empty sectors: the driver sizes each and erases it (0xFF) at its first access.
  FlashSimInterface();

  // Empties every sector, as a device fresh from the factory (the storage may be kept).
  void clear_flash();
  // True while no sector has been touched since construction or clear_flash.
  bool in_uninitialized_flash_state() const;
  // Publishes the sectors to the calling simulation thread (vela::mock::flash_sectors_ptr).
  void sim_thread_local_init_hook();

  mock::flash_sectors_t sectors;
};

}  // namespace vela
