// The firmware's timer layer: the centre-aligned PWM timer of the three bridge legs with its
// sampling interrupt, the sampling timer, the conversions on the 275 MHz timer clock and a
// console dump of the registers. Everything acts on the calling simulation thread's timers.
//
// The operations under "Timer hardware" belong to the board: the simulated board provides them
// (mock/vela_mc/hw_tim.cpp), feeding the duty cycles to the device's motor model and running
// the PWM interrupt in simulated time. The rest is the firmware's own arithmetic.
#pragma once

#include <cstdint>

#include "app_utils/units.h"
#include "mock/vela_mc/timer_direction.h"

namespace hw {

// The bridge legs; the values index the compare registers and the motor model's phases.
enum class Phase : std::uint8_t { U = 0, V = 1, W = 2 };

}  // namespace hw

namespace hw::timer {

// Every conversion between timer counts and time uses this clock.
inline constexpr float kTimerClockHz = 275'000'000.0f;

// The handles of the firmware instance (TIM_PWM is declared with the direction test).
extern thread_local TIM_TypeDef* TIM_SAMP;    // ADC sampling points
extern thread_local TIM_TypeDef* TIM_ABZ;     // quadrature encoder input
extern thread_local TIM_TypeDef* TIM_Chrono;  // free-running chrono counter

using interrupt_handler_t = void (*)();

// ---- Timer hardware ------------------------------------------------------------------------

// The sampling interrupt, run first in every PWM interrupt; null for none.
extern constinit thread_local interrupt_handler_t m_tim_sample_interrupt_handler;

// Binds the handles and writes the preload top values: PWM top = 275e6 / frequency truncated,
// sampling top 0xFFFF. Switches the device's ISR-synchronised sampling on when it offers it.
void init(units::frequency::hertz_t frequency, bool centre_aligned, bool unused);
// Starts the PWM interrupt; its first pass runs before start returns. Throws
// app_utils::Exception "timer already started" when running.
void start();
// Ends the PWM interrupt, blocking the calling fiber until its next pass (at most one
// interval), and turns the outputs flag off. Throws "stop when not running" when stopped.
void stop();
// stop(), removes the sampling interrupt, switches ISR-synchronised sampling off.
void deinit();
bool is_started();
void enable_samp_interrupt(interrupt_handler_t handler);

// Preload writes; nothing reaches the motor model before apply_preloaded_settings.
void update_duty(std::uint32_t u, std::uint32_t v, std::uint32_t w);
// Compare 1 and 3 of the sampling timer.
void update_samp(std::uint32_t sampling_point);
void update_duty_samp(std::uint32_t u, std::uint32_t v, std::uint32_t w,
                      std::uint32_t sampling_point);
void update_samp_top(std::uint8_t sampling_point, std::uint32_t top);
// Preload to active values of the PWM and sampling timers; the motor model's duties become
// compare / top for each enabled leg, NaN (floating) for the others or while outputs are off.
void apply_preloaded_settings();

// Outputs on: all duties 0, all legs enabled.
void start_pwm();
// Outputs off: all legs disabled and floating.
void stop_pwm();
// All duties 0, all legs enabled; the outputs flag is left as it is.
void full_brake();
// Drives one leg at its active compare value; the other two float. Other values do nothing.
void enable_single_bridge(Phase phase);
// The motor model's duty of that phase (NaN while the leg floats).
float get_bridge_state_U();
float get_bridge_state_V();
float get_bridge_state_W();
// The ADC sampling time of the board: 2 us.
units::time::microsecond_t get_sampling_time();
// No quadrature input in the simulation.
void init_quadrature_tim();
void deinit_quadrature_tim();

// ---- Timer arithmetic ------------------------------------------------------------------------

// The 8-bit dead-time field of an advanced-control timer for that dead time at that timer
// frequency; all ones when it cannot be encoded (more than 1008 ticks).
std::uint32_t calculate_DTG_reg(units::time::nanosecond_t dead_time,
                                units::frequency::hertz_t frequency);
// roundf(275e6 / frequency).
std::int64_t freq_to_top(units::frequency::hertz_t frequency);
// The PWM timer's top / 275 MHz: the interval between two PWM interrupts (half an up-down
// cycle).
units::time::microsecond_t get_pwm_period();

// A printf-style console output.
using console_printf_t = void (*)(const char* format, ...);
// Prints the PWM and sampling timers' registers, one line per call of print. The counters and
// directions are read as one snapshot under the RTOS system lock.
void print_state(console_printf_t print);

}  // namespace hw::timer
