// Scalar helpers of the control loops, with the firmware's exact single-precision rules.
#include "vela_mc/utils_math.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace utils {

// Moves v by at most step and returns true once it is at the goal. From 0 to 1 with step 0.4 it
// gives 0.4, 0.8, then exactly 1 instead of 1.2. The step must not be negative, or v moves away
// from the goal.
bool step_towards(float& v, float goal, float step) {
  if (goal > v) {
    const float next = v + step;
    if (goal > next) {
      v = next;
      return false;
    }
    v = goal;
    return true;
  }
  if (v > goal) {
    const float next = v - step;
    if (next > goal) {
      v = next;
      return false;
    }
    v = goal;
    return true;
  }
  return true;
}

// Gives the position of c between a and b, without clamping: 10, 20, 25 gives 1.5. Equal ends
// become a step at a, which avoids dividing by zero.
float calc_ratio(float a, float b, float c) {
  if (b == a) return c <= a ? 0.0f : 1.0f;
  return (c - a) / (b - a);
}

namespace {

// Clamps in place and tells whether the value was out of range.
template <typename T>
bool clamp_in_place(T& v, T min, T max) {
  // A NaN fails both comparisons, so it stays unchanged and counts as in range.
  if (v > max) {
    v = max;
    return true;
  }
  if (v < min) {
    v = min;
    return true;
  }
  return false;
}

}  // namespace

bool truncate_number(float& v, float min, float max) { return clamp_in_place(v, min, max); }

bool truncate_number(int& v, int min, int max) { return clamp_in_place(v, min, max); }

bool truncate_number_abs(float& v, float max) { return clamp_in_place(v, -max, max); }

float linear_interp(float x, float x1, float x2, float y1, float y2) {
  if (x2 == x1) return x <= x1 ? y1 : y2;
  return ((x - x1) * (y2 - y1)) / (x2 - x1) + y1;
}

// Expects x1 <= x2. The two early returns also keep equal ends away from the division.
float linear_interp_flat_extrap(float x, float x1, float x2, float y1, float y2) {
  if (x <= x1) return y1;
  if (x >= x2) return y2;
  return linear_interp(x, x1, x2, y1, y2);
}

void deadband(float& v, float threshold, float max) {
  if (threshold > std::fabs(v)) {
    v = 0.0f;
    return;
  }
  if (max == threshold) return;
  // Rescales so that the output starts at 0 at the threshold and still reaches max at max. With
  // threshold 0.1 and max 1, an input of 0.55 gives 0.5.
  const float k = max / (max - threshold);
  if (v > 0.0f) {
    v = k * v + max * (1.0f - k);
  } else {
    v = k * v - max * (1.0f - k);
  }
}

float middle_of_3(float a, float b, float c) {
  if (a > b) {
    if (b > c) return b;
    return a > c ? c : a;
  }
  if (a > c) return a;
  return b > c ? c : b;
}

int middle_of_3_int(int a, int b, int c) {
  if (a > b) {
    if (b > c) return b;
    return a > c ? c : a;
  }
  if (a > c) return a;
  return b > c ? c : b;
}

float fast_inv_sqrt(float x) {
  // Shifting the bits right halves the exponent, which gives a first estimate; one Newton step
  // then refines it. Meant for positive x: zero gives a large finite value, not infinity.
  const std::uint32_t i = 0x5f3759dfu - (std::bit_cast<std::uint32_t>(x) >> 1);
  const float y = std::bit_cast<float>(i);
  return y * (1.5f - 0.5f * x * y * y);
}

bool saturate_vector_2d(float& x, float& y, float max) {
  float magnitude = std::sqrt(x * x + y * y);
  // Keeps the division below away from zero; the negated test also catches a NaN magnitude.
  if (!(magnitude > 1e-10f)) magnitude = 1e-10f;
  const float limit = std::fabs(max);
  if (magnitude > limit) {
    // One scale for both parts keeps the direction: (3, 4) with max 2.5 becomes (1.5, 2).
    const float scale = limit / magnitude;
    x *= scale;
    y *= scale;
    return true;
  }
  return false;
}

// The result keeps its sign, and equal magnitudes return b.
float min_abs(float a, float b) { return std::fabs(a) < std::fabs(b) ? a : b; }

float max_abs(float a, float b) { return std::fabs(b) < std::fabs(a) ? a : b; }

void byte_to_binary(int x, std::span<char, 9> out) {
  // Highest bit first, low eight bits only: 5 gives 00000101.
  for (int bit = 7; bit >= 0; --bit) out[7 - bit] = ((x >> bit) & 1) != 0 ? '1' : '0';
  out[8] = '\0';
}

namespace {

// The curve's shape r of the input magnitude a for curve q.
float throttle_shape(float a, float q, int mode) {
  // The shapes keep 0 at 0 and 1 at 1. In power mode an input of 0.5 gives 0.75 for q = 1 and 0.25
  // for q = -1.
  switch (mode) {
    case 0:  // power
      return q >= 0.0f ? 1.0f - std::pow(1.0f - a, 1.0f + q) : std::pow(a, 1.0f - q);
    case 1:  // exponential
      // Near q = 0 both exponential denominators vanish, so the straight line they tend to is
      // returned.
      if (std::fabs(q) < 1e-10f) return a;
      if (q >= 0.0f) return 1.0f - (std::exp((1.0f - a) * q) - 1.0f) / (std::exp(q) - 1.0f);
      return (std::exp(-a * q) - 1.0f) / (std::exp(-q) - 1.0f);
    case 2:  // rational
      if (q >= 0.0f) return 1.0f - (1.0f - a) / (q * a + 1.0f);
      return a / (1.0f - q * (1.0f - a));
    default:
      return a;
  }
}

}  // namespace

float throttle_curve(float val, float curve_acc, float curve_brake, int mode) {
  float v = val;
  float a = 0.0f;
  float q = 0.0f;
  if (val < -1.0f) {
    v = -1.0f;
    a = 1.0f;
    q = curve_brake;
  } else if (val > 1.0f) {
    v = 1.0f;
    a = 1.0f;
    q = curve_acc;
  } else {
    a = std::fabs(val);
    q = val >= 0.0f ? curve_acc : curve_brake;
  }
  const float r = throttle_shape(a, q, mode);
  // The shape works on the magnitude, so the sign is put back here: -0.5 with curve_brake -1 in
  // mode 0 gives -0.25.
  return v < 0.0f ? -r : r;
}

}  // namespace utils
