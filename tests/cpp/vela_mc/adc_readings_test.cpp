// The readings of the simulated analogue front end: phase currents and voltages with their
// offsets, the NTC temperatures and the bus voltage, as 12-bit counts from the motor model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mock/vela_mc/motor_model.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/hw_adc.h"

namespace {

using hw::adc::adc1_group_t;
using hw::adc::adc2_group_t;
using hw::adc::adc3_group_t;

// The tests set quantities in a motor model, let update_mock_values turn them into counts in the
// adapter's three ADC group buffers, and compare the counts. reading() converts and looks up in
// one call, so a change to the model or to the adapter's offsets shows at the next reading. The
// expected counts pin the scaling, the rounding and the limits, where a value beyond 0 to 4095
// stops at the nearer end. The last two tests leave the model out and check the adapter's starting
// state and its offset sums.
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

class AdcReadings : public testing::Test {
 protected:
  // The tests overwrite single fields after this, and nothing here steps the model, so a value
  // stays until it is set again.
  AdcReadings() {
    model.init(vela::motor_hw_params_t{}, vela::initial_state_t{}, vela::env_state_t{});
  }

  template <typename Group>
  std::uint16_t reading(std::size_t index) {
    hw::adc::update_mock_values(adapter, model);
    return std::get<Group>(adapter.groups).buffer[index];
  }

  vela::ADCAdapter adapter;
  vela::motor_model_t model;
};

// A positive current lowers the count: 1 A gives 2047 - 124 = 1923. At 16.5 A exactly 124 counts
// per ampere would leave 1, so the expected 0 shows that the unrounded factor is slightly larger.
// 100 A would come to about -10350 and stops at 0; converting such a float to an unsigned integer
// without a limit is undefined behaviour.
TEST_F(AdcReadings, PhaseCurrentReadsBelowItsOffsetBy124CountsPerAmpere) {
  const struct {
    float amperes;
    std::uint16_t counts;
  } cases[] = {{0.0f, 2047},   {1.0f, 1923},     {-1.0f, 2171},   {16.5f, 0},
               {100.0f, 0},    {-16.5f, 4095},   {-100.0f, 4095}, {kFloatMax, 0},
               {-kFloatMax, 4095}, {kInfinity, 0}, {-kInfinity, 4095}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amperes);
    model.i_phase = {units::current::ampere_t(c.amperes), units::current::ampere_t(c.amperes),
                     units::current::ampere_t(c.amperes)};
    EXPECT_EQ(reading<adc1_group_t>(hw::adc::kPhaseCurrentReading), c.counts);
    EXPECT_EQ(reading<adc2_group_t>(hw::adc::kPhaseCurrentReading), c.counts);
    EXPECT_EQ(reading<adc3_group_t>(hw::adc::kPhaseCurrentReading), c.counts);
  }
}

TEST_F(AdcReadings, EachPhaseHasItsOwnCurrentOffset) {
  adapter.phase_offsets.offsets = {2000, 2047, 2100};
  model.i_phase = {units::current::ampere_t(0.0f), units::current::ampere_t(1.0f),
                   units::current::ampere_t(-1.0f)};
  // U has no current and reads its offset, 2000; V reads 2047 - 124 = 1923; W, at -1 A, reads 2100
  // + 124 = 2224.
  EXPECT_EQ(reading<adc1_group_t>(hw::adc::kPhaseCurrentReading), 2000);
  EXPECT_EQ(reading<adc2_group_t>(hw::adc::kPhaseCurrentReading), 1923);
  EXPECT_EQ(reading<adc3_group_t>(hw::adc::kPhaseCurrentReading), 2224);
  EXPECT_EQ(adapter.getInjADCCurrent_U(), 2000);
  EXPECT_EQ(adapter.getInjADCCurrent_V(), 1923);
  EXPECT_EQ(adapter.getInjADCCurrent_W(), 2224);
}

// The scale is about 66.265 counts per volt, rounded last: 24 V comes to 1590.4, and 48 V to
// 3180.7, which reads 3181 rather than twice 1590. Full scale is reached near 61.8 V.
TEST_F(AdcReadings, VoltagesReadThroughTheDividers) {
  const struct {
    float volts;
    std::uint16_t counts;
  } cases[] = {{24.0f, 1590},     {48.0f, 3181},  {0.0f, 0},          {61.8f, 4095},
               {-5.0f, 0},        {kFloatMax, 4095}, {-kFloatMax, 0}, {kInfinity, 4095},
               {-kInfinity, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volts);
    model.v_phase_sensed = {units::voltage::volt_t(c.volts), units::voltage::volt_t(c.volts),
                            units::voltage::volt_t(c.volts)};
    model.v_bus = units::voltage::volt_t(c.volts);
    EXPECT_EQ(reading<adc1_group_t>(hw::adc::kPhaseVoltageReading), c.counts);
    EXPECT_EQ(reading<adc2_group_t>(hw::adc::kPhaseVoltageReading), c.counts);
    EXPECT_EQ(reading<adc3_group_t>(hw::adc::kPhaseVoltageReading), c.counts);
    EXPECT_EQ(reading<adc2_group_t>(hw::adc::kBusVoltageReading), c.counts);
  }
  // The offset adds to the scaled count, 1590 + 30 = 1620 on adc3. v_bus keeps the -infinity of
  // the loop's last case, hence the 0 for the bus below.
  adapter.voltage_offsets = {10, 20, 30};
  model.v_phase_sensed = {units::voltage::volt_t(24.0f), units::voltage::volt_t(24.0f),
                          units::voltage::volt_t(24.0f)};
  EXPECT_EQ(reading<adc3_group_t>(hw::adc::kPhaseVoltageReading), 1620);
  // The bus reading has no offset.
  EXPECT_EQ(reading<adc2_group_t>(hw::adc::kBusVoltageReading), 0);
}

// An NTC's resistance falls as it warms, and the counts fall with it. 25 C reads 2048, half of
// full scale, where both halves of the divider are equal.
TEST_F(AdcReadings, TemperaturesReadOnTheNtcDividers) {
  const struct {
    float celsius;
    std::uint16_t counts;
  } cases[] = {{40.0f, 1470}, {0.0f, 3079}, {100.0f, 330}, {25.0f, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.celsius);
    model.motor_temp = units::temperature::celsius_t(c.celsius);
    model.env.mcu_temp = units::temperature::celsius_t(c.celsius);
    EXPECT_EQ(reading<adc1_group_t>(hw::adc::kTemperatureReading), c.counts);
    EXPECT_EQ(reading<adc3_group_t>(hw::adc::kTemperatureReading), c.counts);
  }
}

// The NTC's curve leaves the float range below about -234 C; the model's winding goes down to
// absolute zero and the environment's MCU temperature anywhere. Colder than the sensor tells
// reads its cold end, as an open sensor does, never the hot end.
TEST_F(AdcReadings, TemperaturesReadTheEndOfTheirSideBeyondTheSensorsRange) {
  // An NTC curve uses the reciprocal of the absolute temperature, which has no value at -273.15 C
  // and is negative at -300 C; taken as it comes, that would look like a very hot sensor. Such
  // inputs must stay at 4095, while the hot side ends at 0.
  const struct {
    float celsius;
    std::uint16_t counts;
  } cases[] = {
      {-200.0f, 4095},     {-233.0f, 4095}, {-234.0f, 4095},   {-237.0f, 4095},
      {-265.0f, 4095},     {-273.0f, 4095}, {-273.15f, 4095},  {-300.0f, 4095},
      {-kFloatMax, 4095},  {-kInfinity, 4095},
      {1085.0f, 0},        {1e6f, 0},       {kFloatMax, 0},    {kInfinity, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.celsius);
    model.motor_temp = units::temperature::celsius_t(c.celsius);
    model.env.mcu_temp = units::temperature::celsius_t(c.celsius);
    EXPECT_EQ(reading<adc1_group_t>(hw::adc::kTemperatureReading), c.counts);
    EXPECT_EQ(reading<adc3_group_t>(hw::adc::kTemperatureReading), c.counts);
  }
}

// The planted values must outlive a conversion: it writes single entries and does not clear the
// buffers.
TEST_F(AdcReadings, UnsimulatedInputsKeepTheirReadings) {
  std::get<adc1_group_t>(adapter.groups).buffer[2] = 111;
  std::get<adc2_group_t>(adapter.groups).buffer[3] = 222;
  std::get<adc3_group_t>(adapter.groups).buffer[2] = 333;
  hw::adc::update_mock_values(adapter, model);
  EXPECT_EQ(std::get<adc1_group_t>(adapter.groups).buffer[2], 111);
  EXPECT_EQ(std::get<adc2_group_t>(adapter.groups).buffer[3], 222);
  EXPECT_EQ(std::get<adc3_group_t>(adapter.groups).buffer[2], 333);
}

// NaN compares false with both bounds, so limiting to a range does not by itself catch it. The
// result is 0 even for a current, whose resting count would be 2047.
TEST_F(AdcReadings, QuantityWithoutAValueReadsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  model.i_phase[0] = units::current::ampere_t(nan);
  model.v_bus = units::voltage::volt_t(nan);
  model.motor_temp = units::temperature::celsius_t(nan);
  EXPECT_EQ(reading<adc1_group_t>(hw::adc::kPhaseCurrentReading), 0);
  EXPECT_EQ(reading<adc2_group_t>(hw::adc::kBusVoltageReading), 0);
  EXPECT_EQ(reading<adc1_group_t>(hw::adc::kTemperatureReading), 0);
}

TEST(AdcAdapter, StartsAtMidScaleUncalibrated) {
  const vela::ADCAdapter adapter;
  EXPECT_EQ(adapter.phase_offsets.offsets, (std::array<std::uint16_t, 3>{2047, 2047, 2047}));
  EXPECT_FALSE(adapter.phase_offsets.calibrated);
  EXPECT_EQ(adapter.phase_offsets.count, 0u);
  EXPECT_EQ(adapter.voltage_offsets, (std::array<std::uint16_t, 3>{0, 0, 0}));
  EXPECT_EQ(adapter.read_calibrated_VREFINT(), 0);
  EXPECT_FLOAT_EQ(adapter.read_calibrated_vrefint().value(), 3.3f);
}

// Adding samples leaves the offsets as they were. reset() clears the sums, the count and the
// calibrated mark but keeps the last offsets, so there is still one to read with while a new
// measurement adds up.
TEST(AdcAdapter, OffsetSamplesAddUpUntilAReset) {
  vela::phase_adc_offsets_t offsets;
  offsets.offsets = {1, 2, 3};
  offsets.calibrated = true;
  offsets.add_adc_sample(2000, 2047, 4095);
  offsets.add_adc_sample(2002, 2047, 4095);
  EXPECT_EQ(offsets.sums, (std::array<std::int32_t, 3>{4002, 4094, 8190}));
  EXPECT_EQ(offsets.count, 2u);
  offsets.reset();
  EXPECT_EQ(offsets.sums, (std::array<std::int32_t, 3>{0, 0, 0}));
  EXPECT_EQ(offsets.count, 0u);
  EXPECT_FALSE(offsets.calibrated);
  EXPECT_EQ(offsets.offsets, (std::array<std::uint16_t, 3>{1, 2, 3}));  // kept
}

}  // namespace
