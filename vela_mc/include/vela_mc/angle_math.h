// Angle helpers of the controller, the sensors and the motor model: wrapping into canonical
// ranges, wrapped differences, fast arc tangent, fast sine and cosine and a circular mean.
// Stateless, single precision, no allocation; safe to call from the ADC interrupt path.
//
// Every wrap returns promptly for any input: up to a few turns away from the range it steps by
// whole turns, beyond that it reduces with fmod first. Infinite and NaN angles have no
// position on the circle and give NaN (as fmod does).
#pragma once

#include <complex>

#include "app_utils/units.h"

namespace utils {

using radians = units::angle::radian_t;
using degrees = units::angle::degree_t;

// The single-precision constants the approximations are tuned with.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kQuarterPi = 0.7853982f;
inline constexpr float kThreeQuarterPi = 2.3561945f;

// x wrapped into [-pi, pi).
radians normalized_angle(radians x);
void normalize_angle(radians& x);
// x wrapped into [0, 360).
degrees normalized_angle(degrees x);
void normalize_angle(degrees& x);

// a - b wrapped into [-pi, pi]; both ends can be returned.
radians angle_difference(radians a, radians b);
// a - b wrapped into [-180, 180]; both ends can be returned.
degrees angle_difference(degrees a, degrees b);

// sum += a, moved by a turn when a and b are more than half a turn apart. With sum preset to b,
// half the result is the midpoint of a and b on their short arc.
void normalize_sum(degrees& sum, degrees a, degrees b);

// Arc tangent of y/x in (-pi, pi] from a cubic in a rational argument (error up to 0.0102 rad).
// On the x axis it is exact: 0 for y = 0 and x >= 0 (the origin too), pi for y = 0 and x < 0.
radians fast_atan2(float y, float x);

// Parabolic sine and cosine of x (error up to 0.056).
void fast_sincos(radians x, float& s, float& c);
// The parabolas with one correction step (error up to 0.001).
void fast_sincos_better(radians x, float& s, float& c);
// The same, cosine into the real part and sine into the imaginary part.
void fast_sincos_better(radians x, std::complex<float>& z);

// Weighted circular mean of count angles: the direction of sum weights[i] * (cos, sin). 0 for
// a count of 0 or less (the pointers are then not read).
radians avg_angles_rad_fast(const radians* angles, const float* weights, int count);

}  // namespace utils
