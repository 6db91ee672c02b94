// The simulated ADC's interrupt handlers and the readings of the analogue front end it converts.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app_utils/exception.h"
#include "mock/vela_mc/motor_model.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/hw_timer.h"

namespace hw::adc {

constinit thread_local adc_handler_t m_adc_regular_handler = nullptr;
constinit thread_local adc_handler_t m_adc_injected_handler = nullptr;

namespace {

// The analogue front end of the board.
constexpr float kFullScaleCounts = 4095.0f;
constexpr float kFullScaleVolts = 3.3f;
constexpr float kShuntOhms = 0.002f;
constexpr float kCurrentGain = 50.0f;
constexpr float kDividerRatio = 18.727272f;  // bus and phase terminals
// NTC of 10 kOhm at 25 degC (1 / 298.15 K) with B = 3610, below a 10 kOhm fixed resistor.
constexpr float kNtcOhmsAt25 = 10000.0f;
constexpr float kInverse25CelsiusInKelvin = 0.0033540165f;
constexpr float kNtcB = 3610.0f;
constexpr float kFixedOhms = 10000.0f;

float round_half_away(float x) { return x > 0.0f ? std::trunc(x + 0.5f) : std::trunc(x - 0.5f); }

// counts rounded, plus offset, clamped to the 12-bit range; fmax turns NaN into 0.
std::uint16_t reading(float counts, std::uint16_t offset) {
  const float value = round_half_away(counts) + static_cast<float>(offset);
  return static_cast<std::uint16_t>(std::fmin(std::fmax(value, 0.0f), kFullScaleCounts));
}

float current_counts(units::current::ampere_t current) {
  return kFullScaleCounts * (((-current.value()) * kShuntOhms) * kCurrentGain) / kFullScaleVolts;
}

float voltage_counts(units::voltage::volt_t voltage) {
  return kFullScaleCounts * (voltage.value() / kDividerRatio) / kFullScaleVolts;
}

float temperature_counts(float celsius) {
  const float kelvin = celsius + 273.15f;
  const float ntc = kNtcOhmsAt25 * std::exp(kNtcB * (1.0f / kelvin - kInverse25CelsiusInKelvin));
  // The NTC's resistance grows without bound as it cools: below about -234 C (39 K) it leaves
  // the float range, and at absolute zero and below the curve has no value. The divider then
  // sits at its full scale, as with an open sensor; infinity over infinity would read NaN,
  // count 0, the hot end.
  if (kelvin <= 0.0f || std::isinf(ntc)) return kFullScaleCounts;
  return kFullScaleCounts * ntc / (ntc + kFixedOhms);
}

}  // namespace

void set_adc_interrupt_handlers(adc_handler_t regular, adc_handler_t injected) {
  if (hw::timer::is_started()) {
    THROW_APP_EXCEPTION("timer should be stopped when updating handlers");
  }
  m_adc_regular_handler = regular;
  m_adc_injected_handler = injected;
}

void update_mock_values(vela::ADCAdapter& adapter, const vela::motor_model_t& model) {
  for (std::size_t phase = 0; phase < 3; ++phase) {
    adapter.phase_readings(phase)[kPhaseCurrentReading] =
        reading(current_counts(model.i_phase[phase]), adapter.phase_offsets.offsets[phase]);
  }
  for (std::size_t phase = 0; phase < 3; ++phase) {
    adapter.phase_readings(phase)[kPhaseVoltageReading] =
        reading(voltage_counts(model.v_phase_sensed[phase]), adapter.voltage_offsets[phase]);
  }
  std::get<adc3_group_t>(adapter.groups).buffer[kTemperatureReading] =
      reading(temperature_counts(model.env.mcu_temp.value()), 0);
  std::get<adc1_group_t>(adapter.groups).buffer[kTemperatureReading] =
      reading(temperature_counts(model.motor_temp.value()), 0);
  std::get<adc2_group_t>(adapter.groups).buffer[kBusVoltageReading] =
      reading(voltage_counts(model.v_bus), 0);
}

}  // namespace hw::adc
