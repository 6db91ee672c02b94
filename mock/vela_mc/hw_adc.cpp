// The simulated ADC: its switch, and the readers of the ADC adapter that the board answers
// itself (reference voltage, MCU temperature, injected current readings).
#include "app_utils/exception.h"
#include "mock/vela_mc/adc_mock.h"
#include "mock/vela_mc/device_links.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/simulation_records.h"

namespace vela::mock {
constinit thread_local bool adc_was_inited = false;
}  // namespace vela::mock

namespace hw::adc {

void init(adc_groups_t& /*groups*/, bool /*unused*/) { vela::mock::adc_was_inited = true; }

void deinit() {
  vela::mock::adc_was_inited = false;
  m_adc_regular_handler = nullptr;
  m_adc_injected_handler = nullptr;
}

}  // namespace hw::adc

namespace vela {

std::uint16_t ADCAdapter::read_calibrated_VREFINT() const { return 0; }

units::voltage::volt_t ADCAdapter::read_calibrated_vrefint() const {
  return units::voltage::volt_t(3.3f);
}

units::temperature::celsius_t ADCAdapter::read_MCU_temperature() const {
  if (mock::external_environment == nullptr) {
    THROW_APP_EXCEPTION("no simulated environment on this thread to read the MCU temperature from");
  }
  return mock::external_environment->mcu_temp;
}

std::uint16_t ADCAdapter::getInjADCCurrent_U() const {
  return phase_readings(0)[hw::adc::kPhaseCurrentReading];
}

std::uint16_t ADCAdapter::getInjADCCurrent_V() const {
  return phase_readings(1)[hw::adc::kPhaseCurrentReading];
}

std::uint16_t ADCAdapter::getInjADCCurrent_W() const {
  return phase_readings(2)[hw::adc::kPhaseCurrentReading];
}

}  // namespace vela
