// Angle math: wrapping into the canonical ranges (also for infinite and huge inputs), wrapped
// differences, the fast arc tangent and sine/cosine against the C library, and the circular
// mean.
#include "vela_mc/angle_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

using utils::degrees;
using utils::radians;

// The functions are checked against hand-picked values and, over sweeps of inputs, against the C
// library. Two wrapping conventions must be kept apart: a normalized angle lies in a half-open
// range, -pi to below pi or 0 to below 360 degrees, while a difference may equal either end, +-pi
// or +-180. Huge inputs still have to be reduced, and infinite or NaN inputs come back as NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kPi = utils::kPi;

// +pi itself becomes -pi, as the upper end is excluded. 7 loses one turn, 13 loses two and -20
// gains three; the tolerance covers the float rounding in those turns.
TEST(NormalizedAngle, RadiansWrapIntoHalfOpenRange) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {kPi, -kPi},   {-kPi, -kPi},           {7.0f, 7.0f - 2 * kPi},     {0.0f, 0.0f},
      {3.0f, 3.0f},  {-4.0f, -4.0f + 2 * kPi}, {-20.0f, -20.0f + 6 * kPi}, {13.0f, 13.0f - 4 * kPi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(utils::normalized_angle(radians(c.in)).value(), c.out, 2e-6f);
    radians x(c.in);
    utils::normalize_angle(x);
    EXPECT_NEAR(x.value(), c.out, 2e-6f);
  }
  EXPECT_NEAR(utils::normalized_angle(radians(7.0f)).value(), 0.7168147f, 1e-6f);
}

TEST(NormalizedAngle, DegreesWrapIntoHalfOpenRange) {
  struct Case {
    float in, out;
  };
  // -1e-6 is the delicate case: adding 360 rounds to exactly 360 in float, whose steps there are
  // about 3e-5, so it has to come out as 0 to stay below 360.
  const Case cases[] = {{-90.0f, 270.0f}, {360.0f, 0.0f},    {720.5f, 0.5f},
                        {-720.0f, 0.0f},  {359.5f, 359.5f},  {-1e-6f, 0.0f},
                        {1e30f, std::fmod(1e30f, 360.0f)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const float out = utils::normalized_angle(degrees(c.in)).value();
    EXPECT_FLOAT_EQ(out, c.out);
    EXPECT_GE(out, 0.0f);
    EXPECT_LT(out, 360.0f);
  }
}

TEST(NormalizedAngle, HugeAndInfiniteInputsReturnPromptly) {
  for (const float x : {1e30f, -1e30f, 3e38f, 1e7f, -123456.7f}) {
    SCOPED_TRACE(x);
    const float r = utils::normalized_angle(radians(x)).value();
    EXPECT_GE(r, -kPi);
    EXPECT_LT(r, kPi);
    EXPECT_NEAR(r, std::remainder(x, 2 * kPi), 1e-5f);  // fmod-exact against the same turn
  }
  for (const float x : {kInf, -kInf, kNan}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(std::isnan(utils::normalized_angle(radians(x)).value()));
    EXPECT_TRUE(std::isnan(utils::normalized_angle(degrees(x)).value()));
  }
}

// The result is the first angle minus the second, the short way round: 10 - 350 = -340 becomes 20,
// and 1090 sheds three turns to 10. A half turn keeps its sign, so 180 - 0 is 180 and 0 - 180 is
// -180.
TEST(AngleDifference, WrapsIntoClosedRange) {
  EXPECT_NEAR(utils::angle_difference(radians(3.0f), radians(-3.0f)).value(), 6.0f - 2 * kPi,
              1e-6f);
  EXPECT_EQ(utils::angle_difference(radians(kPi), radians(0.0f)).value(), kPi);
  EXPECT_EQ(utils::angle_difference(radians(-kPi), radians(0.0f)).value(), -kPi);
  EXPECT_NEAR(utils::angle_difference(radians(0.1f), radians(12.0f)).value(),
              std::remainder(0.1f - 12.0f, 2 * kPi), 2e-6f);
  EXPECT_FLOAT_EQ(utils::angle_difference(degrees(10.0f), degrees(350.0f)).value(), 20.0f);
  EXPECT_FLOAT_EQ(utils::angle_difference(degrees(350.0f), degrees(10.0f)).value(), -20.0f);
  EXPECT_FLOAT_EQ(utils::angle_difference(degrees(180.0f), degrees(0.0f)).value(), 180.0f);
  EXPECT_FLOAT_EQ(utils::angle_difference(degrees(0.0f), degrees(180.0f)).value(), -180.0f);
  EXPECT_FLOAT_EQ(utils::angle_difference(degrees(1090.0f), degrees(0.0f)).value(), 10.0f);
}

TEST(AngleDifference, HugeAndInfiniteInputsReturnPromptly) {
  for (const float x : {1e30f, -1e30f, 3e38f}) {
    SCOPED_TRACE(x);
    const float r = utils::angle_difference(radians(x), radians(0.0f)).value();
    EXPECT_GE(r, -kPi);
    EXPECT_LE(r, kPi);
    const float d = utils::angle_difference(degrees(x), degrees(0.0f)).value();
    EXPECT_GE(d, -180.0f);
    EXPECT_LE(d, 180.0f);
  }
  // -3e38 - 3e38 overflows to -inf: no angle, NaN.
  EXPECT_TRUE(std::isnan(utils::angle_difference(radians(-3e38f), radians(3e38f)).value()));
  for (const float x : {kInf, -kInf, kNan}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(std::isnan(utils::angle_difference(radians(x), radians(1.0f)).value()));
    EXPECT_TRUE(std::isnan(utils::angle_difference(degrees(1.0f), degrees(x)).value()));
  }
}

// The plain half of 10 + 350 is 180, on the far side of the circle. One turn more makes the sum
// 720, and its half, 360, wraps to 0. 170 and 190 need no turn: half of 360 is already their
// midpoint.
TEST(NormalizeSum, HalfTheSumIsTheMidpointOnTheShortArc) {
  struct Case {
    float a, b, midpoint;
  };
  const Case cases[] = {{10.0f, 350.0f, 0.0f}, {350.0f, 10.0f, 0.0f}, {40.0f, 20.0f, 30.0f},
                        {170.0f, 190.0f, 180.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
    degrees sum(c.b);
    utils::normalize_sum(sum, degrees(c.a), degrees(c.b));
    EXPECT_FLOAT_EQ(utils::normalized_angle(sum / 2).value(), c.midpoint);
  }
  // The loop compares wrapped halves, where sums of 0 and 720 look alike; this pins the sum
  // itself.
  degrees sum(350.0f);
  utils::normalize_sum(sum, degrees(10.0f), degrees(350.0f));
  EXPECT_FLOAT_EQ(sum.value(), 720.0f);
}

TEST(FastAtan2, KnownValues) {
  struct Case {
    float y, x, angle, tolerance;
  };
  // A tolerance of 0 asks for the exact float. The origin gives 0, not the NaN of 0 / 0, and y =
  // -0 with x = -1 gives +pi, where std::atan2 gives -pi. For (0.5, 0.866) the approximation's own
  // 0.5261 is expected; the true angle is about 0.5236.
  const Case cases[] = {
      {0.0f, -1.0f, kPi, 0.0f},            {0.0f, 0.0f, 0.0f, 0.0f},
      {-0.0f, -1.0f, kPi, 0.0f},           {0.0f, 2.0f, 0.0f, 0.0f},
      {1.0f, 1.0f, kPi / 4, 0.0f},         {1.0f, -1.0f, 3 * kPi / 4, 0.0f},
      {-1.0f, 0.0f, -1.5707982f, 1e-6f},   {0.5f, 0.866f, 0.5261f, 1e-4f},
      {-1.0f, -1.0f, -3 * kPi / 4, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fast_atan2(" << c.y << ", " << c.x << ")");
    EXPECT_NEAR(utils::fast_atan2(c.y, c.x).value(), c.angle, c.tolerance);
  }
}

TEST(FastAtan2, CloseToTheLibraryAllAround) {
  for (int step = -179; step <= 180; ++step) {
    const double angle = step * std::numbers::pi / 180.0;
    for (const double radius : {1e-3, 1.0, 250.0}) {
      SCOPED_TRACE(testing::Message() << step << " deg, radius " << radius);
      const float y = static_cast<float>(radius * std::sin(angle));
      const float x = static_cast<float>(radius * std::cos(angle));
      // Taken modulo a turn, so that results on opposite sides of the +-pi seam count as close,
      // not as 2 pi apart.
      const float error =
          std::remainder(utils::fast_atan2(y, x).value() - std::atan2(y, x), 2 * kPi);
      EXPECT_LT(std::fabs(error), 0.0102f);  // the cubic's largest error, near +-97 deg
    }
  }
}

TEST(FastSincos, KnownValues) {
  float s = 1.0f;
  float c = 0.0f;
  utils::fast_sincos(radians(0.0f), s, c);
  EXPECT_EQ(s, 0.0f);
  EXPECT_FLOAT_EQ(c, 0.99999988f);
  utils::fast_sincos_better(radians(kPi / 2), s, c);
  EXPECT_FLOAT_EQ(s, 0.99999988f);
  EXPECT_NEAR(c, 0.0f, 5e-7f);
  utils::fast_sincos(radians(kPi), s, c);  // +pi is kept, not wrapped to -pi
  EXPECT_NEAR(s, 0.0f, 1e-6f);
  EXPECT_NEAR(c, -1.0f, 1e-6f);
  std::complex<float> z;
  utils::fast_sincos_better(radians(kPi / 2), z);
  EXPECT_FLOAT_EQ(z.imag(), 0.99999988f);
  EXPECT_NEAR(z.real(), 0.0f, 5e-7f);
}

// 1440 half-degree steps reach 720 degrees on either side of 0. fast_sincos_better is held to a
// limit about fifty times tighter than fast_sincos.
TEST(FastSincos, CloseToTheLibraryOverSeveralTurns) {
  for (int step = -1440; step <= 1440; ++step) {
    const float x = static_cast<float>(step) * 0.0087266462f;  // half degrees, four turns each way
    SCOPED_TRACE(x);
    float s = 0.0f;
    float c = 0.0f;
    utils::fast_sincos(radians(x), s, c);
    EXPECT_NEAR(s, std::sin(x), 0.057f);
    EXPECT_NEAR(c, std::cos(x), 0.057f);
    utils::fast_sincos_better(radians(x), s, c);
    EXPECT_NEAR(s, std::sin(x), 0.0011f);
    EXPECT_NEAR(c, std::cos(x), 0.0011f);
  }
}

TEST(FastSincos, HugeAndInfiniteInputsReturnPromptly) {
  for (const float x : {1e30f, -1e30f, 3e38f, 5e6f}) {
    SCOPED_TRACE(x);
    float s = 0.0f;
    float c = 0.0f;
    utils::fast_sincos_better(radians(x), s, c);
    // std::sin(x) would reduce by the true 2 pi, and the float 2 * kPi is about 1.75e-7 larger.
    // Over the 795775 turns in 5e6 that adds up to 0.14 rad, beyond both limits, so the reference
    // wraps by the float turn first.
    const float wrapped = std::remainder(x, 2 * kPi);
    EXPECT_NEAR(s, std::sin(wrapped), 0.0011f);
    EXPECT_NEAR(c, std::cos(wrapped), 0.0011f);
    utils::fast_sincos(radians(x), s, c);
    EXPECT_NEAR(s, std::sin(wrapped), 0.057f);
  }
  for (const float x : {kInf, -kInf, kNan}) {
    SCOPED_TRACE(x);
    float s = 0.0f;
    float c = 0.0f;
    utils::fast_sincos(radians(x), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
    utils::fast_sincos_better(radians(x), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
  }
}

TEST(AvgAnglesRadFast, WeightedCircularMean) {
  // These lie 0.1 to either side of the seam. Their arithmetic mean is 0, the opposite direction,
  // while the circular mean is a half turn; either sign of pi is right, hence the fabs.
  const radians across[] = {radians(kPi - 0.1f), radians(-kPi + 0.1f)};
  const float equal[] = {1.0f, 1.0f};
  EXPECT_NEAR(std::fabs(utils::avg_angles_rad_fast(across, equal, 2).value()), kPi, 0.01f);

  const radians pair[] = {radians(0.2f), radians(0.8f)};
  const float weighted[] = {1.0f, 3.0f};
  const float expected =
      std::atan2(std::sin(0.2f) + 3 * std::sin(0.8f), std::cos(0.2f) + 3 * std::cos(0.8f));
  EXPECT_NEAR(utils::avg_angles_rad_fast(pair, weighted, 2).value(), expected, 0.003f);

  // A count of zero or less gives 0 without reading the arrays, so they may be null then.
  EXPECT_EQ(utils::avg_angles_rad_fast(nullptr, nullptr, 0).value(), 0.0f);
  EXPECT_EQ(utils::avg_angles_rad_fast(nullptr, nullptr, -3).value(), 0.0f);
}

}  // namespace
