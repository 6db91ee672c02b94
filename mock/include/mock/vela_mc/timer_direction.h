// The PWM timer's counting direction as the firmware's timer layer offers it. The hardware
// mocks define the timer register blocks, the thread-local handle and the function.
#pragma once

struct TIM_TypeDef;

namespace hw::timer {

// The centre-aligned PWM timer of the bridge legs; one per simulated device.
extern thread_local TIM_TypeDef* TIM_PWM;

// True while the given timer counts down.
bool is_counting_down(TIM_TypeDef* timer);

}  // namespace hw::timer
