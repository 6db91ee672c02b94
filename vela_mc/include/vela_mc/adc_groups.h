// The ADC conversion groups of the board: three regular sequences of four analogue inputs, one
// per ADC, each with its buffer of 12-bit readings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

namespace gpio {

// The board's analogue inputs, by pin number.
enum class MCio : std::uint8_t {
  AIN_SPARE_0 = 0,   // not simulated
  V_BUS = 1,         // bus voltage divider
  V_PHASE_U = 2,     // phase terminal voltage dividers
  V_PHASE_V = 3,
  V_PHASE_W = 4,
  I_PHASE_U = 5,     // phase current shunt amplifiers
  I_PHASE_V = 6,
  I_PHASE_W = 7,
  // NTC temperature sensors: the firmware reads the one on ADC1 as the board temperature;
  // the simulation feeds it the motor's winding temperature, and the one on ADC3 the MCU's.
  TEMP_NTC_3 = 15,
  TEMP_NTC_1 = 16,
  AIN_SPARE_18 = 18,  // not simulated
  AIN_SPARE_19 = 19,  // not simulated
};

}  // namespace gpio

namespace hw::adc {

enum class AdcUnit : std::uint8_t { ADC1 = 1, ADC2 = 2, ADC3 = 3 };

// One ADC converting four inputs in this order.
template <AdcUnit Unit, gpio::MCio... Channels>
struct ADCRegularSequence {
  static_assert(sizeof...(Channels) == 4, "a regular sequence converts four inputs");
  static constexpr AdcUnit unit = Unit;
  static constexpr std::array<gpio::MCio, 4> channels{Channels...};
};

// The readings of one sequence, one per input in sequence order (0 to 4095).
template <typename Sequence>
struct ADCRegularGroup {
  using sequence = Sequence;
  std::array<std::uint16_t, 4> buffer{};
};

using adc1_group_t =
    ADCRegularGroup<ADCRegularSequence<AdcUnit::ADC1, gpio::MCio::V_PHASE_U, gpio::MCio::I_PHASE_U,
                                       gpio::MCio::AIN_SPARE_19, gpio::MCio::TEMP_NTC_1>>;
using adc2_group_t =
    ADCRegularGroup<ADCRegularSequence<AdcUnit::ADC2, gpio::MCio::V_PHASE_V, gpio::MCio::I_PHASE_V,
                                       gpio::MCio::V_BUS, gpio::MCio::AIN_SPARE_18>>;
using adc3_group_t =
    ADCRegularGroup<ADCRegularSequence<AdcUnit::ADC3, gpio::MCio::V_PHASE_W, gpio::MCio::I_PHASE_W,
                                       gpio::MCio::AIN_SPARE_0, gpio::MCio::TEMP_NTC_3>>;

// The three groups, ADC1 to ADC3; pick one by type with std::get.
using adc_groups_t = std::tuple<adc1_group_t, adc2_group_t, adc3_group_t>;

// Positions of the readings within each group's buffer.
inline constexpr std::size_t kPhaseVoltageReading = 0;  // all three groups
inline constexpr std::size_t kPhaseCurrentReading = 1;  // all three groups
inline constexpr std::size_t kBusVoltageReading = 2;    // ADC2
inline constexpr std::size_t kTemperatureReading = 3;   // ADC1 and ADC3

// The largest reading of the 12-bit converter, its full scale.
inline constexpr std::uint16_t kFullScaleReading = 4095;

}  // namespace hw::adc
