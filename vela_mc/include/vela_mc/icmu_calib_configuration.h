// The calibration settings of the iC-MU position sensor: gains, offsets and phases of its master
// and nonius tracks and its SPO table. Part of the motor controller's configuration.
#pragma once

#include <array>
#include <cstdint>

#include "app_utils/reflexio.h"

namespace vela {

// 24 bytes without gaps, in member order, in memory as in the byte form: the driver writes the
// four master values to four consecutive sensor registers, the four nonius values to four
// more, and enc_spo_base with the table as one run of 16 registers.
struct icmu_calib_configuration : reflexio::ReflexioStructBase<icmu_calib_configuration, 10> {
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_master_cosine_gain, 0, "Encoder master cosine gain (GX_M)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_master_sine_offset, 0, "Encoder master sine offset (VOSS_M)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_master_cosine_offset, 0, "Encoder master cosine offset (VOSC_M)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_master_phase, 0, "Encoder master phase (PH_M)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_nonius_cosine_gain, 0, "Encoder nonius cosine gain (GX_N)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_nonius_sine_offset, 0, "Encoder nonius sine offset (VOSS_N)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_nonius_cosine_offset, 0, "Encoder nonius cosine offset (VOSC_N)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_nonius_phase, 0, "Encoder nonius phase (PH_N)")
  REFLEXIO_MEMBER_VAR(std::uint8_t, enc_spo_base, 0, "Encoder SPO base (SPO_BASE)")
  REFLEXIO_MEMBER_VAR((std::array<std::uint8_t, 15>), enc_spo_table, {}, "Encoder SPO table (SPO_x)")
};

static_assert(sizeof(icmu_calib_configuration) == 24);
static_assert(reflexio::serial_size_v<icmu_calib_configuration> == 24);

}  // namespace vela
