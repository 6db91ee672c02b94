// The default of measured values in the records of measurements (state feed, fault history,
// bench samples): a value that no measurement has filled yet.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace vela {

// The quiet NaN: it equals nothing, itself included, so an unfilled value never counts as a
// default nor as equal to another record's.
inline constexpr float not_measured = std::numeric_limits<float>::quiet_NaN();
static_assert(std::bit_cast<std::uint32_t>(not_measured) == 0x7FC00000u);

}  // namespace vela
