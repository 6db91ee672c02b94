// byte_degree_t: one byte per angle at 250 steps per turn, and its safe handling of angles that
// do not fit an integer.
#include "app_utils/byte_degree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

static_assert(sizeof(byte_degree_t) == 4 && std::is_trivially_copyable_v<byte_degree_t> &&
              std::is_standard_layout_v<byte_degree_t>);

TEST(ByteDegree, WorkedValues) {
  struct Case {
    float degrees;
    std::uint8_t byte;
    float read_back;
  };
  const Case cases[] = {
      {180.0f, 125, 180.0f}, {90.0f, 62, 89.28f},     {359.9f, 249, 358.56f}, {360.0f, 250, 360.0f},
      {0.0f, 0, 0.0f},       {-10.0f, 250, 360.0f},   {400.0f, 21, 30.24f},   {1.43f, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    EXPECT_EQ(app_utils::byte_degree_to_byte(c.degrees), c.byte);
    EXPECT_FLOAT_EQ(app_utils::byte_degree_from_byte(c.byte), c.read_back);
  }
  EXPECT_FLOAT_EQ(app_utils::byte_degree_from_byte(255), 367.2f);
}

// An angle read from a device's byte is sent back as that byte: single precision leaves some
// read angles a rounding error short of their step (byte 91 reads as 131.04 deg, 90.99999
// steps), which truncation alone would move down one step.
TEST(ByteDegree, EveryByteReadBackWritesTheSameByte) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const auto b = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(app_utils::byte_degree_to_byte(app_utils::byte_degree_from_byte(b)), b);
  }
}

TEST(ByteDegree, NonFiniteAnglesWriteZero) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  for (const float degrees : {std::numeric_limits<float>::quiet_NaN(), inf, -inf,
                              std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(degrees);
    EXPECT_EQ(app_utils::byte_degree_to_byte(degrees), 0);
  }
}

// Angles far outside a turn keep the low eight bits of the truncated step count, as for small
// ones, without converting an out-of-range float to an integer.
TEST(ByteDegree, LargeAnglesKeepTheLowBitsOfTheStepCount) {
  for (const float degrees : {1e7f, -1e7f, 123456.7f, -98765.4f, 3e9f, -2.9e12f, 1e30f}) {
    SCOPED_TRACE(degrees);
    const float steps = degrees * 250.0f / 360.0f;
    const double truncated = std::trunc(static_cast<double>(steps));
    const auto expected = static_cast<std::uint8_t>(static_cast<std::int64_t>(std::fmod(truncated, 256.0)) & 0xFF);
    EXPECT_EQ(app_utils::byte_degree_to_byte(degrees), expected);
  }
  EXPECT_EQ(app_utils::byte_degree_to_byte(1e7f), 188);  // 6944444.5 steps
}

TEST(ByteDegree, IsADegreesValue) {
  const byte_degree_t angle(90.0f);
  const units::angle::degree_t as_degrees = angle;
  EXPECT_EQ(as_degrees.value(), 90.0f);
  EXPECT_TRUE(angle == units::angle::degree_t(90.00001f));  // unit-value equality
  EXPECT_EQ(units::to_string(angle), "90 deg");
}

}  // namespace
