// The position-sensor chips of the simulated board on their SPI bus, answering from the motor
// model's angle.
#include "mock/vela_mc/encoder_bus.h"

#include <cmath>

#include "app_utils/exception.h"
#include "app_utils/record_enums.h"
#include "mock/vela_mc/mc_simulation_seam.h"
#include "mock/vela_mc/motor_model.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "device_motor_model.h"

namespace vela {
namespace {

using sensor_port_mode = sensor_port_mode_wrapper_t::EnumType;

// iC-MU opcodes and the register write that switches its output between position and raw
// track signals (output-mode bits of address 0x12 over the chip's other bits, which read 7).
constexpr std::uint8_t kIcmuStatus = 0xAD;
constexpr std::uint8_t kIcmuWriteRegister = 0xD2;
constexpr std::uint8_t kIcmuSdadRead = 0xA6;
constexpr std::uint8_t kIcmuOutputModeAddress = 0x12;
constexpr std::uint8_t kIcmuRawOutput = 0x27;
constexpr std::uint8_t kIcmuPositionOutput = 0x07;
// Status byte 1: valid; the register data byte: 7, the chip version the driver expects.
constexpr std::uint8_t kIcmuStatusValid = 0x01;
constexpr std::uint8_t kIcmuRegisterValue = 0x07;

// The AS5047P's read command of the uncompensated angle (0x3FFE, read bit, even parity).
constexpr std::array<std::uint8_t, 2> kAs5047pReadAngle{0x7F, 0xFE};
// Bit 6 of the answer's high byte is the error flag (bit 14 of the word).
constexpr std::uint8_t kAs5047pErrorFlag = 0x40;

// The sensor board of this thread's device: the last sensor the configuration named.
constinit thread_local sensor_port_mode board_sensor = sensor_port_mode_wrapper_t::iCMU_SPI;
constinit thread_local bool icmu_raw_mode = false;
constinit thread_local std::uint16_t icmu_raw_index = 0;
constinit thread_local std::array<std::uint8_t, 2> as5047p_last_frame{0, 0};

// The sensor angle as a count of resolution steps per turn, rounded; a full turn reads 0 on a
// 16-bit register and 16384 on the AS5047P's 14 bits.
std::uint32_t angle_counts(mock::MCSimulationSeam& simulation, float counts_per_turn) {
  const float angle = mock::simulated_sensor_angle(mock::device_motor_model(simulation)).value();
  // A model whose angle is no number (a NaN start position, an infinite output angle of a zero
  // gear ratio) has no count: converting it would be undefined.
  if (std::isnan(angle)) {
    THROW_APP_EXCEPTION("the simulated position sensor cannot read an angle of", angle, "degrees");
  }
  return static_cast<std::uint32_t>(std::trunc((angle / 360.0f) * counts_per_turn + 0.5f));
}

void icmu_transfer(mock::MCSimulationSeam& simulation, std::uint8_t* buffer) {
  switch (buffer[0]) {
    case kIcmuStatus:
      buffer[1] = kIcmuStatusValid;
      buffer[2] = kIcmuRegisterValue;
      return;
    case kIcmuWriteRegister:
      if (buffer[1] != kIcmuOutputModeAddress) return;
      if (buffer[2] == kIcmuRawOutput) {
        icmu_raw_mode = true;
        icmu_raw_index = 0;
      } else if (buffer[2] == kIcmuPositionOutput) {
        icmu_raw_mode = false;
      }
      return;
    case kIcmuSdadRead:
      if (icmu_raw_mode) {
        _rawDataToBytes(buffer);
      } else {
        const std::uint32_t v = angle_counts(simulation, 65536.0f);
        buffer[1] = static_cast<std::uint8_t>(v >> 8);
        buffer[2] = static_cast<std::uint8_t>(v);
      }
      return;
    default:
      return;  // the driver reads its own bytes back
  }
}

void as5047p_transfer(mock::MCSimulationSeam& simulation, std::uint8_t* buffer) {
  const std::array<std::uint8_t, 2> sent{buffer[0], buffer[1]};
  if (as5047p_last_frame == kAs5047pReadAngle && sent[0] == 0 && sent[1] == 0) {
    const std::uint32_t v = angle_counts(simulation, 16384.0f);
    buffer[0] = static_cast<std::uint8_t>((v >> 8) & ~std::uint32_t{kAs5047pErrorFlag});
    buffer[1] = static_cast<std::uint8_t>(v);
    as5047p_last_frame = {buffer[0], buffer[1]};
    return;
  }
  as5047p_last_frame = sent;
}

}  // namespace

void _rawDataToBytes(std::uint8_t* buffer) {
  const std::uint16_t leading = mock::icmu_raw_leading[icmu_raw_index];
  const std::uint16_t trailing = mock::icmu_raw_trailing[icmu_raw_index];
  buffer[1] = static_cast<std::uint8_t>(leading >> 6);
  buffer[2] = static_cast<std::uint8_t>(((leading & 0x3F) << 2) | ((trailing >> 12) & 0x03));
  buffer[3] = static_cast<std::uint8_t>(trailing >> 4);
  buffer[4] = static_cast<std::uint8_t>((trailing & 0x0F) << 4);
  icmu_raw_index = static_cast<std::uint16_t>((icmu_raw_index + 1) % mock::kIcmuRawRecordLength);
}

namespace mock {

units::angle::degree_t simulated_sensor_angle(const motor_model_t& model) {
  float speed = model.hw.encoder_on_rotor ? model.get_motor_speed().value()
                                           : model.get_output_shaft_speed().value();
  if (model.hw.encoder_flipped) speed = -speed;
  // rpm * us * 6 degrees per second per rpm * 1e-6 s per us.
  float lag = (speed * model.hw.encoder_latency.value()) * 3.0f / 500000.0f;
  if (!std::isfinite(lag)) {
    // A latency whose lag leaves the float range (3.4e38 us at any speed) lags by what is left
    // of whole turns, in double precision, where the product is in range: an infinite lag
    // would make the angle NaN, which no sensor reads.
    lag = static_cast<float>(
        std::fmod(double{speed} * double{model.hw.encoder_latency.value()} * 3.0 / 500000.0, 360.0));
  }
  return utils::normalized_angle(units::angle::degree_t(model.get_absolute_angle().value() - lag));
}

void enc_spi_transfer(std::uint8_t* buffer, std::size_t /*count*/) {
  mock::MCSimulationSeam& simulation = *mock::MCSimulationSeam::get_tls_sim_handle();
  // The board keeps its chip when the configuration switches to Sensorless.
  const vela_mc_conf_t* configuration = simulation.get_mc_configuration();
  if (configuration != nullptr &&
      configuration->position_sensor != sensor_port_mode_wrapper_t::Sensorless) {
    board_sensor = configuration->position_sensor;
  }
  switch (board_sensor) {
    case sensor_port_mode_wrapper_t::iCMU_SPI:
      icmu_transfer(simulation, buffer);
      return;
    case sensor_port_mode_wrapper_t::AS5047P_SPI:
      as5047p_transfer(simulation, buffer);
      return;
    default:
      return;  // no chip answers: the buffer stays as sent
  }
}

}  // namespace mock
}  // namespace vela
