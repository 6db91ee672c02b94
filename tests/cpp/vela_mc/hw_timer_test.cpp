// The timer layer's arithmetic on the 275 MHz timer clock: the dead-time field, top values
// and the PWM period, and the counting-direction test.
#include "vela_mc/hw_timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mock/vela_mc/tim_registers.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace {

using units::frequency::hertz_t;
using units::time::nanosecond_t;
using vela_test::thrown_message;

// Checks the timer arithmetic twice over: first as pure calculations with the clock or frequency
// passed in, then against the mock register blocks that the same functions read. Results that
// cannot be represented are covered too: the dead-time field reports them as all ones, the top
// value by throwing. The mock registers are shared by the tests running on one thread, so a test
// that writes them must put zeros back. The last test shows that another thread gets blocks of its
// own.
TEST(HwTimer, DeadTimeEncodesInTheFourRangesOfTheField) {
  // At 275 MHz one tick is 3.6363637 ns.
  constexpr float kTickNs = 1e9f / 275e6f;
  struct dtg_case_t {
    float ticks;
    std::uint32_t field;
  };
  const dtg_case_t cases[] = {
      // Whole ticks up to 127.
      {0.0f, 0x00}, {10.0f, 10}, {127.0f, 0x7F},
      // 0x80 + (ticks / 2 - 64).
      {128.0f, 0x80}, {200.0f, 0x80 | 36}, {254.0f, 0xBF},
      // 0xC0 + (ticks / 8 - 32), then 0xE0 + (ticks / 16 - 32).
      {256.0f, 0xC0}, {504.0f, 0xDF}, {512.0f, 0xE0}, {1008.0f, 0xFF},
      // Too long for the field.
      {1009.0f, 0xFFFFFFFF}, {1e6f, 0xFFFFFFFF},
  };
  for (const dtg_case_t& c : cases) {
    SCOPED_TRACE(c.ticks);
    // The ticks go in as nanoseconds and must come back as the same count. For example 200 ticks
    // are about 727.3 ns and encode as 0x80 + (200 / 2 - 64) = 0x80 + 36.
    EXPECT_EQ(hw::timer::calculate_DTG_reg(nanosecond_t(c.ticks * kTickNs), hertz_t(275e6f)),
              c.field);
  }
}

// A negative, NaN or infinitely negative time gives the same 0xFFFFFFFF as one that is too long.
// Encodable times give at most 0xFF, so a caller can tell the two apart.
TEST(HwTimer, DeadTimeWithoutAnEncodingIsAllOnes) {
  for (const float dead_ns : {-1.0f, std::nanf(""), -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(dead_ns);
    EXPECT_EQ(hw::timer::calculate_DTG_reg(nanosecond_t(dead_ns), hertz_t(275e6f)), 0xFFFFFFFFu);
  }
}

// 275 MHz / 20 kHz is exactly 13750. A negative frequency rounds away from zero, -9166.67 to
// -9167, and 1 GHz gives 0.275, which rounds to a top of 0 without an error.
TEST(HwTimer, TopValueRoundsTheTimerClockOverTheFrequency) {
  EXPECT_EQ(hw::timer::freq_to_top(hertz_t(20000.0f)), 13750);
  EXPECT_EQ(hw::timer::freq_to_top(hertz_t(30000.0f)), 9167);  // 9166.67 rounds up
  EXPECT_EQ(hw::timer::freq_to_top(hertz_t(-30000.0f)), -9167);
  EXPECT_EQ(hw::timer::freq_to_top(hertz_t(1e9f)), 0);
}

// Zero and NaN have no usable quotient, and 275e6 / 1e-20 = 2.75e28 is beyond any 64-bit integer,
// so these throw where 1 GHz above returns 0.
TEST(HwTimer, FrequencyWithoutATopIsAnError) {
  EXPECT_EQ(thrown_message([] { hw::timer::freq_to_top(hertz_t(0.0f)); }),
            "no timer top for a frequency of 0 Hz");
  EXPECT_EQ(thrown_message([] { hw::timer::freq_to_top(hertz_t(std::nanf(""))); }),
            "no timer top for a frequency of nan Hz");
  EXPECT_EQ(thrown_message([] { hw::timer::freq_to_top(hertz_t(1e-20f)); }),
            "no timer top for a frequency of 1e-20 Hz");
}

// Clears the TIM1 words its tests write, even when an expectation fails, so that no later test on
// this thread starts from a leftover top or direction bit.
class HwTimerRegisters : public testing::Test {
 protected:
  ~HwTimerRegisters() override {
    TIM1->top = 0;
    TIM1->control = 0;
  }
};

TEST_F(HwTimerRegisters, PwmPeriodIsTheTopOverTheTimerClock) {
  const struct {
    std::uint32_t top;
    // The period in microseconds is top / 275, so 11000 gives 40. A top of 0 gives a period of 0.
    float period_us;
  } cases[] = {{11000, 40.0f}, {13750, 50.0f}, {9166, 33.330910f}, {0, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    TIM1->top = c.top;
    EXPECT_FLOAT_EQ(hw::timer::get_pwm_period().value(), c.period_us);
  }
}

TEST_F(HwTimerRegisters, CountingDirectionIsBitZeroOfTheControlWord) {
  // Every bit but bit zero is set, so a test of any other bit would wrongly report counting down.
  TIM1->control = 0xFFFFFFFE;
  EXPECT_FALSE(hw::timer::is_counting_down(TIM1));
  TIM1->control = 1;
  EXPECT_TRUE(hw::timer::is_counting_down(TIM1));
  // TIM2 still holds zero while TIM1 counts down, which shows that the direction comes from the
  // block passed in.
  EXPECT_FALSE(hw::timer::is_counting_down(TIM2));
}

TEST(TimerRegisters, EachThreadHasItsOwnZeroedBlocksWithTheirCompareReferences) {
  TIM1->top = 77;
  // Starts at 1 so that the expected 0 can only come from the other thread's read.
  std::uint32_t other_top = 1;
  bool references_own_block = false;
  vela::testing::on_new_thread(
      [&] {
        other_top = TIM1->top;
        references_own_block = true;
        for (TIM_TypeDef& block : mock::tim_collection) {
          for (std::size_t k = 0; k < 3; ++k) {
            // The references must point into the same block. If they pointed into another thread's
            // copy, a write through compare_ref would miss compare.
            references_own_block &= block.compare_ref[k] == &block.compare[k];
          }
        }
        references_own_block &= hw::timer::TIM_PWM == TIM1 && hw::timer::TIM_SAMP == TIM2 &&
                                hw::timer::TIM_ABZ == TIM4 && hw::timer::TIM_Chrono == TIM5;
      },
      "the other thread's look at its blocks");
  // This test does not use the fixture, so it has to clear the top itself.
  TIM1->top = 0;
  EXPECT_EQ(other_top, 0u);
  EXPECT_TRUE(references_own_block);
}

}  // namespace
