// byte_degree_t: an angle in degrees held as a 32-bit float in a record and carried as one byte
// (250 steps per turn) in the record's byte form; the high-rate samples use it for angles.
#pragma once

#include <cmath>
#include <cstdint>

#include "app_utils/units.h"

// A degrees value in every respect (arithmetic, unit-value equality, text), told apart only by
// its type so that the byte form can pack it into one byte.
struct byte_degree_t : units::angle::degree_t {
  using units::angle::degree_t::degree_t;
  constexpr byte_degree_t(const units::angle::degree_t& angle) : units::angle::degree_t(angle) {}
};

namespace app_utils {

// The byte of an angle: degrees * 250 / 360 in single precision (the multiplication first),
// truncated toward zero (a count within a rounding error of a whole step taken as that step),
// low eight bits kept; -10 deg gives 250 and 400 deg gives 21. The step
// count is reduced modulo 256 before the integer conversion, which changes no result but keeps
// huge angles in range; NaN and infinities (also one reached by the multiplication) give 0.
inline std::uint8_t byte_degree_to_byte(float degrees) {
  const float steps = degrees * 250.0f / 360.0f;
  if (!std::isfinite(steps)) {
    return 0;
  }
  // fmod is exact and keeps the sign, so truncating its result equals truncating steps
  // modulo 256.
  float in_range = std::fmod(steps, 256.0f);
  // An angle read from a byte may come back a rounding error short of its step (byte 91 reads
  // as 131.04 deg, 90.99999 steps); a count that close to a whole step is taken as that step,
  // so a read angle writes back as its byte. Other angles move by at most 0.0015 deg.
  constexpr float kStepRoundingError = 1e-3f;
  if (const float nearest = std::round(in_range); std::fabs(in_range - nearest) < kStepRoundingError) {
    in_range = nearest;
  }
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(in_range));
}

// The angle of a byte: byte * 360 / 250 in single precision (62 gives 89.28 deg).
constexpr float byte_degree_from_byte(std::uint8_t byte) {
  return static_cast<float>(byte) * 360.0f / 250.0f;
}

}  // namespace app_utils
