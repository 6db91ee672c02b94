// The process-wide boot-flag word and its writers.
#include "bootlink/boot_flag.h"

#include <atomic>
#include <ostream>

namespace bootlink {
namespace {

// In its own section so that a device's linker script can keep it out of the memory that
// start-up clears. Several simulation threads write it: single 32-bit atomic loads and stores
// stand for the device's plain word accesses without making them a data race.
[[gnu::section(".bootloader_flag")]] std::atomic<std::uint32_t> boot_flag{0};

void store_until_read_back(std::uint32_t word) {
  do {
    boot_flag.store(word, std::memory_order_relaxed);
  } while (boot_flag.load(std::memory_order_relaxed) != word);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, BootKey key) {
  switch (key) {
    case BootKey::system_bootloader:
      return out << "system_bootloader";
    case BootKey::update_app:
      return out << "update_app";
    case BootKey::run_app:
      return out << "run_app";
  }
  return out << static_cast<int>(key);
}

void set_boot_flag(BootKey key, std::uint8_t arg) { store_until_read_back(boot_flag_word(key, arg)); }

void set_boot_arg(std::uint8_t arg) {
  store_until_read_back((read_boot_flag() & ~0xFFU) | arg);
}

std::uint32_t read_boot_flag() { return boot_flag.load(std::memory_order_relaxed); }

// One read, so that tag and check bits come from the same write.
std::uint32_t get_flag_pos() { return flag_pos_of(read_boot_flag()); }

std::uint8_t get_flag_arg() { return static_cast<std::uint8_t>(read_boot_flag() & 0xFFU); }

}  // namespace bootlink
