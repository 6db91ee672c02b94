// Fixed 32-character names: zero-filled assignment, the 32-character limit and copying out.
#include "vela_mc/fixed_size_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app_utils/exception.h"

namespace {

using testing::EndsWith;
using testing::ThrowsMessage;

// The first assignment leaves 'x' in positions 2 to 19, so comparing the whole array with "ab" and
// 30 zeros shows that assign() clears old text to the end.
TEST(FixedSizeString, AssignZeroFillsAfterTheText) {
  fixed_size_string<32> name;
  name.assign(std::string(20, 'x'));
  name.assign("ab");
  std::array<char, 32> expected{};
  expected[0] = 'a';
  expected[1] = 'b';
  EXPECT_EQ(name.chars, expected);
  EXPECT_EQ(name.view(), "ab");
}

// At 32 characters no zero ends the text, so view() has to stop at the capacity and chars cannot
// be read as a C string.
TEST(FixedSizeString, ThirtyTwoCharactersFillTheBufferWithoutZero) {
  fixed_size_string<32> name;
  const std::string text(32, 'n');
  name.assign(text);
  EXPECT_EQ(std::string(name.chars.begin(), name.chars.end()), text);
  EXPECT_EQ(name.view(), text);
}

// The length is checked before the buffer changes, so a refused name leaves the previous one
// whole.
TEST(FixedSizeString, ThirtyThreeCharactersAreRefused) {
  fixed_size_string<32> name;
  name.assign("kept");
  EXPECT_THAT([&] { name.assign(std::string(33, 'n')); },
              ThrowsMessage<app_utils::Exception>(EndsWith("assign():\n string size must be smaller than 32")));
  EXPECT_EQ(name.view(), "kept");
}

TEST(FixedSizeString, CopiesOutIntoAtLeastThirtyTwoCharacters) {
  fixed_size_string<32> name;
  name.assign("motor 7");
  std::array<char, 40> destination;
  // The '#' marks show what copy_to() writes: 7 characters, zeros through index 31 and nothing
  // from 32 on.
  destination.fill('#');
  EXPECT_EQ(name.copy_to(destination), 7u);
  EXPECT_EQ(std::string(destination.data()), "motor 7");
  EXPECT_EQ(destination[31], '\0');
  EXPECT_EQ(destination[32], '#');

  std::array<char, 31> small{};
  EXPECT_THAT([&] { name.copy_to(small); },
              ThrowsMessage<app_utils::Exception>(EndsWith("destination size must be greater than 32 not 31")));
}

}  // namespace
