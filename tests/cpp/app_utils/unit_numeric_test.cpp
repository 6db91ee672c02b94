// Absolute value, rounding and remainder of unit values, down to the sign bits of zeros and
// NaNs, which the Python classes hand out unchanged.
#include "app_utils/unit_numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "app_utils/units.h"

namespace {

using units::time::second_t;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Equal floats, bit for bit: tells -0.0 from 0.0 and one NaN sign from the other.
void expectSameBits(float expected, float actual) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(expected), std::bit_cast<std::uint32_t>(actual))
      << "expected " << expected << ", got " << actual;
}

struct unary_case {
  float operand;
  float expected;
};

TEST(UnitAbs, KeepsNonNegativeValuesAndFlipsTheSignOfTheRest) {
  const std::vector<unary_case> cases = {
      {3.0f, 3.0f},   {-3.0f, 3.0f}, {0.0f, 0.0f},         {-0.0f, -0.0f},
      {inf, inf},     {-inf, inf},   {-nan, nan},          {nan, -nan},
      {-1e-45f, 1e-45f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    expectSameBits(c.expected, app_utils::unitAbs(second_t(c.operand)).value());
  }
}

TEST(UnitRound, RoundsHalvesAwayFromZero) {
  const std::vector<unary_case> cases = {
      {2.5f, 3.0f},   {-2.5f, -3.0f}, {0.5f, 1.0f},     {1.5f, 2.0f},   {1.4f, 1.0f},
      {-0.4f, -0.0f}, {0.4f, 0.0f},   {inf, inf},       {-inf, -inf},   {nan, nan},
      {8388609.0f, 8388609.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    expectSameBits(c.expected, app_utils::unitRound(second_t(c.operand)).value());
  }
}

struct remainder_case {
  float dividend;
  float divisor;
  float expected;
};

TEST(UnitRemainder, GivesTheFlooredRemainderForAPositiveDivisor) {
  const std::vector<remainder_case> cases = {
      {7.0f, 3.0f, 1.0f},      {-7.0f, 3.0f, 2.0f}, {5.5f, 2.0f, 1.5f},
      {-6.0f, 3.0f, -0.0f},    {6.0f, 3.0f, 0.0f},  {-1.0f, 3.0f, 2.0f},
      // The one correction rounds up to the divisor itself.
      {-1e-10f, 1.0f, 1.0f},
      {-3.0f, inf, inf},       {3.0f, inf, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dividend << " % " << c.divisor);
    expectSameBits(c.expected,
                   app_utils::unitRemainder(second_t(c.dividend), second_t(c.divisor)).value());
  }
}

// A negative divisor used to send the correction into a loop that never reached zero; the
// truncated remainder is the result, which for two negative operands is also what Python's
// float remainder gives.
TEST(UnitRemainder, GivesTheTruncatedRemainderForANegativeDivisor) {
  const std::vector<remainder_case> cases = {
      {7.0f, -3.0f, 1.0f},      {-7.0f, -3.0f, -1.0f}, {-1e-10f, -1.0f, -1e-10f},
      {-6.0f, -3.0f, -0.0f},    {-3.0f, -inf, -3.0f},  {-7.5f, -2.0f, -1.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dividend << " % " << c.divisor);
    expectSameBits(c.expected,
                   app_utils::unitRemainder(second_t(c.dividend), second_t(c.divisor)).value());
  }
}

TEST(UnitRemainder, IsNaNForAZeroDivisorAnInfiniteDividendOrANaN) {
  const std::vector<remainder_case> cases = {
      {7.0f, 0.0f, nan}, {7.0f, -0.0f, nan}, {inf, 3.0f, nan},
      {-inf, -3.0f, nan}, {nan, 3.0f, nan},  {3.0f, nan, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dividend << " % " << c.divisor);
    EXPECT_TRUE(std::isnan(
        app_utils::unitRemainder(second_t(c.dividend), second_t(c.divisor)).value()));
  }
}

}  // namespace
