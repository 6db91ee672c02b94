// app_utils::EnumBitset: one flag per enumerator, bit i for the value i.
#include "app_utils/enum_bitset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app_utils/link_enums.h"

namespace {

using Verbosity = vela::AsyncPacketHandlerVerbosityLevel_wrapper_t;
using VerbosityBits = app_utils::EnumBitset<Verbosity::EnumType>;

// The enumerators have the values 0 to 3, so all flags together are 1 + 2 + 4 + 8 = 15.
static_assert(VerbosityBits::all().word() == 15);
// EXTRA is 1 and POLLING_THREAD is 3, which gives 2 + 8.
static_assert(VerbosityBits{Verbosity::EXTRA, Verbosity::POLLING_THREAD}.word() == 0b1010);
// Eight bytes have room for the values 0 to 63, so 64 is the first positive value without a flag.
static_assert(sizeof(VerbosityBits) == 8);

TEST(EnumBitset, FlagOfAValueIsOneShiftedByIt) {
  VerbosityBits bits;
  EXPECT_TRUE(bits.none());
  EXPECT_FALSE(bits.any());
  bits.set(Verbosity::BACKGROUND_THREAD);
  EXPECT_EQ(bits.word(), 4u);
  EXPECT_TRUE(bits.test(Verbosity::BACKGROUND_THREAD));
  EXPECT_FALSE(bits.test(Verbosity::BASIC));
  EXPECT_TRUE(bits.any());
  bits.set(Verbosity::BACKGROUND_THREAD, false);
  EXPECT_TRUE(bits.none());
}

TEST(EnumBitset, AllOrNone) {
  VerbosityBits bits = VerbosityBits::all();
  for (const auto& entry : Enumatic<Verbosity::EnumType>::enum_value_details) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(bits.test(static_cast<Verbosity::EnumType>(entry.value)));
  }
  const VerbosityBits copy = bits;
  bits.reset();
  EXPECT_TRUE(bits.none());
  EXPECT_EQ(copy, VerbosityBits::all());
}

// Reading and writing treat a value without a flag differently: test answers false, set throws.
// C++ leaves a shift of a 64-bit word by 64 or by -1 undefined, so the range must be checked
// before any shift.
TEST(EnumBitset, ValuesWithoutAFlag) {
  VerbosityBits bits = VerbosityBits::all();
  const auto outside = static_cast<Verbosity::EnumType>(64);
  const auto negative = static_cast<Verbosity::EnumType>(-1);
  EXPECT_FALSE(bits.test(outside));
  EXPECT_FALSE(bits.test(negative));
  try {
    bits.set(outside);
    FAIL() << "no error";
  } catch (const app_utils::Exception& error) {
    EXPECT_THAT(error.what(),
                testing::HasSubstr("no flag for the value 64 of AsyncPacketHandlerVerbosityLevel"));
  }
  // The refused set must leave the flags as they were.
  EXPECT_EQ(bits, VerbosityBits::all());
}

}  // namespace
