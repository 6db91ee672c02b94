// Small described records for the reflection tests: one member of every member type, a nested
// record, undescribed storage and NaN defaults.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "app_utils/byte_degree.h"
#include "app_utils/enumatic.h"
#include "app_utils/reflexio.h"
#include "app_utils/units.h"

namespace reflexio_test {

ENUMATIC_DEFINE(Wide, std::int32_t, Zero = 0, One, Two, Three)
ENUMATIC_DEFINE(Narrow, std::int8_t, Low = 0, High)

using wide_t = Wide_wrapper_t::EnumType;
using narrow_t = Narrow_wrapper_t::EnumType;

// The nested record of the text document examples.
struct point_t : reflexio::ReflexioStructBase<point_t, 2> {
  REFLEXIO_MEMBER_VAR(std::uint8_t, x, 1, "first coordinate")
  REFLEXIO_MEMBER_VAR(std::uint8_t, y, 2, "second coordinate")
};

struct all_types_t : reflexio::ReflexioStructBase<all_types_t, 13> {
  REFLEXIO_MEMBER_VAR(float, ratio, 0.5f, "a plain float", 0.0f, 1.0f)
  REFLEXIO_MEMBER_VAR(bool, enabled, true, "a flag")
  REFLEXIO_MEMBER_VAR(std::uint8_t, small, 7, "a byte", reflexio::no_bound, 100)
  REFLEXIO_MEMBER_VAR(std::int16_t, offset, -2, "a signed half word")
  REFLEXIO_MEMBER_VAR(std::uint16_t, count, 300, "an unsigned half word")
  REFLEXIO_MEMBER_VAR(std::uint32_t, total, 70000, "a word", 1)
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, voltage, 48.0f, "a unit value", 0.0f, 60.0f)
  REFLEXIO_MEMBER_VAR(byte_degree_t, angle, 90.0f, "an angle in one byte")
  REFLEXIO_MEMBER_VAR(wide_t, wide, Wide_wrapper_t::Two, "a 4-byte enum")
  REFLEXIO_MEMBER_VAR(narrow_t, narrow, Narrow_wrapper_t::High, "a 1-byte enum")
  REFLEXIO_MEMBER_VAR((std::array<char, 32>), name, {}, "a 32-character name")
  REFLEXIO_MEMBER_VAR((std::array<std::uint8_t, 15>), table, {}, "15 bytes")
  REFLEXIO_MEMBER_VAR(point_t, point, {}, "a nested record")
};

// Measured values default to NaN; one field has no descriptor.
struct measured_t : reflexio::ReflexioStructBase<measured_t, 4> {
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, current, std::numeric_limits<float>::quiet_NaN(), "")
  REFLEXIO_UNDESCRIBED_VAR((std::array<std::int32_t, 3>), scratch, (std::array<std::int32_t, 3>{2048, 2048, 2048}))
  REFLEXIO_MEMBER_VAR(float, level, std::numeric_limits<float>::quiet_NaN(), "")
  REFLEXIO_MEMBER_VAR(std::uint16_t, samples, 0, "")
  REFLEXIO_MEMBER_VAR(narrow_t, state, Narrow_wrapper_t::Low, "")
};

// A nested record with undescribed storage.
struct logger_t : reflexio::ReflexioStructBase<logger_t, 1> {
  REFLEXIO_MEMBER_VAR(measured_t, last, {}, "")
};

// A record nesting another between two scalar members: hw (x, y), then z.
struct assembly_t : reflexio::ReflexioStructBase<assembly_t, 2> {
  REFLEXIO_MEMBER_VAR(point_t, hw, {}, "")
  REFLEXIO_MEMBER_VAR(std::uint8_t, z, 3, "")
};

}  // namespace reflexio_test
