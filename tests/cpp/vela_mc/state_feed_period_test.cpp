// The state feed's period in ticks for the frequencies a host may ask for.
#include "vela_mc/state_feed_period.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct PeriodCase {
  float hz;
  std::optional<sysinterval_t> ticks;
};

class StateFeedPeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(StateFeedPeriod, FollowsTheFrequencyRules) {
  EXPECT_EQ(vela::state_feed_period_ticks(units::frequency::hertz_t(GetParam().hz)),
            GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, StateFeedPeriod,
    testing::Values(PeriodCase{30.0f, 333},      // 33,333 us truncated to ticks
                    PeriodCase{1000.0f, 10},     // the fastest
                    PeriodCase{1.0f, 10000},
                    PeriodCase{7.0f, 1428},      // 142,857 us
                    PeriodCase{2000.0f, std::nullopt},  // too fast: ignored
                    PeriodCase{0.0f, TIME_INFINITE},    // off
                    PeriodCase{-5.0f, TIME_INFINITE},
                    PeriodCase{std::numeric_limits<float>::quiet_NaN(), TIME_INFINITE},
                    PeriodCase{0.0004f, TIME_INFINITE},  // beyond a signed 32-bit microsecond count
                    PeriodCase{0.0009765625f, 10240000}));  // 1,024 s

}  // namespace
