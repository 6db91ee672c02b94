// Console argument readers: scanf's reading of a word that is not zero-terminated, without its
// undefined overflow and without negative counts wrapping around to huge ones.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "app_utils/units.h"
#include "vela_mc/console_args.h"

namespace {

using vela::utils::parsef;

// Reads each word as three types: digits count up to the first other character, a word without a
// number gives 0, and values out of range stop at the type's nearest end. So 99999999999 is
// INT_MAX as int and 255 as a byte, but fits a 64-bit unsigned long.
TEST(ConsoleArgs, IntegersReadLikeScanfAndSaturate) {
  struct Case {
    std::string_view word;
    int as_int;
    unsigned long as_count;
    unsigned char as_byte;
  };
  const Case cases[] = {
      {"42", 42, 42, 42},
      {"  -7x", -7, 0, 0},
      {"+3", 3, 3, 3},
      {"abc", 0, 0, 0},
      {"", 0, 0, 0},
      {"-", 0, 0, 0},
      {"12.9", 12, 12, 12},
      {"99999999999", INT_MAX, 99999999999ul, 255},
      {"-99999999999", INT_MIN, 0, 0},
      {"999999999999999999999999", INT_MAX, ULONG_MAX, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parsef<int>(c.word), c.as_int);
    EXPECT_EQ(parsef<unsigned long>(c.word), c.as_count);
    EXPECT_EQ(parsef<unsigned char>(c.word), c.as_byte);
  }
}

// The view's length ends the number, not the buffer: "1" is read although a 2 follows it. Long
// words are not cut off either, as the 5 after 300 zeros shows.
TEST(ConsoleArgs, TheWordEndsWhereItsViewEnds) {
  const std::string text = "12 34";
  EXPECT_EQ(parsef<int>(std::string_view(text).substr(0, 1)), 1);
  EXPECT_FLOAT_EQ(parsef<float>(std::string_view(text).substr(3, 1)), 3.0f);
  EXPECT_EQ(parsef<int>(std::string(300, '0') + "5"), 5);
}

TEST(ConsoleArgs, FloatsAndUnitValues) {
  EXPECT_FLOAT_EQ(parsef<float>("1.9"), 1.9f);
  EXPECT_FLOAT_EQ(parsef<float>("-2e3"), -2000.0f);
  EXPECT_EQ(parsef<float>("abc"), 0.0f);
  EXPECT_TRUE(std::isnan(parsef<float>("nan")));
  // Floats do not saturate like integers; a value too large becomes infinity.
  EXPECT_TRUE(std::isinf(parsef<float>("1e99")));
  EXPECT_FLOAT_EQ(parsef<units::current::ampere_t>("2.5").value(), 2.5f);
}

// The return value tells whether a number was found, which parsef() cannot show since it gives 0
// for "x".
TEST(ConsoleArgs, ScanfKeepsTheValueWithoutANumber) {
  unsigned long value = 2000;
  EXPECT_FALSE(vela::utils::sscanf("x", value));
  EXPECT_EQ(value, 2000u);
  EXPECT_TRUE(vela::utils::sscanf("25", value));
  EXPECT_EQ(value, 25u);
  EXPECT_TRUE(vela::utils::sscanf("-1", value));
  EXPECT_EQ(value, 0u) << "no wrap to a huge count";
}

}  // namespace
