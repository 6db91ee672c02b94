// Scalar helpers of the control loops: stepping, clamping, interpolation, dead band, medians,
// magnitude limits and the throttle curve. Stateless, single precision, no allocation; safe to
// call from the ADC interrupt path.
#pragma once

#include <span>

namespace utils {

// Moves v by step towards goal, landing exactly on goal when the step would reach or pass it.
// Returns true when v is at the goal afterwards (without writing when it already was).
bool step_towards(float& v, float goal, float step);

// Where c lies on the way from a to b: (c - a) / (b - a). For an empty interval (b == a) the
// ratio steps at a: 0 for c <= a, else 1.
float calc_ratio(float a, float b, float c);

// Clamp v into [min, max], testing the upper bound first (so min > max clamps to max when
// v > max). Returns true when v was changed.
bool truncate_number(float& v, float min, float max);
bool truncate_number(int& v, int min, int max);
// Clamp v into [-max, max]; returns true when v was changed.
bool truncate_number_abs(float& v, float max);

// The line through (x1, y1) and (x2, y2) at x, extrapolated outside [x1, x2]. For x1 == x2 the
// line is a step: y1 for x <= x1, else y2 (as linear_interp_flat_extrap gives it).
float linear_interp(float x, float x1, float x2, float y1, float y2);
// As linear_interp, but y1 for x <= x1 and y2 for x >= x2.
float linear_interp_flat_extrap(float x, float x1, float x2, float y1, float y2);

// Zero inside (-threshold, threshold); outside, rescaled so that +-threshold maps to 0 and
// +-max to itself. When threshold == max there is nothing to rescale into: values outside the
// band are left unchanged.
void deadband(float& v, float threshold, float max);

// The median of three values (one of the arguments).
float middle_of_3(float a, float b, float c);
int middle_of_3_int(int a, int b, int c);

// 1/sqrt(x) from the bit-pattern estimate and one Newton step (relative error below 0.2 %).
float fast_inv_sqrt(float x);

// Scales (x, y) down to length |max| when it is longer; returns true when it did.
bool saturate_vector_2d(float& x, float& y, float max);

// The argument with the smaller magnitude (b on a tie).
float min_abs(float a, float b);
// The argument with the larger magnitude (b on a tie).
float max_abs(float a, float b);

// The low byte of x as eight '0'/'1' characters, bit 7 first, and a terminating zero.
void byte_to_binary(int x, std::span<char, 9> out);

// Shapes a throttle input val in [-1, 1] (clamped) with curve curve_acc for val >= 0 and
// curve_brake below: mode 0 power, 1 exponential, 2 rational, anything else linear. The sign
// of val is kept.
float throttle_curve(float val, float curve_acc, float curve_brake, int mode);

}  // namespace utils
