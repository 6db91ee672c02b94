// The firmware's ADC layer: the two ADC interrupt handlers that the PWM interrupt runs, and the
// conversion of the simulated motor's currents, voltages and temperatures into the readings
// the firmware samples. init and deinit switch the ADC on and off; the simulated board
// provides them (mock/vela_mc/hw_adc.cpp).
#pragma once

#include "vela_mc/adc_groups.h"

namespace vela {
class ADCAdapter;
struct motor_model_t;
}  // namespace vela

namespace hw::adc {

using adc_handler_t = void (*)();

// Run by the PWM interrupt after the readings are refreshed, regular first; null for none.
extern constinit thread_local adc_handler_t m_adc_regular_handler;
extern constinit thread_local adc_handler_t m_adc_injected_handler;

// Installs both handlers. Throws app_utils::Exception "timer should be stopped when updating
// handlers" while the PWM timer runs, keeping the old ones.
void set_adc_interrupt_handlers(adc_handler_t regular, adc_handler_t injected);

// Writes the readings of the model's phase currents and terminal voltages (each plus its
// channel's offset), temperatures and bus voltage into the adapter's group buffers, rounded
// half away from zero and clamped to 0..4095; a NaN quantity reads 0. A temperature colder
// than the sensor's float range, down to absolute zero and below, reads 4095 like an open
// sensor. Float arithmetic only, no allocation: it runs once per PWM period.
void update_mock_values(vela::ADCAdapter& adapter, const vela::motor_model_t& model);

// The ADC hardware: on (the PWM interrupt then refreshes the readings and runs the handlers)
// and off (also removes both handlers).
void init(adc_groups_t& groups, bool unused);
void deinit();

}  // namespace hw::adc
