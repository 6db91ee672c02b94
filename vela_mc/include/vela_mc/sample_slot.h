// One slot of the state sampler's ring: the integer codes the control interrupt stores (it
// allocates nothing and converts nothing), and their decoding into a sample record on the
// sending thread.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "app_utils/units.h"
#include "vela_mc/mc_sample.h"

namespace vela {

struct sample_slot_t {
  std::uint16_t current_u = 0;  // current codes
  std::uint16_t current_v = 0;
  std::uint16_t current_w = 0;
  std::uint16_t motor_current = 0;
  std::uint16_t voltage_u = 0;  // raw ADC counts of the phase terminals
  std::uint16_t voltage_v = 0;
  std::uint16_t voltage_w = 0;
  std::uint16_t virtual_ground = 0;  // the three counts' integer mean
  std::uint16_t control_freq = 0;    // units of 10 Hz, read back as signed
  std::uint8_t svm_sector = 0;
  std::uint8_t e_angle = 0;  // angle bytes, 250 per turn
  std::uint8_t e_angle_encoder = 0;
  std::uint8_t e_angle_observer = 0;
  std::uint8_t e_angle_hfi = 0;
};
static_assert(std::is_trivially_copyable_v<sample_slot_t>);

// The phase-current channel: 2 mOhm shunt, gain 50, 12 bits over 3.3 V, zero at 32767 and
// inverted. round(-I x 0.002 x 50 x 4095 / 3.3) + 32767, half away from zero, clamped to
// [0, 65535] (about +-264 A); NaN stores the zero code.
std::uint16_t current_code(units::current::ampere_t current);
units::current::ampere_t current_from_code(std::uint16_t code);

// The low 8 bits of the integer part of degrees / 360 x 250; NaN and infinities give 0.
std::uint8_t sample_angle_byte(units::angle::degree_t angle);

// The sampling frequency in units of 10 Hz (truncated), as its low 16 bits.
std::uint16_t control_freq_code(units::frequency::hertz_t f);

// The three terminal counts with their integer mean.
void store_phase_voltages(sample_slot_t& slot, std::uint16_t u, std::uint16_t v, std::uint16_t w);

// The sample a slot holds; phase voltages relative to the ADC adapter's phase-voltage
// offsets, the virtual ground as measured.
mc_sample_t decode_sample(const sample_slot_t& slot,
                          const std::array<std::uint16_t, 3>& voltage_offsets);

}  // namespace vela
