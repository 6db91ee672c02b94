// The firmware's resets into a boot mode: the boot-flag word each leaves for the bootloader, the
// reset that follows, and the word surviving the restart of a simulated device.
#include "vela_mc/bootlink/boot_reset.h"

#include <gtest/gtest.h>

#include "../mock/simulated_thread_runner.h"
#include "bootlink/boot_flag.h"
#include "mock/mcu_reset.h"

namespace {

TEST(BootReset, EachModeWritesItsWordThenResets) {
  const struct {
    const char* mode;
    void (*reset)(std::uint8_t);
    std::uint8_t arg;
    std::uint32_t word;
  } cases[] = {
      {"recovery", bootlink::reset_in_recovery_mode, 0, 0x501AFE00},
      {"update", bootlink::reset_in_update_mode, 0, 0x502AFD00},
      {"run", bootlink::reset_in_run_mode, 0x5A, 0x503AFC5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    bootlink::set_boot_flag(bootlink::BootKey::run_app, 0xEE);
    EXPECT_THROW(c.reset(c.arg), vela::reboot_exception_t);
    EXPECT_EQ(bootlink::read_boot_flag(), c.word);
  }
}

// The word is the process's, not the device thread's: a reset on a firmware thread is seen by
// every thread, and the restarted firmware's start-up (which passes 0 to set_boot_arg) keeps
// the mode the bootloader acts on.
TEST(BootReset, WordOutlivesTheFirmwareThreadAndStartUpClearsOnlyTheArgument) {
  bootlink::set_boot_flag(bootlink::BootKey::run_app, 0);
  mock_test::SimulatedThreadRunner runner;
  runner.run([] { bootlink::reset_in_update_mode(7); });
  ASSERT_TRUE(runner.error);
  EXPECT_THROW(std::rethrow_exception(runner.error), vela::reboot_exception_t);
  EXPECT_EQ(bootlink::read_boot_flag(), 0x502AFD07U);

  mock_test::SimulatedThreadRunner restarted;
  restarted.run([] { bootlink::set_boot_arg(0); });
  EXPECT_FALSE(restarted.error);
  EXPECT_EQ(bootlink::read_boot_flag(), 0x502AFD00U);
  EXPECT_EQ(bootlink::get_flag_pos(), 0x502U);
}

}  // namespace
