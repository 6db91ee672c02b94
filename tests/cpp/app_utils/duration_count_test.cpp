// Checked conversions of seconds and time-delta parts into durations, and of durations into
// time-delta parts: truncation toward zero, exact large values, and errors instead of counts
// out of range.
#include "app_utils/duration_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr double inf = std::numeric_limits<double>::infinity();

struct seconds_case {
  double seconds;
  std::int64_t count;
};

TEST(DurationFromSeconds, TruncatesTowardZero) {
  const std::vector<seconds_case> in_milliseconds = {
      {1.5, 1500},  {1.9999, 1999}, {-1.9999, -1999},          {1e-4, 0},
      {-1e-4, 0},   {-0.0, 0},      {1e15, 1000000000000000000}, {-9.2e15, -9200000000000000000},
  };
  for (const auto& c : in_milliseconds) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.count, app_utils::durationFromSeconds<milliseconds>(c.seconds).count());
  }
  const std::vector<seconds_case> in_microseconds = {
      {1.5, 1500000}, {1.9999, 1999900}, {-1.9999, -1999900}, {1e-4, 100}, {-1e-4, -100},
  };
  for (const auto& c : in_microseconds) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.count, app_utils::durationFromSeconds<microseconds>(c.seconds).count());
  }
}

TEST(DurationFromSeconds, RefusesNaNAndCountsOutOfRange) {
  EXPECT_THROW(app_utils::durationFromSeconds<milliseconds>(std::nan("")), std::domain_error);
  for (const double seconds : {inf, -inf, 1e16, -1e16, 9.3e15, 1e300}) {
    SCOPED_TRACE(seconds);
    EXPECT_THROW(app_utils::durationFromSeconds<milliseconds>(seconds), std::overflow_error);
  }
  // 2^63 ms is one past the largest count; -2^63 ms is the lowest.
  EXPECT_THROW(app_utils::durationFromSeconds<milliseconds>(9223372036854775.808),
               std::overflow_error);
  EXPECT_EQ(std::numeric_limits<std::int64_t>::min(),
            app_utils::durationFromSeconds<milliseconds>(-9223372036854775.808).count());
  // A 32-bit count has its own range.
  using short_milliseconds = std::chrono::duration<std::int32_t, std::milli>;
  EXPECT_EQ(2147483647, app_utils::durationFromSeconds<short_milliseconds>(2147483.6479).count());
  EXPECT_THROW(app_utils::durationFromSeconds<short_milliseconds>(2147483.648),
               std::overflow_error);
}

TEST(DurationFromParts, SumsExactlyAndTruncatesTowardZero) {
  EXPECT_EQ(1500, app_utils::durationFromParts<milliseconds>(0, 1, 500000).count());
  EXPECT_EQ(1, app_utils::durationFromParts<milliseconds>(0, 0, 1999).count());
  // -1999 us as a time delta holds it: -1 day + 86399 s + 998001 us.
  EXPECT_EQ(-1, app_utils::durationFromParts<milliseconds>(-1, 86399, 998001).count());
  EXPECT_EQ(-1999000, app_utils::durationFromParts<nanoseconds>(-1, 86399, 998001).count());
  // The largest time delta: exact in milliseconds, beyond 64 bits in microseconds.
  EXPECT_EQ(86399999999999999,
            app_utils::durationFromParts<milliseconds>(999999999, 86399, 999999).count());
  EXPECT_THROW(app_utils::durationFromParts<microseconds>(999999999, 86399, 999999),
               std::overflow_error);
  EXPECT_THROW(app_utils::durationFromParts<microseconds>(-999999999, 0, 0), std::overflow_error);
}

struct parts_case {
  std::int64_t milliseconds;
  app_utils::time_delta_parts parts;
};

TEST(TimeDeltaParts, SplitsWithTheSignOfTheDuration) {
  const std::vector<parts_case> cases = {
      {1500, {0, 1, 500000}},
      {-1, {0, 0, -1000}},
      {-86400001, {-1, 0, -1000}},
      {std::numeric_limits<std::int64_t>::max(), {106751991167, 25975, 807000}},
      {std::numeric_limits<std::int64_t>::min(), {-106751991167, -25975, -808000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    const auto parts = app_utils::timeDeltaParts(milliseconds(c.milliseconds));
    EXPECT_EQ(c.parts.days, parts.days);
    EXPECT_EQ(c.parts.seconds, parts.seconds);
    EXPECT_EQ(c.parts.microseconds, parts.microseconds);
  }
  // Finer ticks are cut toward zero to whole microseconds.
  EXPECT_EQ(1, app_utils::timeDeltaParts(nanoseconds(1999)).microseconds);
  EXPECT_EQ(-1, app_utils::timeDeltaParts(nanoseconds(-1999)).microseconds);
}

}  // namespace
