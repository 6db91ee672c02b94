// Scalar helpers of the control loops: the rules of each, their edge cases, and the guards of
// the divisions that can be zero.
#include "vela_mc/utils_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string_view>

namespace {

TEST(StepTowards, StepsAndLandsExactlyOnTheGoal) {
  struct Case {
    float v, goal, step, after;
    bool reached;
  };
  const Case cases[] = {
      {0.0f, 1.0f, 0.25f, 0.25f, false}, {0.0f, 1.0f, 1.5f, 1.0f, true},
      {0.75f, 1.0f, 0.25f, 1.0f, true},  {1.0f, 0.0f, 0.25f, 0.75f, false},
      {1.0f, -1.0f, 5.0f, -1.0f, true},  {0.3f, 0.3f, 0.1f, 0.3f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " -> " << c.goal << " by " << c.step);
    float v = c.v;
    EXPECT_EQ(utils::step_towards(v, c.goal, c.step), c.reached);
    EXPECT_EQ(v, c.after);
  }
}

TEST(CalcRatio, RatioAlongTheIntervalAndAStepForAnEmptyOne) {
  EXPECT_FLOAT_EQ(utils::calc_ratio(2.0f, 6.0f, 3.0f), 0.25f);
  EXPECT_FLOAT_EQ(utils::calc_ratio(2.0f, 6.0f, 8.0f), 1.5f);
  EXPECT_EQ(utils::calc_ratio(2.0f, 2.0f, 1.0f), 0.0f);
  EXPECT_EQ(utils::calc_ratio(2.0f, 2.0f, 2.0f), 0.0f);
  EXPECT_EQ(utils::calc_ratio(2.0f, 2.0f, 3.0f), 1.0f);
}

TEST(TruncateNumber, ClampsTestingTheUpperBoundFirst) {
  struct Case {
    float v, min, max, after;
    bool changed;
  };
  const Case cases[] = {
      {5.0f, 0.0f, 1.0f, 1.0f, true},  {-5.0f, 0.0f, 1.0f, 0.0f, true},
      {0.5f, 0.0f, 1.0f, 0.5f, false}, {5.0f, 3.0f, 1.0f, 1.0f, true},  // min > max
      {2.0f, 3.0f, 1.0f, 1.0f, true},  {0.0f, 3.0f, 1.0f, 3.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " into [" << c.min << ", " << c.max << "]");
    float v = c.v;
    EXPECT_EQ(utils::truncate_number(v, c.min, c.max), c.changed);
    EXPECT_EQ(v, c.after);
    int i = static_cast<int>(c.v);
    EXPECT_EQ(utils::truncate_number(i, static_cast<int>(c.min), static_cast<int>(c.max)),
              c.changed);
    EXPECT_EQ(i, static_cast<int>(c.after));
  }
  float v = -3.0f;
  EXPECT_TRUE(utils::truncate_number_abs(v, 2.0f));
  EXPECT_EQ(v, -2.0f);
  v = 1.5f;
  EXPECT_FALSE(utils::truncate_number_abs(v, 2.0f));
  EXPECT_EQ(v, 1.5f);
}

TEST(LinearInterp, InterpolatesExtrapolatesAndStepsOnAnEmptyInterval) {
  EXPECT_FLOAT_EQ(utils::linear_interp(1.5f, 1.0f, 3.0f, 10.0f, 20.0f), 12.5f);
  EXPECT_FLOAT_EQ(utils::linear_interp(5.0f, 1.0f, 3.0f, 10.0f, 20.0f), 30.0f);
  EXPECT_FLOAT_EQ(utils::linear_interp_flat_extrap(5.0f, 1.0f, 3.0f, 10.0f, 20.0f), 20.0f);
  EXPECT_FLOAT_EQ(utils::linear_interp_flat_extrap(0.0f, 1.0f, 3.0f, 10.0f, 20.0f), 10.0f);
  EXPECT_FLOAT_EQ(utils::linear_interp_flat_extrap(2.0f, 1.0f, 3.0f, 10.0f, 20.0f), 15.0f);
  // A derating whose soft and hard limits coincide: a step at the limit, never NaN.
  EXPECT_EQ(utils::linear_interp(80.0f, 80.0f, 80.0f, 5.0f, 0.0f), 5.0f);
  EXPECT_EQ(utils::linear_interp(79.0f, 80.0f, 80.0f, 5.0f, 0.0f), 5.0f);
  EXPECT_EQ(utils::linear_interp(81.0f, 80.0f, 80.0f, 5.0f, 0.0f), 0.0f);
}

TEST(Deadband, ZeroInsideAndRescaledOutside) {
  struct Case {
    float v, threshold, max, after;
  };
  const Case cases[] = {
      {0.05f, 0.1f, 1.0f, 0.0f}, {0.1f, 0.1f, 1.0f, 0.0f},    {1.0f, 0.1f, 1.0f, 1.0f},
      {-1.0f, 0.1f, 1.0f, -1.0f}, {-0.55f, 0.1f, 1.0f, -0.5f}, {0.55f, 0.1f, 1.0f, 0.5f},
      // threshold == max: no room to rescale into; outside values stay, no NaN.
      {0.5f, 1.0f, 1.0f, 0.0f},  {1.0f, 1.0f, 1.0f, 1.0f},    {-2.0f, 1.0f, 1.0f, -2.0f},
      {0.0f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "deadband(" << c.v << ", " << c.threshold << ", " << c.max
                                    << ")");
    float v = c.v;
    utils::deadband(v, c.threshold, c.max);
    EXPECT_NEAR(v, c.after, 1e-6f);
  }
}

TEST(MiddleOf3, ReturnsTheMedianInEveryOrder) {
  const std::array<std::array<int, 3>, 6> orders = {
      {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}}};
  for (const auto& o : orders) {
    SCOPED_TRACE(testing::Message() << o[0] << " " << o[1] << " " << o[2]);
    EXPECT_EQ(utils::middle_of_3_int(o[0], o[1], o[2]), 2);
    EXPECT_EQ(utils::middle_of_3(static_cast<float>(o[0]), static_cast<float>(o[1]),
                                 static_cast<float>(o[2])),
              2.0f);
  }
  EXPECT_EQ(utils::middle_of_3(4.0f, 4.0f, 1.0f), 4.0f);
  EXPECT_EQ(utils::middle_of_3_int(-1, 7, 7), 7);
}

TEST(FastInvSqrt, WithinTwoTenthsOfAPercent) {
  for (const float x : {1e-6f, 0.01f, 0.5f, 1.0f, 2.0f, 3.0f, 100.0f, 12345.0f, 1e8f}) {
    SCOPED_TRACE(x);
    const float exact = 1.0f / std::sqrt(x);
    EXPECT_NEAR(utils::fast_inv_sqrt(x), exact, 0.002f * exact);
  }
}

TEST(SaturateVector2d, ScalesLongVectorsToTheLimit) {
  float x = 3.0f;
  float y = 4.0f;
  EXPECT_TRUE(utils::saturate_vector_2d(x, y, -2.5f));  // the limit's magnitude counts
  EXPECT_FLOAT_EQ(x, 1.5f);
  EXPECT_FLOAT_EQ(y, 2.0f);
  EXPECT_FALSE(utils::saturate_vector_2d(x, y, 2.5f));
  for (const float max : {0.5f, -1e-3f, 1e-9f}) {
    SCOPED_TRACE(max);
    float zx = 0.0f;
    float zy = 0.0f;
    EXPECT_FALSE(utils::saturate_vector_2d(zx, zy, max));
    EXPECT_EQ(zx, 0.0f);
    EXPECT_EQ(zy, 0.0f);
  }
}

TEST(MinMaxAbs, PickByMagnitudeAndTheSecondOnATie) {
  EXPECT_EQ(utils::min_abs(-2.0f, 2.0f), 2.0f);
  EXPECT_EQ(utils::max_abs(-2.0f, 2.0f), 2.0f);
  EXPECT_EQ(utils::min_abs(-1.0f, 2.0f), -1.0f);
  EXPECT_EQ(utils::max_abs(-3.0f, 2.0f), -3.0f);
  EXPECT_EQ(utils::min_abs(5.0f, -4.0f), -4.0f);
  EXPECT_EQ(utils::max_abs(1.0f, -4.0f), -4.0f);
}

TEST(ByteToBinary, EightDigitsOfTheLowByteAndATerminator) {
  std::array<char, 9> out{};
  out.fill('x');
  utils::byte_to_binary(0x1A5, out);
  EXPECT_EQ(std::string_view(out.data()), "10100101");
  utils::byte_to_binary(0, out);
  EXPECT_EQ(std::string_view(out.data()), "00000000");
}

TEST(ThrottleCurve, ShapesPerModeAndKeepsTheSign) {
  struct Case {
    float val, acc, brake;
    int mode;
    float expected;
  };
  const Case cases[] = {
      // mode 0: power
      {2.0f, 0.0f, 0.0f, 0, 1.0f},
      {2.0f, 3.0f, 0.0f, 0, 1.0f},
      {-0.5f, 4.0f, 0.0f, 0, -0.5f},
      {0.5f, 1.0f, 0.0f, 0, 0.75f},
      {0.5f, -1.0f, 0.0f, 0, 0.25f},
      {-0.5f, 0.0f, -1.0f, 0, -0.25f},
      {-3.0f, 0.0f, 1.0f, 0, -1.0f},
      // mode 2: rational
      {0.25f, 0.0f, 0.0f, 2, 0.25f},
      {0.5f, 1.0f, 0.0f, 2, 2.0f / 3.0f},
      {0.5f, -1.0f, 0.0f, 2, 1.0f / 3.0f},
      // mode 1: exponential
      {0.5f, 0.0f, 0.0f, 1, 0.5f},
      {0.5f, 2.0f, 0.0f, 1, 1.0f - (std::exp(1.0f) - 1.0f) / (std::exp(2.0f) - 1.0f)},
      {0.5f, -2.0f, 0.0f, 1, (std::exp(1.0f) - 1.0f) / (std::exp(2.0f) - 1.0f)},
      // any other mode: linear
      {0.3f, 5.0f, 5.0f, 7, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "throttle_curve(" << c.val << ", " << c.acc << ", "
                                    << c.brake << ", " << c.mode << ")");
    EXPECT_NEAR(utils::throttle_curve(c.val, c.acc, c.brake, c.mode), c.expected, 1e-6f);
  }
}

}  // namespace
