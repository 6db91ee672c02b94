// The conversions and filters behind the fault checks: bus voltage, board temperature, the
// consecutive-sample supply check, the mismatch filter and the self-clearing set.
#include "vela_mc/fault_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using vela::FaultType;
using vela::FaultType_wrapper_t;
using units::voltage::volt_t;

// The functions tested here keep no state of their own: the supply check and the mismatch filter
// update a count or a filter value that the caller passes in, so a test can start from any state
// and carry it from sample to sample. The conversions turn a 12-bit count into volts or degrees,
// with special handling at the ends of the range. The self-clearing set is read out code by code
// and compared as a whole.
TEST(SelfClearingFaults, AreTheSupplyCurrentOverheatMismatchAndHeartbeatFaults) {
  std::vector<int> clearing;
  for (int code = 0; code <= 13; ++code) {
    if (vela::is_self_clearing(static_cast<FaultType>(code))) clearing.push_back(code);
  }
  EXPECT_EQ(clearing, (std::vector<int>{1, 2, 4, 5, 6, 12, 13}));
  // Codes outside the tested range, above or below, must be answered as not self-clearing.
  EXPECT_FALSE(vela::is_self_clearing(static_cast<FaultType>(40)));
  EXPECT_FALSE(vela::is_self_clearing(static_cast<FaultType>(-1)));
}

TEST(BusVoltage, ScalesTheCountThroughTheDivider) {
  EXPECT_FLOAT_EQ(vela::bus_voltage_from_count(0).value(), 0.0f);
  // The scale is linear, about 0.0151 V a count, so 1590 counts give 23.996 V.
  EXPECT_NEAR(vela::bus_voltage_from_count(4095).value(), 61.8f, 1e-4f);
  // 24 V reads as about 1590 counts.
  EXPECT_NEAR(vela::bus_voltage_from_count(1590).value(), 24.0f, 0.02f);
}

// A full-scale count may stand for any higher voltage. When the maximum is at or above what 4095
// can show, the judged value becomes infinity, so a comparison with the maximum can still trip.
// With a maximum of 52 V the plain 61.8 V is already above it and is kept, and 4094 is never
// raised.
TEST(BusVoltage, AFullScaleCountIsJudgedAboveAMaximumItCannotShow) {
  const float inf = std::numeric_limits<float>::infinity();
  // Taken from the conversion itself so that the row with the maximum equal to full scale tests
  // exact equality.
  const float full_scale = vela::bus_voltage_from_count(4095).value();
  const struct {
    std::uint16_t count;
    float max;
    float judged;
  } cases[] = {
      {4095, 100.0f, inf},         {4095, 61.81f, inf},          {4095, full_scale, inf},
      {4095, 52.0f, full_scale},   {4094, 100.0f, vela::bus_voltage_from_count(4094).value()},
      {1590, 52.0f, vela::bus_voltage_from_count(1590).value()}, {0, 52.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " against " << c.max);
    EXPECT_EQ(vela::judged_bus_voltage(c.count, volt_t(c.max)).value(), c.judged);
  }
}

TEST(BoardTemperature, FollowsTheNtcCurve) {
  // Half scale is the NTC's 10 kOhm: 25 C.
  EXPECT_NEAR(vela::board_temperature_from_count(2047).value(), 25.01f, 0.01f);
  // Three times the resistance: about 0.2 C; a third: about 54.7 C.
  EXPECT_NEAR(vela::board_temperature_from_count(3072).value(), 0.18f, 0.05f);
  // The resistance ratio is count / (4095 - count): 1024 / 3071 is about a third, 3072 / 1023
  // about three. A higher count therefore means a colder board.
  EXPECT_NEAR(vela::board_temperature_from_count(1024).value(), 54.74f, 0.05f);
}

// Every count between the ends, bit for bit, so that handling the ends changes none of them:
// the values are the conversion's own results, printed with printf("%a") from a build with the
// project's release flags (-O2).
TEST(BoardTemperature, CountsBetweenTheEndsReadExactlyAsTheCurveGives) {
  struct Case {
    std::uint16_t count;
    float celsius;
  };
  // Hexadecimal floats give the exact binary value, so EXPECT_EQ needs no tolerance and no decimal
  // rounding comes in.
  constexpr Case kCases[] = {
      {1, 0x1.53967p+9f},      // 679.175 C: the hottest a count tells
      {2, 0x1.09f50cp+9f},     // 531.914
      {3, 0x1.d11e42p+8f},     // 465.118
      {10, 0x1.3f16e6p+8f},    // 319.089
      {100, 0x1.3724f8p+7f},   // 155.572
      {330, 0x1.901fc8p+6f},   // 100.031
      {1024, 0x1.b5f03p+5f},   // 54.742
      {1470, 0x1.3ff72p+5f},   // 39.996
      {2047, 0x1.90314p+4f},   // 25.012
      {2048, 0x1.8fcecp+4f},   // 24.988
      {3072, 0x1.6cp-3f},      // 0.178
      {3079, -0x1.74p-7f},     // -0.011
      {4000, -0x1.6ae86p+5f},  // -45.363
      {4093, -0x1.68ca2p+6f},  // -90.197
      {4094, -0x1.81a204p+6f}, // -96.408: the coldest a count tells
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(vela::board_temperature_from_count(c.count).value(), c.celsius);
  }
}

TEST(BoardTemperature, ACountOfZeroReadsHotterThanAnyCount) {
  // Below half a count: the temperature half a count tells, about 892 C.
  const float zero = vela::board_temperature_from_count(0).value();
  EXPECT_EQ(zero, 0x1.be2978p+9f);
  // Keeps the order of the curve at its hot end: a lower count never reads colder, so a zero count
  // still looks like overheating.
  EXPECT_GT(zero, vela::board_temperature_from_count(1).value());
}

TEST(BoardTemperature, AnOpenSensorReadsAbsoluteZero) {
  // At 4095 the divisor 4095 - count is zero, which means endless resistance; the result is the
  // curve's limit, 0 K.
  EXPECT_FLOAT_EQ(vela::board_temperature_from_count(4095).value(), -273.15f);
}

// All calls to sample share the member count, which supply_check updates, so successive calls act
// as consecutive samples against limits of 8 V and 52 V.
class SupplyCheck : public testing::Test {
 protected:
  FaultType sample(float volts) {
    return vela::supply_check(count, volt_t(volts), volt_t(8.0f), volt_t(52.0f));
  }
  std::int32_t count = 0;
};

TEST_F(SupplyCheck, RaisesUnderVoltageOnTheEighthLowSampleNotTheSeventh) {
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(sample(5.0f), FaultType_wrapper_t::NoFault) << i;
  EXPECT_EQ(sample(5.0f), FaultType_wrapper_t::UnderVoltage);
  EXPECT_EQ(sample(5.0f), FaultType_wrapper_t::UnderVoltage);  // and on every one after
}

TEST_F(SupplyCheck, ASampleInRangeStartsTheCountAgain) {
  for (int i = 0; i < 7; ++i) sample(60.0f);
  // One good sample sets the count to zero, so the seven high ones before it are forgotten and
  // eight new ones are needed.
  EXPECT_EQ(sample(24.0f), FaultType_wrapper_t::NoFault);
  EXPECT_EQ(count, 0);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sample(60.0f), FaultType_wrapper_t::NoFault);
  EXPECT_EQ(sample(60.0f), FaultType_wrapper_t::OverVoltage);
}

// Both comparisons are strict; if a limit counted as out of range, these twenty samples would
// raise a fault at the eighth.
TEST_F(SupplyCheck, TheLimitsThemselvesAreInRange) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sample(8.0f), FaultType_wrapper_t::NoFault);
    EXPECT_EQ(sample(52.0f), FaultType_wrapper_t::NoFault);
  }
}

TEST_F(SupplyCheck, UnderAndOverVoltageShareTheCountAndTheEighthSampleNamesTheFault) {
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(sample(i % 2 == 0 ? 5.0f : 60.0f), FaultType_wrapper_t::NoFault);
  }
  EXPECT_EQ(sample(60.0f), FaultType_wrapper_t::OverVoltage);
  // The count is still past its limit from the first run; without this reset the very next low
  // sample would fault.
  count = 0;
  for (int i = 0; i < 7; ++i) sample(i % 2 == 0 ? 60.0f : 5.0f);
  EXPECT_EQ(sample(5.0f), FaultType_wrapper_t::UnderVoltage);
}

TEST_F(SupplyCheck, ALastingFaultDoesNotOverflowTheCount) {
  // Two plain increments from here would overflow a signed integer, which is undefined behaviour.
  // The count has to stop growing instead, and from zero it stops at kSupplySamplesTolerated + 1.
  count = std::numeric_limits<std::int32_t>::max() - 1;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample(5.0f), FaultType_wrapper_t::UnderVoltage);
  EXPECT_GT(count, 0);
  count = 0;
  for (int i = 0; i < 1000; ++i) sample(5.0f);
  EXPECT_EQ(count, vela::kSupplySamplesTolerated + 1);
}

// 2.5 A is above a tenth of 20 A, so each check moves the filter a thousandth of the way towards
// 1. After n checks it is 1 - 0.999^n: 0.2997 at 356 and 0.3004 at 357, so the fault level lies at
// about 0.3.
TEST(MismatchFilter, APersistentMismatchFaultsOnThe357thCheck) {
  float filter = 0.0f;
  const units::current::ampere_t max(20.0f);
  int first = 0;
  for (int check = 1; check <= 400 && first == 0; ++check) {
    if (vela::mismatch_filter_update(filter, units::current::ampere_t(2.5f), max)) first = check;
  }
  EXPECT_EQ(first, 357);
}

TEST(MismatchFilter, AnUnbalanceOfATenthOfTheMaximumIsNoMismatch) {
  float filter = 0.5f;
  // Exactly a tenth is not a mismatch, so the filter falls, but 0.4995 is still over the fault
  // level and the call returns true.
  EXPECT_TRUE(vela::mismatch_filter_update(filter, units::current::ampere_t(2.0f),
                                           units::current::ampere_t(20.0f)));
  EXPECT_FLOAT_EQ(filter, 0.5f - 0.5f * 0.001f);
  // 2000 balanced checks shrink the filter to about 0.07, well under the fault level.
  for (int i = 0; i < 2000; ++i) {
    vela::mismatch_filter_update(filter, units::current::ampere_t(0.0f),
                                 units::current::ampere_t(20.0f));
  }
  EXPECT_FALSE(vela::mismatch_filter_update(filter, units::current::ampere_t(0.0f),
                                            units::current::ampere_t(20.0f)));
}

}  // namespace
