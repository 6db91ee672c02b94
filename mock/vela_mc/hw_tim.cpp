// The PWM timer of the simulated board: register writes, the bridge outputs as the motor
// model's drive inputs, and the PWM interrupt as an interrupt task in simulated time.
#include <chrono>
#include <cstdint>
#include <limits>

#include "app_utils/exception.h"
#include "fiber/event.h"
#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "mock/vela_mc/adc_mock.h"
#include "mock/vela_mc/mc_simulation_seam.h"
#include "mock/vela_mc/motor_model.h"
#include "mock/vela_mc/tim_registers.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/hw_timer.h"
#include "device_motor_model.h"

namespace hw::timer {

constinit thread_local interrupt_handler_t m_tim_sample_interrupt_handler = nullptr;

namespace {

using ::mock::threads::ThreadSimulationContext;
using vela::mock::device_motor_model;
using std::chrono::microseconds;

constexpr float kFloating = std::numeric_limits<float>::quiet_NaN();

// The timer mock's state on this simulation thread; built at its first use there.
struct timer_mock_t {
  bool timer_started = false;
  bool pwm_outputs_enabled = false;
  // Raised by stop, tested by the interrupt task without consuming it. Only the fibers of
  // this thread raise and test it, so a flag does what an event would.
  bool timer_stop_request = false;
  // Signalled by the interrupt task when a stop request has ended it.
  marl::Event timer_stopped{marl::Event::Mode::Auto, false};
};

thread_local timer_mock_t timer_mock;

float duty_of(std::size_t phase) {
  return static_cast<float>(TIM_PWM->compare_active[phase]) /
         static_cast<float>(TIM_PWM->top_active);
}

// One PWM interrupt: direction, sampling interrupt, ADC refresh and handlers, sample flag.
void run_pwm_interrupt() {
  TIM_TypeDef& pwm = *TIM_PWM;
  if (pwm.centre_aligned) pwm.control ^= TIM_TypeDef::kCountingDownBit;
  vela::mock::MCSimulationSeam& simulation = *vela::mock::MCSimulationSeam::get_tls_sim_handle();
  {
    const ::mock::InterruptContextSwitch interrupt;
    if (m_tim_sample_interrupt_handler != nullptr) m_tim_sample_interrupt_handler();
    if (vela::mock::adc_was_inited) {
      hw::adc::update_mock_values(simulation.get_adc_adapter(), device_motor_model(simulation));
      if (hw::adc::m_adc_regular_handler != nullptr) hw::adc::m_adc_regular_handler();
      if (hw::adc::m_adc_injected_handler != nullptr) hw::adc::m_adc_injected_handler();
    }
  }
  simulation.set_sample_ready();
}

// The next interval in whole microseconds; the fraction carried in remainder keeps the average
// at the PWM period. A period under 1 us (a timer started before init has top 0) would hold
// simulated time on one instant for ever: such a timer interrupts every microsecond instead.
microseconds next_interval(float& remainder) {
  const float t = get_pwm_period().value() + remainder;
  const auto whole = static_cast<std::int32_t>(t);
  if (whole < 1) {
    remainder = 0.0f;
    return microseconds{1};
  }
  remainder = t - static_cast<float>(whole);
  return microseconds{whole};
}

void pwm_interrupt_task(ThreadSimulationContext& context) {
  // A stop requested before this start is forgotten.
  timer_mock.timer_stop_request = false;
  float period_remainder = 0.0f;
  try {
    while (!timer_mock.timer_stop_request) {
      run_pwm_interrupt();
      context.scheduleNextInterruptIn(next_interval(period_remainder));
    }
  } catch (...) {
    // The task ends with the simulation error; the timer reads as stopped.
    timer_mock.timer_started = false;
    throw;
  }
  timer_mock.timer_started = false;
  timer_mock.timer_stopped.signal();
}

}  // namespace

void init(units::frequency::hertz_t frequency, bool centre_aligned, bool /*unused*/) {
  TIM_PWM = TIM1;
  TIM_SAMP = TIM2;
  TIM_ABZ = TIM4;
  TIM_Chrono = TIM5;
  const float top = kTimerClockHz / frequency.value();
  // 2^32: a top the register cannot hold (a zero, negative or NaN frequency) is refused
  // rather than converted.
  if (!(top >= 0.0f && top < 4294967296.0f)) {
    THROW_APP_EXCEPTION("no PWM timer top for a frequency of", frequency.value(), "Hz");
  }
  TIM_PWM->top = static_cast<std::uint32_t>(top);
  TIM_SAMP->top = 0xFFFF;
  TIM_PWM->centre_aligned = centre_aligned;
  vela::mock::MCSimulationSeam& simulation = *vela::mock::MCSimulationSeam::get_tls_sim_handle();
  if (simulation.isr_sync_enabled) simulation.set_sync_sampling_with_isr(true);
}

void start() {
  if (timer_mock.timer_started) THROW_APP_EXCEPTION("timer already started");
  ThreadSimulationContext& context = ThreadSimulationContext::instance();
  ThreadSimulationContext::registerInterruptTask([&context] { pwm_interrupt_task(context); });
  timer_mock.timer_started = true;
  context.yield();
}

void stop() {
  if (!timer_mock.timer_started) THROW_APP_EXCEPTION("stop when not running");
  timer_mock.timer_stop_request = true;
  timer_mock.timer_stopped.wait();
  timer_mock.pwm_outputs_enabled = false;
}

void deinit() {
  stop();
  m_tim_sample_interrupt_handler = nullptr;
  vela::mock::MCSimulationSeam& simulation = *vela::mock::MCSimulationSeam::get_tls_sim_handle();
  if (simulation.isr_sync_enabled) simulation.set_sync_sampling_with_isr(false);
}

bool is_started() { return timer_mock.timer_started; }

void enable_samp_interrupt(interrupt_handler_t handler) {
  m_tim_sample_interrupt_handler = handler;
}

void update_duty(std::uint32_t u, std::uint32_t v, std::uint32_t w) {
  TIM_PWM->compare = {u, v, w};
}

void update_samp(std::uint32_t sampling_point) {
  TIM_SAMP->compare[0] = sampling_point;
  TIM_SAMP->compare[2] = sampling_point;
}

void update_duty_samp(std::uint32_t u, std::uint32_t v, std::uint32_t w,
                      std::uint32_t sampling_point) {
  update_duty(u, v, w);
  update_samp(sampling_point);
}

void update_samp_top(std::uint8_t sampling_point, std::uint32_t top) {
  TIM_PWM->top = top;
  update_samp(sampling_point);
}

void apply_preloaded_settings() {
  for (TIM_TypeDef* timer : {TIM_PWM, TIM_SAMP}) {
    timer->top_active = timer->top;
    timer->compare_active = timer->compare;
    timer->compare4_active = timer->compare4;
  }
  vela::motor_model_t& model = device_motor_model();
  for (std::size_t phase = 0; phase < model.duty.size(); ++phase) {
    const bool driven = timer_mock.pwm_outputs_enabled && model.bridge_enable[phase] != 0.0f;
    model.duty[phase] = driven ? duty_of(phase) : kFloating;
  }
}

void start_pwm() {
  timer_mock.pwm_outputs_enabled = true;
  full_brake();
}

void full_brake() {
  vela::motor_model_t& model = device_motor_model();
  model.duty = {0.0f, 0.0f, 0.0f};
  model.bridge_enable = {1.0f, 1.0f, 1.0f};
}

void stop_pwm() {
  timer_mock.pwm_outputs_enabled = false;
  device_motor_model().bridge_enable = {0.0f, 0.0f, 0.0f};
  apply_preloaded_settings();
}

void enable_single_bridge(Phase phase) {
  const auto driven = static_cast<std::size_t>(phase);
  if (driven > 2) return;
  vela::motor_model_t& model = device_motor_model();
  for (std::size_t k = 0; k < model.duty.size(); ++k) {
    model.bridge_enable[k] = k == driven ? 1.0f : 0.0f;
    model.duty[k] = k == driven ? duty_of(k) : kFloating;
  }
}

float get_bridge_state_U() { return device_motor_model().duty[0]; }
float get_bridge_state_V() { return device_motor_model().duty[1]; }
float get_bridge_state_W() { return device_motor_model().duty[2]; }

units::time::microsecond_t get_sampling_time() { return units::time::microsecond_t(2.0f); }

void init_quadrature_tim() {}
void deinit_quadrature_tim() {}

}  // namespace hw::timer
