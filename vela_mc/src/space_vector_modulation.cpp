// Space-vector modulation and demodulation with the firmware's exact single-precision steps.
#include "vela_mc/space_vector_modulation.h"

#include <cstdint>

namespace {

constexpr float kInvSqrt3 = 0.57735026f;    // 1/sqrt(3)
constexpr float kTwoInvSqrt3 = 1.1547005f;  // 2/sqrt(3)

// One on-time in timer counts, x * T rounded to nearest. The sector guarantees x >= 0 for
// finite vectors; NaN and negative values give 0 and values beyond the period give the period,
// so the float-to-integer conversion is always defined.
unsigned on_time(float x, float period, unsigned top) {
  const float counts = x * period + 0.5f;
  if (!(counts > 0.0f)) return 0;
  if (counts >= period) return top;
  return static_cast<unsigned>(counts);
}

// A compare value from the subtractions below. Outside the hexagon (and on its edge, where both
// rounded on-times may add up to top + 1) it can leave [0, top]; it saturates there as the
// timer output would, instead of wrapping around to a huge unsigned value.
unsigned compare_value(std::int64_t value, unsigned top) {
  if (value < 0) return 0;
  if (value > static_cast<std::int64_t>(top)) return top;
  return static_cast<unsigned>(value);
}

unsigned sector_of(float alpha, float beta, float s) {
  if (beta >= 0.0f) {
    if (alpha >= 0.0f) return s > alpha ? 2 : 1;
    return -s > alpha ? 3 : 2;
  }
  if (alpha >= 0.0f) return -s > alpha ? 5 : 6;
  return s > alpha ? 4 : 5;
}

}  // namespace

void space_vector_modulation(float alpha, float beta, unsigned top, unsigned& tA, unsigned& tB,
                             unsigned& tC, unsigned& sector) {
  const float s = beta * kInvSqrt3;
  const float w = beta * kTwoInvSqrt3;
  const float period = static_cast<float>(top);
  sector = sector_of(alpha, beta, s);

  float x1 = 0.0f;
  float x2 = 0.0f;
  switch (sector) {
    case 1: x1 = alpha - s; x2 = w; break;
    case 2: x1 = alpha + s; x2 = s - alpha; break;
    case 3: x1 = w; x2 = -alpha - s; break;
    case 4: x1 = s - alpha; x2 = -w; break;
    case 5: x1 = alpha - s; x2 = -alpha - s; break;
    default: x1 = alpha + s; x2 = -w; break;  // sector 6
  }
  const std::int64_t t1 = on_time(x1, period, top);
  const std::int64_t t2 = on_time(x2, period, top);
  // The compare value of the phase on longest; 64-bit so that a large top cannot overflow.
  const std::int64_t high = (static_cast<std::int64_t>(top) + t1 + t2) >> 1;
  const unsigned hi = compare_value(high, top);

  // Highest, then the middle and the lowest phase by subtraction, per sector.
  const unsigned mid1 = compare_value(high - t1, top);  // the middle when t1 comes first
  const unsigned mid2 = compare_value(high - t2, top);  // the middle when t2 comes first
  const unsigned low = compare_value(high - t1 - t2, top);
  switch (sector) {
    case 1: tA = hi; tB = mid1; tC = low; break;
    case 2: tB = hi; tA = mid2; tC = low; break;
    case 3: tB = hi; tC = mid1; tA = low; break;
    case 4: tC = hi; tB = mid2; tA = low; break;
    case 5: tC = hi; tA = mid2; tB = low; break;
    default: tA = hi; tC = mid1; tB = low; break;  // sector 6
  }
}

void space_vector_demodulation(float a, float b, float c, unsigned& sector, float& alpha,
                               float& beta) {
  if (a >= b) {
    if (b >= c) {
      sector = 1;
      beta = (b - c) / kTwoInvSqrt3;
      alpha = (a - b) + beta * kInvSqrt3;
    } else if (a >= c) {
      sector = 6;
      beta = (c - b) / -kTwoInvSqrt3;
      alpha = (a - c) - beta * kInvSqrt3;
    } else {
      sector = 5;
      beta = ((a - b) + (c - a)) / -kTwoInvSqrt3;
      alpha = ((a - b) - (c - a)) * 0.5f;
    }
  } else if (a >= c) {
    sector = 2;
    beta = ((b - a) + (a - c)) / kTwoInvSqrt3;
    alpha = ((a - c) - (b - a)) * 0.5f;
  } else if (c > b) {
    sector = 4;
    beta = -(c - b) / kTwoInvSqrt3;
    alpha = beta * kInvSqrt3 - (b - a);
  } else {
    sector = 3;
    beta = (b - c) / kTwoInvSqrt3;
    alpha = (a - c) - beta * kInvSqrt3;
  }
}
