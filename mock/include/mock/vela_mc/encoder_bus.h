// The SPI bus of the position-sensor chips on the simulated board. The chips answer from the
// device's motor model: the iC-MU (status, register writes, position or recorded raw track
// signals) and the AS5047P (uncompensated angle), each as the firmware's drivers expect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "app_utils/units.h"

namespace vela {

struct motor_model_t;

// Writes the next pair of the iC-MU raw recording into bytes 1 to 4 of buffer, most
// significant bit first: leading value (14 bits), trailing value (14 bits), four zero bits.
// After the last pair the recording starts again.
void _rawDataToBytes(std::uint8_t* buffer);

}  // namespace vela

namespace vela::mock {

// One full-duplex transfer of count bytes (the signature of hw::spi_transfer_fn): the chip's
// answer replaces the sent bytes. The chip is the one the running configuration names;
// while it names none (Sensorless, as during the encoder calibration), the last one it named
// answers, the iC-MU before any. Throws app_utils::Exception when the thread has no device
// simulation or the device no motor model.
void enc_spi_transfer(std::uint8_t* buffer, std::size_t count);

// Where the sensor sees the shaft: the model's absolute angle one encoder latency ago, in
// [0, 360) degrees.
units::angle::degree_t simulated_sensor_angle(const motor_model_t& model);

// A recording of the iC-MU's two raw track values (14 bits each) over one sensor rotation.
inline constexpr std::size_t kIcmuRawRecordLength = 5000;
extern const std::array<std::uint16_t, kIcmuRawRecordLength> icmu_raw_leading;
extern const std::array<std::uint16_t, kIcmuRawRecordLength> icmu_raw_trailing;

}  // namespace vela::mock
