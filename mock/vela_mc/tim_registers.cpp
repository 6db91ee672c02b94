// The timer register blocks of each simulation thread, the firmware's handles to them, and what
// the timer layer reads from the registers alone (counting direction, PWM period).
#include "mock/vela_mc/tim_registers.h"

#include "vela_mc/hw_timer.h"

namespace mock {
thread_local tim_collection_t tim_collection;
}  // namespace mock

thread_local TIM_TypeDef* TIM1 = &mock::tim_collection[0];
thread_local TIM_TypeDef* TIM2 = &mock::tim_collection[1];
thread_local TIM_TypeDef* TIM4 = &mock::tim_collection[2];
thread_local TIM_TypeDef* TIM5 = &mock::tim_collection[3];
thread_local TIM_TypeDef* TIM8 = &mock::tim_collection[4];
thread_local TIM_TypeDef* TIM23 = &mock::tim_collection[5];

namespace hw::timer {
thread_local TIM_TypeDef* TIM_PWM = TIM1;
thread_local TIM_TypeDef* TIM_SAMP = TIM2;
thread_local TIM_TypeDef* TIM_ABZ = TIM4;
thread_local TIM_TypeDef* TIM_Chrono = TIM5;

bool is_counting_down(TIM_TypeDef* timer) {
  return (timer->control & TIM_TypeDef::kCountingDownBit) != 0;
}

units::time::microsecond_t get_pwm_period() {
  return units::time::microsecond_t(static_cast<float>(TIM_PWM->top) / kTimerClockHz * 1e6f);
}
}  // namespace hw::timer
