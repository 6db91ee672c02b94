// The simulated timer register blocks of one device: the registers the firmware's timer layer
// writes and the PWM timer mock reads. One set per simulation thread, built on the thread's
// first use, so every simulated device has its own timers.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "mock/vela_mc/timer_direction.h"

// One timer. The firmware writes the preload copies; they take effect when the timer layer
// applies its preloaded settings. Not copyable: compare_ref points into the block itself.
struct TIM_TypeDef {
  TIM_TypeDef() : compare_ref{&compare[0], &compare[1], &compare[2]} {}
  TIM_TypeDef(const TIM_TypeDef&) = delete;
  TIM_TypeDef& operator=(const TIM_TypeDef&) = delete;

  // Bit of `control` that is set while the timer counts down.
  static constexpr std::uint32_t kCountingDownBit = 1u;

  std::uint32_t top = 0;         // auto-reload value, preload copy
  std::uint32_t top_active = 0;  // auto-reload value in effect
  std::array<std::uint32_t, 3> compare{};         // compare 1 to 3, preload copies
  std::array<std::uint32_t, 3> compare_active{};  // compare 1 to 3 in effect
  // Compare registers 1 to 3 addressed by pointer reach the preload copies.
  std::array<std::uint32_t*, 3> compare_ref;
  std::uint32_t compare4 = 0;
  std::uint32_t compare4_active = 0;
  std::uint32_t counter = 0;  // never advanced by the simulation
  std::uint32_t control = 0;
  // The timer counts up and down; its interrupt task toggles the direction bit per interrupt.
  bool centre_aligned = false;
};
static_assert(std::is_standard_layout_v<TIM_TypeDef>);

namespace mock {

// The device's timers in the order TIM1, TIM2, TIM4, TIM5, TIM8, TIM23.
using tim_collection_t = std::array<TIM_TypeDef, 6>;
extern thread_local tim_collection_t tim_collection;

}  // namespace mock

// The blocks of tim_collection by their hardware names. TIM8 and TIM23 exist and stay unused.
extern thread_local TIM_TypeDef* TIM1;
extern thread_local TIM_TypeDef* TIM2;
extern thread_local TIM_TypeDef* TIM4;
extern thread_local TIM_TypeDef* TIM5;
extern thread_local TIM_TypeDef* TIM8;
extern thread_local TIM_TypeDef* TIM23;
