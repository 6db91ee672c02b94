// The sampler's integer codes and their decoding.
#include "vela_mc/sample_slot.h"

#include <cmath>
#include <cstdint>

namespace vela {
namespace {

// Packs measured currents, voltages, angles and frequencies into the small integers of a sample
// slot, and unpacks a slot into physical units. Encoding clamps or wraps values to fit; decoding
// applies the inverse scale. This factor is about 124.09 and must stay in step with the one in
// current_from_code.
constexpr float kCurrentCounts = 0.002f * 50.0f * 4095.0f / 3.3f;  // counts per ampere
constexpr float kZeroCode = 32767.0f;
constexpr float kVoltsPerCount = 3.3f / 4095.0f * 18.727272f;

units::voltage::volt_t volts_of(int counts) {
  return units::voltage::volt_t(static_cast<float>(counts) * kVoltsPerCount);
}

}  // namespace

std::uint16_t current_code(units::current::ampere_t current) {
  // The sign is inverted around the zero code: 10 A gives -1241 + 32767 = 31526, which decodes to
  // about 10.0 A. NaN is stored as zero current, and values beyond roughly 264 A either way are
  // clamped.
  const float code = std::round(-current.value() * kCurrentCounts) + kZeroCode;
  if (std::isnan(code)) return static_cast<std::uint16_t>(kZeroCode);
  if (code <= 0.0f) return 0;
  if (code >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(code);
}

units::current::ampere_t current_from_code(std::uint16_t code) {
  return units::current::ampere_t(
      -((static_cast<float>(code) - kZeroCode) * 3.3f / 4095.0f) / 0.1f);
}

// A turn has 250 steps, so 90 degrees is 62.5, stored as 62 and decoded as 89.28. A non-finite
// angle is stored as 0.
std::uint8_t sample_angle_byte(units::angle::degree_t angle) {
  const float steps = angle.value() / 360.0f * 250.0f;
  if (!std::isfinite(steps)) return 0;
  // fmod is exact and keeps the sign: truncating it keeps the low 8 bits of the integer part.
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(std::fmod(steps, 256.0f)));
}

// Stored in units of 10 Hz: 25000 Hz becomes 2500. decode_sample reads the code as signed, so
// -25000 Hz also comes back.
std::uint16_t control_freq_code(units::frequency::hertz_t f) {
  const float tens = f.value() / 10.0f;
  if (!std::isfinite(tens)) return 0;
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(std::fmod(tens, 65536.0f)));
}

void store_phase_voltages(sample_slot_t& slot, std::uint16_t u, std::uint16_t v, std::uint16_t w) {
  slot.voltage_u = u;
  slot.voltage_v = v;
  slot.voltage_w = w;
  // The sum is formed in 32 bits because three 16-bit readings can exceed 65535; the mean is
  // rounded down.
  slot.virtual_ground = static_cast<std::uint16_t>((static_cast<std::uint32_t>(u) + v + w) / 3);
}

mc_sample_t decode_sample(const sample_slot_t& slot,
                          const std::array<std::uint16_t, 3>& voltage_offsets) {
  mc_sample_t sample;
  sample.phase_current_U = current_from_code(slot.current_u);
  sample.phase_current_V = current_from_code(slot.current_v);
  sample.phase_current_W = current_from_code(slot.current_w);
  sample.motor_current = current_from_code(slot.motor_current);
  // Subtracting as int lets a reading below its offset give a negative voltage.
  sample.phase_voltage_U = volts_of(int{slot.voltage_u} - int{voltage_offsets[0]});
  sample.phase_voltage_V = volts_of(int{slot.voltage_v} - int{voltage_offsets[1]});
  sample.phase_voltage_W = volts_of(int{slot.voltage_w} - int{voltage_offsets[2]});
  sample.virtual_ground = volts_of(slot.virtual_ground);
  sample.motor_control_freq = units::frequency::hertz_t(
      static_cast<float>(static_cast<std::int16_t>(slot.control_freq)) * 10.0f);
  sample.svm_sector = slot.svm_sector;
  const auto angle = [](std::uint8_t byte) {
    return byte_degree_t(static_cast<float>(byte) * 360.0f / 250.0f);
  };
  sample.e_angle = angle(slot.e_angle);
  sample.e_angle_encoder = angle(slot.e_angle_encoder);
  sample.e_angle_observer = angle(slot.e_angle_observer);
  sample.e_angle_hfi = angle(slot.e_angle_hfi);
  return sample;
}

}  // namespace vela
