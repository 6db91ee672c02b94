// Resets into a boot mode: the flag word first, so that it is in place when the bootloader
// starts.
#include "vela_mc/bootlink/boot_reset.h"

#include "bootlink/boot_flag.h"
#include "mock/mcu_reset.h"

namespace bootlink {

void reset_in_recovery_mode(std::uint8_t arg) {
  set_boot_flag(BootKey::system_bootloader, arg);
  NVIC_SystemReset();
}

void reset_in_update_mode(std::uint8_t arg) {
  set_boot_flag(BootKey::update_app, arg);
  NVIC_SystemReset();
}

void reset_in_run_mode(std::uint8_t arg) {
  set_boot_flag(BootKey::run_app, arg);
  NVIC_SystemReset();
}

}  // namespace bootlink
