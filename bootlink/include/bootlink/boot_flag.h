// The boot-flag word: how the application asks the bootloader, across a processor reset, to
// start in a given mode. One word for the whole process, shared by every simulated device.
//
// Layout: bits 31..20 the mode tag 0x500 + key, bits 19..8 the tag's 12-bit complement (so
// that a word of random bits after power-up reads as no request), bits 7..0 an argument byte
// for the bootloader. Key update_app with argument 0 gives 0x502AFD00.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace bootlink {

// The boot modes; one byte on the wire (the JumpToBootloader request).
enum class BootKey : std::uint8_t {
  system_bootloader = 1,  // recovery: the microcontroller's own bootloader
  update_app = 2,         // update: install the staged package
  run_app = 3,            // run the application
};

// Writes the key's name ("update_app"), or the number for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, BootKey key);

// The word that asks for key with argument arg.
constexpr std::uint32_t boot_flag_word(BootKey key, std::uint8_t arg) {
  const std::uint32_t tag = 0x500U + static_cast<std::uint32_t>(key);
  return tag << 20 | (~tag & 0xFFFU) << 8 | arg;
}

// The mode tag of word (bits 31..20) when bits 19..8 hold its complement, else 0.
constexpr std::uint32_t flag_pos_of(std::uint32_t word) {
  const std::uint32_t tag = word >> 20;
  return ((word >> 8) & 0xFFFU) == (~tag & 0xFFFU) ? tag : 0;
}

// Stores boot_flag_word(key, arg) until it reads back (on a device the store may need
// repeating; the loop is not bounded).
void set_boot_flag(BootKey key, std::uint8_t arg);

// Replaces the argument byte of the word as currently read, keeping bits 31..8, the same way.
void set_boot_arg(std::uint8_t arg);

// The word as it reads now (0 until the first write of the process).
std::uint32_t read_boot_flag();

// flag_pos_of the current word: 0x502 after set_boot_flag(BootKey::update_app, ...).
std::uint32_t get_flag_pos();

// The argument byte of the current word.
std::uint8_t get_flag_arg();

}  // namespace bootlink
