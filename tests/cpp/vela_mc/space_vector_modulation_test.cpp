// Space-vector modulation: known compare values, sector borders, saturation outside the
// hexagon, and demodulation as its inverse.
#include "vela_mc/space_vector_modulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct svm_result_t {
  unsigned tA, tB, tC, sector;
};

svm_result_t modulate(float alpha, float beta, unsigned top) {
  svm_result_t r{};
  space_vector_modulation(alpha, beta, top, r.tA, r.tB, r.tC, r.sector);
  return r;
}

struct SvmCase {
  float alpha, beta;
  svm_result_t expected;
};

TEST(SpaceVectorModulation, KnownCompareValuesWithTop1000) {
  const SvmCase cases[] = {
      {0.0f, 0.0f, {500, 500, 500, 1}},
      {0.5f, 0.0f, {750, 250, 250, 1}},
      // Mid-sector vectors: 0.5 at 30, 90, 150, 210, 270 and 330 degrees.
      {0.4330127f, 0.25f, {789, 500, 211, 1}},
      {0.0f, 0.5f, {500, 789, 211, 2}},
      {-0.4330127f, 0.25f, {211, 789, 500, 3}},
      {-0.4330127f, -0.25f, {211, 500, 789, 4}},
      {0.0f, -0.5f, {500, 211, 789, 5}},
      {0.4330127f, -0.25f, {789, 211, 500, 6}},
  };
  for (const SvmCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "alpha " << c.alpha << " beta " << c.beta);
    const svm_result_t r = modulate(c.alpha, c.beta, 1000);
    EXPECT_EQ(r.sector, c.expected.sector);
    EXPECT_EQ(r.tA, c.expected.tA);
    EXPECT_EQ(r.tB, c.expected.tB);
    EXPECT_EQ(r.tC, c.expected.tC);
  }
}

TEST(SpaceVectorModulation, SectorBorders) {
  // s = beta / sqrt(3) equal to alpha stays in sector 1.
  const float beta = 0.3f;
  EXPECT_EQ(modulate(beta * 0.57735026f, beta, 1000).sector, 1u);
  // beta = 0 with alpha < 0: -s = 0 is above alpha.
  EXPECT_EQ(modulate(-0.5f, 0.0f, 1000).sector, 3u);
  // beta just below 0 with alpha < 0: sector 4 when s > alpha, else 5.
  EXPECT_EQ(modulate(-0.5f, -1e-6f, 1000).sector, 4u);
  EXPECT_EQ(modulate(-1e-7f, -0.5f, 1000).sector, 5u);
}

TEST(SpaceVectorModulation, CompareValuesStayWithinTheTimerRange) {
  // On the hexagon's edge the two rounded on-times can exceed the period by one count, and far
  // outside it they exceed it by far: the compare values saturate instead of wrapping around.
  const float edge_cases[][2] = {{1.0f, 0.0f}, {0.5f, 0.8660254f}, {0.75f, 0.4330127f},
                                 {3.0f, 1.0f}, {-2.0f, -5.0f},     {1e30f, 1e30f}};
  for (const auto& v : edge_cases) {
    SCOPED_TRACE(testing::Message() << "alpha " << v[0] << " beta " << v[1]);
    const svm_result_t r = modulate(v[0], v[1], 999);
    EXPECT_LE(r.tA, 999u);
    EXPECT_LE(r.tB, 999u);
    EXPECT_LE(r.tC, 999u);
  }
  const svm_result_t far = modulate(3.0f, 0.0f, 1000);
  EXPECT_EQ(far.tA, 1000u);
  EXPECT_EQ(far.tC, 0u);
}

TEST(SpaceVectorModulation, NanComponentsGiveDefinedCompareValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const svm_result_t r = modulate(nan, nan, 1000);
  EXPECT_GE(r.sector, 1u);
  EXPECT_LE(r.sector, 6u);
  EXPECT_EQ(r.tA, 500u);
  EXPECT_EQ(r.tB, 500u);
  EXPECT_EQ(r.tC, 500u);
}

TEST(SpaceVectorDemodulation, EqualDutiesAreTheZeroVector) {
  unsigned sector = 0;
  float alpha = 1.0f;
  float beta = 1.0f;
  space_vector_demodulation(0.3f, 0.3f, 0.3f, sector, alpha, beta);
  EXPECT_EQ(sector, 1u);
  EXPECT_EQ(alpha, 0.0f);
  EXPECT_EQ(beta, 0.0f);
}

TEST(SpaceVectorDemodulation, InvertsModulationOverAGrid) {
  // Every vector of a polar grid inside the hexagon's inscribed circle (radius sqrt(3)/2), on
  // the sector borders too: the compare values fed back as duties give the same sector and the
  // vector within one count of the timer.
  constexpr unsigned kTop = 1000;
  constexpr float kOneCount = 1.0f / kTop;
  for (int ring = 0; ring <= 17; ++ring) {
    const float length = 0.05f * static_cast<float>(ring);
    for (int step = 0; step < 72; ++step) {
      const float angle = static_cast<float>(step) * 0.08726646f;  // 5 degree steps
      const float alpha = length * std::cos(angle);
      const float beta = length * std::sin(angle);
      SCOPED_TRACE(testing::Message() << "alpha " << alpha << " beta " << beta);
      const svm_result_t m = modulate(alpha, beta, kTop);
      unsigned sector = 0;
      float a = 0.0f;
      float b = 0.0f;
      space_vector_demodulation(static_cast<float>(m.tA) / kTop, static_cast<float>(m.tB) / kTop,
                                static_cast<float>(m.tC) / kTop, sector, a, b);
      EXPECT_NEAR(a, alpha, kOneCount);
      EXPECT_NEAR(b, beta, kOneCount);
      if (ring > 0 && m.tA != m.tB && m.tB != m.tC && m.tA != m.tC) {
        EXPECT_EQ(sector, m.sector);
      }
    }
  }
}

TEST(SpaceVectorDemodulation, SectorFollowsTheCompareOrder) {
  struct Case {
    float a, b, c;
    unsigned sector;
  };
  const Case cases[] = {{0.9f, 0.5f, 0.1f, 1}, {0.5f, 0.9f, 0.1f, 2}, {0.1f, 0.9f, 0.5f, 3},
                        {0.1f, 0.5f, 0.9f, 4}, {0.5f, 0.1f, 0.9f, 5}, {0.9f, 0.1f, 0.5f, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
    unsigned sector = 0;
    float alpha = 0.0f;
    float beta = 0.0f;
    space_vector_demodulation(c.a, c.b, c.c, sector, alpha, beta);
    EXPECT_EQ(sector, c.sector);
  }
}

}  // namespace
