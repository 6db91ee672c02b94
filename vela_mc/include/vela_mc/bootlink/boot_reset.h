// The firmware's resets into a boot mode: the request goes into the boot-flag word, which the
// bootloader reads after the processor reset.
#pragma once

#include <cstdint>

namespace bootlink {

// Each writes the boot-flag word for its key with argument arg, then resets the processor; on
// the simulated device the reset unwinds the calling firmware thread with
// vela::reboot_exception_t.
[[noreturn]] void reset_in_recovery_mode(std::uint8_t arg);  // the system bootloader
[[noreturn]] void reset_in_update_mode(std::uint8_t arg);    // install the staged package
[[noreturn]] void reset_in_run_mode(std::uint8_t arg);       // start the application

}  // namespace bootlink
