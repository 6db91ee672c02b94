// The time-out of console commands from Python: float seconds, counted as the consoles count
// it, in single precision and 32-bit whole milliseconds. A value without such a count is
// refused before it is converted.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace vela::pybind {

// seconds × 1000 in single precision, truncated toward zero (-1 gives -1000 ms, 0.0004 gives
// 0). NaN raises std::domain_error (ValueError), a count beyond 32 bits, an infinity included,
// std::overflow_error (OverflowError).
inline std::chrono::milliseconds console_timeout(double seconds) {
  if (std::isnan(seconds)) {
    throw std::domain_error("a console time-out cannot be NaN seconds");
  }
  // 2^31 ms are 2147483.648 s: checked in double first, so that the narrowing to float is
  // defined, then again after the single-precision product, which may round up to 2^31.
  constexpr float limit = 2147483648.0F;
  const float milliseconds = std::abs(seconds) < 3e6 ? static_cast<float>(seconds) * 1000.0F : limit;
  if (!(milliseconds >= -limit && milliseconds < limit)) {
    throw std::overflow_error(fmt::format("{} seconds are out of the range of a console time-out", seconds));
  }
  return std::chrono::milliseconds(static_cast<std::int32_t>(milliseconds));
}

}  // namespace vela::pybind
