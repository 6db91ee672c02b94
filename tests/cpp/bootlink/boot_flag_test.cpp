// The boot-flag word: its layout, the process-wide word and the key names.
#include "bootlink/boot_flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace bootlink {
namespace {

// A boot-flag word holds 0x500 plus the key in its top 12 bits, then the nibble 0xA, the
// complement of the key's byte and the argument byte. Setting functions change one process-wide
// word, which the getters decode.
TEST(BootFlag, WordCarriesTagComplementAndArgument) {
  const struct {
    BootKey key;
    std::uint8_t arg;
    std::uint32_t word;
  } cases[] = {
      {BootKey::system_bootloader, 0, 0x501AFE00},
      {BootKey::update_app, 0, 0x502AFD00},
      {BootKey::run_app, 0, 0x503AFC00},
      {BootKey::update_app, 0xFF, 0x502AFDFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(boot_flag_word(c.key, c.arg), c.word);
    EXPECT_EQ(flag_pos_of(c.word), 0x500U + static_cast<std::uint32_t>(c.key));
  }
}

TEST(BootFlag, WordWithoutMatchingComplementAsksForNothing) {
  // In 0x502AFC00 the complement belongs to key 3, not 2; 0x502BFD00 has the wrong nibble after
  // the key.
  for (const std::uint32_t word : {0x00000000U, 0xFFFFFFFFU, 0x502AFC00U, 0x502BFD00U, 0x00000007U}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(flag_pos_of(word), 0U);
  }
}

TEST(BootFlag, SetFlagThenArgumentKeepsTheMode) {
  // The word outlives a test, so it is set before anything is read.
  set_boot_flag(BootKey::update_app, 0);
  EXPECT_EQ(read_boot_flag(), 0x502AFD00U);
  EXPECT_EQ(get_flag_pos(), 0x502U);
  EXPECT_EQ(get_flag_arg(), 0);

  // Only the lowest byte may change.
  set_boot_arg(7);
  EXPECT_EQ(read_boot_flag(), 0x502AFD07U);
  EXPECT_EQ(get_flag_pos(), 0x502U);
  EXPECT_EQ(get_flag_arg(), 7);

  // A new key replaces the old argument as well.
  set_boot_flag(BootKey::system_bootloader, 3);
  EXPECT_EQ(read_boot_flag(), 0x501AFE03U);
  set_boot_arg(0);
  EXPECT_EQ(read_boot_flag(), 0x501AFE00U);
}

TEST(BootFlag, KeysPrintByName) {
  const struct {
    BootKey key;
    const char* text;
  } cases[] = {
      {BootKey::system_bootloader, "system_bootloader"},
      {BootKey::update_app, "update_app"},
      {BootKey::run_app, "run_app"},
      {static_cast<BootKey>(9), "9"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.key;
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
}  // namespace bootlink
