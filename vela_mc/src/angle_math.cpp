// Angle wrapping, fast arc tangent and parabolic sine/cosine in single precision.
#include "vela_mc/angle_math.h"

#include <cmath>

namespace utils {
namespace {

// Inputs this many turns or fewer from the range wrap by stepping a whole turn at a time;
// further out the steps would be too many, and for huge values would not move the float at all,
// so fmod takes the value to within one turn first. fmod of an infinity is NaN, which every
// loop below passes through untouched.
constexpr float kStepTurns = 4.0f;

float within_turns(float x, float turn) {
  if (!(std::fabs(x) <= kStepTurns * turn)) return std::fmod(x, turn);
  return x;
}

// Into [-pi, pi].
float wrap_closed(float x) {
  x = within_turns(x, kTwoPi);
  while (x < -kPi) x += kTwoPi;
  while (x > kPi) x -= kTwoPi;
  return x;
}

// 4/pi x -+ 4/pi^2 x^2: the parabola through sin's zeros and extrema on [-pi, pi].
float parabola(float x) {
  return x < 0.0f ? 1.2732395f * x + 0.40528473f * x * x : 1.2732395f * x - 0.40528473f * x * x;
}

// One correction step towards the sine: p + 0.225 (p |p| - p).
float refine(float p) { return p + 0.225f * (p * std::fabs(p) - p); }

void parabolic_sincos(radians angle, float& s, float& c) {
  float x = wrap_closed(angle.value());
  s = parabola(x);
  x += kHalfPi;
  if (x > kPi) x -= kTwoPi;
  c = parabola(x);
}

}  // namespace

radians normalized_angle(radians x) {
  float v = within_turns(x.value(), kTwoPi);
  while (v < -kPi) v += kTwoPi;
  while (v >= kPi) v -= kTwoPi;
  return radians(v);
}

void normalize_angle(radians& x) { x = normalized_angle(x); }

degrees normalized_angle(degrees x) {
  float r = std::fmod(x.value(), 360.0f);
  if (r < 0.0f) {
    r += 360.0f;
    // A remainder just below 0 rounds to a whole turn; that angle is 0.
    if (r >= 360.0f) r = 0.0f;
  }
  return degrees(r);
}

void normalize_angle(degrees& x) { x = normalized_angle(x); }

radians angle_difference(radians a, radians b) {
  return radians(wrap_closed(a.value() - b.value()));
}

degrees angle_difference(degrees a, degrees b) {
  float d = within_turns(a.value() - b.value(), 360.0f);
  while (d < -180.0f) d += 360.0f;
  while (d > 180.0f) d -= 360.0f;
  return degrees(d);
}

void normalize_sum(degrees& sum, degrees a, degrees b) {
  sum += a;
  const degrees spread = a - b;
  if (spread > degrees(180.0f)) {
    sum -= degrees(360.0f);
  } else if (spread < degrees(-180.0f)) {
    sum += degrees(360.0f);
  }
}

radians fast_atan2(float y, float x) {
  // On the x axis the cubic is not needed (and at the origin not defined): the angle is 0, or
  // a half turn behind the origin.
  if (y == 0.0f) return radians(x < 0.0f ? kPi : 0.0f);
  const float ay = std::fabs(y) + 1e-20f;  // keeps the denominators away from zero
  float angle = 0.0f;
  if (x >= 0.0f) {
    const float r = (x - ay) / (x + ay);
    angle = r * (0.1963f * (r * r) - 0.9817f) + kQuarterPi;
  } else {
    const float r = (x + ay) / (ay - x);
    angle = r * (0.1963f * (r * r) - 0.9817f) + kThreeQuarterPi;
  }
  return radians(y < 0.0f ? -angle : angle);
}

void fast_sincos(radians x, float& s, float& c) { parabolic_sincos(x, s, c); }

void fast_sincos_better(radians x, float& s, float& c) {
  parabolic_sincos(x, s, c);
  s = refine(s);
  c = refine(c);
}

void fast_sincos_better(radians x, std::complex<float>& z) {
  float s = 0.0f;
  float c = 0.0f;
  fast_sincos_better(x, s, c);
  z = {c, s};
}

radians avg_angles_rad_fast(const radians* angles, const float* weights, int count) {
  float sum_sin = 0.0f;
  float sum_cos = 0.0f;
  for (int i = 0; i < count; ++i) {
    float s = 0.0f;
    float c = 0.0f;
    fast_sincos_better(angles[i], s, c);
    sum_sin += weights[i] * s;
    sum_cos += weights[i] * c;
  }
  return fast_atan2(sum_sin, sum_cos);
}

}  // namespace utils
