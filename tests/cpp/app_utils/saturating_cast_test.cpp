// Float-to-integer conversion that saturates: values in range truncate as static_cast does,
// values beyond the range give its nearer end and NaN gives 0, for narrow and wide targets.
#include "app_utils/saturating_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using app_utils::saturating_cast;

// NaN compares false with any bound, so range comparisons alone cannot sort it out; it needs its
// own result.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
// A float cannot hold 2^63 - 1: converted to float it rounds up to 2^63, which is already out of
// range. A bound check in float has to allow for that.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

struct Int64Case {
  float value;
  std::int64_t expected;
};

TEST(SaturatingCast, ToInt64TruncatesInRangeAndSaturatesBeyond) {
  // Floats just below 2^63 are 2^39 apart, which gives 9223371487098961920 as the last one in
  // range. On the negative side -2^63 is itself a float and is in range, so it converts exactly to
  // the minimum.
  for (const Int64Case& c : {Int64Case{0.0f, 0}, Int64Case{-0.0f, 0}, Int64Case{1.9f, 1}, Int64Case{-1.9f, -1},
                             Int64Case{std::numeric_limits<float>::denorm_min(), 0},
                             // The largest float below 2^63 converts exactly; 2^63 itself is beyond.
                             Int64Case{9.2233715e18f, 9223371487098961920},
                             Int64Case{9.2233720e18f, kInt64Max}, Int64Case{1e19f, kInt64Max},
                             Int64Case{kMax, kInt64Max}, Int64Case{kInf, kInt64Max},
                             Int64Case{-9.2233720e18f, kInt64Min}, Int64Case{-1e19f, kInt64Min},
                             Int64Case{-kMax, kInt64Min}, Int64Case{-kInf, kInt64Min}, Int64Case{kNaN, 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturating_cast<std::int64_t>(c.value), c.expected);
  }
}

TEST(SaturatingCast, ToUnsignedGivesZeroBelowItsRange) {
  EXPECT_EQ(saturating_cast<std::uint32_t>(-0.5f), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-kMax), 0u);
  // This is 2^32 - 256, the largest float below 2^32; the next float is 2^32 itself, which
  // saturates.
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967040.0f), 4294967040u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0f), kUint32Max);
  // Truncation comes into play before the upper end does: 255.9 still fits as 255, and 256 is the
  // first value beyond.
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9f), 255u);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0f), 255u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(kInf), std::numeric_limits<std::uint64_t>::max());
}

TEST(SaturatingCast, FromDouble) {
  // A double keeps the fraction at this size, so the value lies above the maximum yet truncates to
  // it.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.9), 2147483647);
  // Truncation toward zero gives the minimum here, the same result as saturation.
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.9), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), kInt64Max);
  EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
