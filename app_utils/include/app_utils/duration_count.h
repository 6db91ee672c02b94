// Checked conversions between outside time values and std::chrono durations with a signed
// integer count: a number of seconds given as a double (as Python floats are), and the days,
// seconds and microseconds of a time delta. A value whose count does not fit is an error, never
// a wrapped count or the undefined result of converting an out-of-range float to an integer.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <ratio>
#include <stdexcept>

#include <fmt/format.h>

namespace app_utils {

template <class Duration>
concept integer_duration =
    std::same_as<Duration, std::chrono::duration<typename Duration::rep,
                                                 typename Duration::period>> &&
    std::signed_integral<typename Duration::rep>;

// seconds in units of Duration, truncated toward zero (1.9999 s is 1999 ms, -1.9999 s is
// -1999 ms). Throws std::domain_error for NaN and std::overflow_error for an infinity or a
// count beyond Duration's count type.
template <integer_duration Duration>
Duration durationFromSeconds(double seconds) {
  using rep = typename Duration::rep;
  using per_second = std::ratio_divide<std::ratio<1>, typename Duration::period>;
  if (std::isnan(seconds)) {
    throw std::domain_error("a duration cannot be NaN seconds");
  }
  const double count = std::trunc(seconds * static_cast<double>(per_second::num) /
                                  static_cast<double>(per_second::den));
  // The lowest count, -2^(bits-1), is exact as a double, and so is its negation, the first
  // count above the range.
  constexpr double lowest = static_cast<double>(std::numeric_limits<rep>::min());
  if (!(count >= lowest && count < -lowest)) {
    throw std::overflow_error(fmt::format("{} seconds are out of the range of a duration", seconds));
  }
  return Duration(static_cast<rep>(count));
}

// ((days * 86400 + seconds) * 1000000 + microseconds) microseconds in units of Duration,
// truncated toward zero. Exact for any parts: the sum is taken in 128 bits. Throws
// std::overflow_error when the count does not fit Duration's count type.
template <integer_duration Duration>
Duration durationFromParts(std::int64_t days, std::int64_t seconds, std::int64_t microseconds) {
  using rep = typename Duration::rep;
  using per_microsecond = std::ratio_divide<std::micro, typename Duration::period>;
  const __int128 total_microseconds =
      (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
  const __int128 count = total_microseconds * per_microsecond::num / per_microsecond::den;
  if (count < std::numeric_limits<rep>::min() || count > std::numeric_limits<rep>::max()) {
    throw std::overflow_error(fmt::format("{} days, {} s and {} us are out of the range of a duration",
                                          days, seconds, microseconds));
  }
  return Duration(static_cast<rep>(count));
}

// A duration split as a time delta takes it, truncated toward zero to whole microseconds.
// Every part has the sign of the duration.
struct time_delta_parts {
  std::int64_t days;
  std::int32_t seconds;       // below 86400 in magnitude
  std::int32_t microseconds;  // below 1000000 in magnitude
};

template <integer_duration Duration>
time_delta_parts timeDeltaParts(Duration duration) {
  // Ticks of at most a day: the days then fit the count type, and the microseconds 128 bits.
  static_assert(std::ratio_less_equal_v<typename Duration::period, std::ratio<86400>>);
  using microseconds_per_tick = std::ratio_divide<typename Duration::period, std::micro>;
  constexpr __int128 microseconds_per_day = __int128{86400} * 1000000;
  const __int128 total = static_cast<__int128>(duration.count()) * microseconds_per_tick::num /
                         microseconds_per_tick::den;
  const __int128 within_day = total % microseconds_per_day;
  return {static_cast<std::int64_t>(total / microseconds_per_day),
          static_cast<std::int32_t>(within_day / 1000000),
          static_cast<std::int32_t>(within_day % 1000000)};
}

}  // namespace app_utils
