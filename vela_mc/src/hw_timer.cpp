// The timer layer's arithmetic on the 275 MHz timer clock and the register dump.
#include "vela_mc/hw_timer.h"

#include <cmath>

#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"
#include "mock/vela_mc/tim_registers.h"

namespace hw::timer {
namespace {

constexpr std::uint32_t kNotEncodable = 0xFFFFFFFF;

// One timer count in microseconds (1 / 275 MHz), as the dump prints durations.
double count_to_us(std::uint32_t count) {
  return static_cast<double>(static_cast<float>(count) * 0.0036363637f);
}

}  // namespace

std::uint32_t calculate_DTG_reg(units::time::nanosecond_t dead_time,
                                units::frequency::hertz_t frequency) {
  const float dead = dead_time.value();
  // A negative (or NaN) dead time has no encoding; converting it would be undefined.
  if (!(dead >= 0.0f)) return kNotEncodable;
  const float tick = (1.0f / frequency.value()) * 1e9f;
  if (dead <= 127.0f * tick) return static_cast<std::uint32_t>(std::trunc(dead / tick));
  if (dead <= 254.0f * tick) {
    return 0x80u | static_cast<std::uint32_t>(std::trunc(dead / (2.0f * tick) - 64.0f));
  }
  if (dead <= 504.0f * tick) {
    return 0xC0u | static_cast<std::uint32_t>(std::trunc(dead / (8.0f * tick) - 32.0f));
  }
  if (dead <= 1008.0f * tick) {
    return 0xE0u | static_cast<std::uint32_t>(std::trunc(dead / (16.0f * tick) - 32.0f));
  }
  return kNotEncodable;
}

std::int64_t freq_to_top(units::frequency::hertz_t frequency) {
  const float top = std::roundf(kTimerClockHz / frequency.value());
  // 2^63 as a float; a top outside the 64-bit range (a zero or NaN frequency) has no value.
  if (!(std::fabs(top) < 9.223372e18f)) {
    THROW_APP_EXCEPTION("no timer top for a frequency of", frequency.value(), "Hz");
  }
  return static_cast<std::int64_t>(top);
}

void print_state(console_printf_t print) {
  chSysLock();
  const std::uint32_t pwm_counter = TIM_PWM->counter;
  const std::uint32_t samp_counter = TIM_SAMP->counter;
  const bool pwm_down = is_counting_down(TIM_PWM);
  const bool samp_down = is_counting_down(TIM_SAMP);
  chSysUnlock();

  const std::uint32_t top = TIM_PWM->top;
  print("Top          :  %u - %.2f us - %.3f kHz", top, count_to_us(top), 275000.0 / top);
  print("TIM_PWM   CNT:  %i", static_cast<int>(pwm_counter));
  print("TIM_SAMP  CNT:  %u", samp_counter);
  print("Duty cycle1:    %u - %.2f us", TIM_PWM->compare[0], count_to_us(TIM_PWM->compare[0]));
  print("Duty cycle2:    %u", TIM_PWM->compare[1]);
  print("Duty cycle3:    %u", TIM_PWM->compare[2]);
  print("bridge U:    %f", static_cast<double>(get_bridge_state_U()));
  print("bridge V:    %f", static_cast<double>(get_bridge_state_V()));
  print("bridge W:    %f", static_cast<double>(get_bridge_state_W()));
  print("DirPWM  :       %u", static_cast<unsigned>(pwm_down));
  print("DirSAMP :       %u", static_cast<unsigned>(samp_down));
  print("Voltage sample: %u - %.2f us", TIM_SAMP->compare[0], count_to_us(TIM_SAMP->compare[0]));
  print("adc2 sample   : %u", TIM_SAMP->compare[1]);
  print("adc4 sample   : %u", TIM_SAMP->compare[2]);
  print("Curr 1 sample:  %u - %.2f us", TIM_PWM->compare4, count_to_us(TIM_PWM->compare4));
  print("Curr 2 sample:  %u\n", TIM_SAMP->compare4);
}

}  // namespace hw::timer
