// The position-sensor chips of the simulated board, read through the firmware's own iC-MU and
// AS5047P drivers: angles from the motor model, the sensor latency, the iC-MU's raw-signal
// recording, and which chip answers.
#include "mock/vela_mc/encoder_bus.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "mc_test_device.h"
#include "test_support/thrown_message.h"
#include "vela_mc/as5047p.h"
#include "vela_mc/icmu.h"

namespace {

using mock_test::TestMcDevice;
using sensor_port_mode = vela::sensor_port_mode_wrapper_t::EnumType;
using units::angle::degree_t;

// The chips' drivers over the simulated bus, as the position-sensor adapter builds them.
struct sensor_drivers_t {
  std::array<std::uint8_t, 8> buffer{};
  icmu::IcHausMu icmu{7, hw::spi_buffer_t(buffer), vela::mock::enc_spi_transfer};
  AS5047P as5047p{hw::spi_buffer_t(buffer), vela::mock::enc_spi_transfer};

  std::uint16_t icmu_position() {
    std::uint16_t position = 0xFFFF;
    EXPECT_EQ(icmu.readPos(position), icmu::fctStatus::Success);
    return position;
  }
  std::uint16_t as5047p_position() {
    std::uint16_t position = 0xFFFF;
    EXPECT_EQ(as5047p.get_position(AS5047P::DAEC_OFF, &position), 0);
    return position;
  }
};

using device_body_t = std::function<void(sensor_drivers_t&, TestMcDevice&)>;

// Runs body with the drivers on a device whose configuration names `sensor` and whose rotor,
// carrying the sensor, stands still at `angle`.

void on_device(sensor_port_mode sensor, float angle, const device_body_t& body) {
  TestMcDevice* self = nullptr;
  TestMcDevice device([&] {
    sensor_drivers_t drivers;
    body(drivers, *self);
  });
  self = &device;
  device.configuration.position_sensor = sensor;
  device.model.hw.encoder_on_rotor = true;
  device.model.set_motor_position(degree_t(angle));
  device.run();
}

TEST(EncoderBus, AnglesReadAsEachChipsCounts) {
  struct angle_case_t {
    float degrees;
    std::uint16_t icmu;
    std::uint16_t as5047p;
  };
  const angle_case_t cases[] = {
      {90.0f, 16384, 4096}, {0.0f, 0, 0}, {180.0f, 32768, 8192}, {-90.0f, 49152, 12288},
      {359.999f, 0, 0},  // rounds to a full turn, which wraps to 0
  };
  for (const angle_case_t& c : cases) {
    SCOPED_TRACE(c.degrees);
    std::uint16_t icmu = 0, as5047p = 0;
    on_device(sensor_port_mode::iCMU_SPI, c.degrees, [&](sensor_drivers_t& chips, TestMcDevice&) {
      ASSERT_EQ(chips.icmu.init(), icmu::fctStatus::Success);  // the chip reads as version 7
      icmu = chips.icmu_position();
    });
    on_device(sensor_port_mode::AS5047P_SPI, c.degrees,
              [&](sensor_drivers_t& chips, TestMcDevice&) { as5047p = chips.as5047p_position(); });
    EXPECT_EQ(icmu, c.icmu);
    EXPECT_EQ(as5047p, c.as5047p);
  }
}

TEST(EncoderBus, As5047pAnswersOnlyTheAngleReadAndNeverFlagsAnError) {
  std::uint16_t errors = 0xFFFF, after_errors = 0;
  on_device(sensor_port_mode::AS5047P_SPI, 90.0f, [&](sensor_drivers_t& drivers, TestMcDevice&) {
    errors = drivers.as5047p.get_error_status();
    drivers.as5047p.config(0x25, 0);  // writes answer nothing
    after_errors = drivers.as5047p_position();
  });
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(after_errors, 4096);
}

TEST(EncoderBus, SensorReportsWhereTheShaftWasOneLatencyAgo) {
  vela::motor_model_t model;
  model.init(vela::motor_hw_params_t{}, vela::initial_state_t{}, vela::env_state_t{});
  model.hw.encoder_on_rotor = true;
  model.hw.encoder_latency = units::time::microsecond_t(100.0f);
  model.set_motor_position(degree_t(90.0f));
  model.set_motor_speed(units::angular_velocity::rpm_t(1000.0f));
  EXPECT_FLOAT_EQ(vela::mock::simulated_sensor_angle(model).value(), 89.4f);

  model.hw.encoder_flipped = true;  // the sensor turns the other way
  EXPECT_FLOAT_EQ(vela::mock::simulated_sensor_angle(model).value(),
                  model.get_absolute_angle().value() + 0.6f + 360.0f);

  model.hw.encoder_flipped = false;
  model.set_motor_position(degree_t(0.3f));
  // Wrapped into [0, 360).
  EXPECT_FLOAT_EQ(vela::mock::simulated_sensor_angle(model).value(), 359.7f);
}

TEST(EncoderBus, AnAngleThatIsNoNumberIsAnErrorOfEitherChip) {
  for (const sensor_port_mode sensor :
       {sensor_port_mode::iCMU_SPI, sensor_port_mode::AS5047P_SPI}) {
    SCOPED_TRACE(static_cast<int>(sensor));
    testing::internal::CaptureStdout();  // the simulation's error line
    EXPECT_EQ(vela_test::thrown_message([&] {
                on_device(sensor, NAN, [](sensor_drivers_t& chips, TestMcDevice&) {
                  std::uint16_t position = 0;
                  chips.icmu.readPos(position);
                  chips.as5047p.get_position(AS5047P::DAEC_OFF, &position);
                });
              }),
              "the simulated position sensor cannot read an angle of nan degrees");
    testing::internal::GetCapturedStdout();
  }
}

TEST(EncoderBus, IcmuRawOutputReplaysTheRecordingFromItsStart) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  std::uint16_t position_after = 0;
  on_device(sensor_port_mode::iCMU_SPI, 90.0f, [&](sensor_drivers_t& drivers, TestMcDevice&) {
    ASSERT_EQ(drivers.icmu.init(), icmu::fctStatus::Success);
    ASSERT_EQ(drivers.icmu.changeSdadMode(2, 27, 0), icmu::fctStatus::Success);
    for (std::size_t i = 0; i < vela::mock::kIcmuRawRecordLength + 2; ++i) {
      std::uint16_t first = 0, second = 0;
      ASSERT_EQ(drivers.icmu.readRawData(first, second), icmu::fctStatus::Success);
      pairs.emplace_back(first, second);
    }
    // Switching to raw output again in the middle restarts the recording.
    ASSERT_EQ(drivers.icmu.changeSdadMode(2, 27, 0), icmu::fctStatus::Success);
    std::uint16_t first = 0, second = 0;
    ASSERT_EQ(drivers.icmu.readRawData(first, second), icmu::fctStatus::Success);
    pairs.emplace_back(first, second);
    // Back to position output: angles at once.
    ASSERT_EQ(drivers.icmu.changeSdadMode(0, 19, 3), icmu::fctStatus::Success);
    position_after = drivers.icmu_position();
  });

  ASSERT_EQ(pairs.size(), vela::mock::kIcmuRawRecordLength + 3);
  // The driver's first value is the trailing track, its second the leading one.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> recorded_start{
      {13882, 12515}, {13934, 12563}, {13985, 12616}, {14036, 12666}};
  EXPECT_EQ(std::vector(pairs.begin(), pairs.begin() + 4), recorded_start);
  for (std::size_t i = 0; i < vela::mock::kIcmuRawRecordLength; ++i) {
    ASSERT_EQ(pairs[i],
              std::make_pair(vela::mock::icmu_raw_trailing[i], vela::mock::icmu_raw_leading[i]))
        << i;
    ASSERT_LT(pairs[i].first, 16384);
    ASSERT_LT(pairs[i].second, 16384);
  }
  EXPECT_EQ(pairs[5000], recorded_start[0]);  // after 5000 reads the recording starts again
  EXPECT_EQ(pairs[5001], recorded_start[1]);
  EXPECT_EQ(pairs[5002], recorded_start[0]);
  EXPECT_EQ(position_after, 16384);
}

TEST(EncoderBus, RawBytesCarryBothTracksMostSignificantBitFirst) {
  std::array<std::uint8_t, 5> buffer{0xA6, 0, 0, 0, 0};
  on_device(sensor_port_mode::iCMU_SPI, 0.0f,
            [&](sensor_drivers_t&, TestMcDevice&) { vela::_rawDataToBytes(buffer.data()); });
  // 12515 = 0b11000011100011, 13882 = 0b11011000111010, then four zero bits.
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 5>{0xA6, 0b11000011, 0b10001111, 0b01100011,
                                                 0b10100000}));
}

TEST(EncoderBus, BoardKeepsItsChipWhileTheConfigurationNamesNone) {
  struct board_case_t {
    const char* name;
    std::vector<sensor_port_mode> configured;  // one read per entry
    std::vector<std::uint16_t> as5047p_reads;  // what the AS5047P driver reads each time
  };
  const board_case_t cases[] = {
      // The iC-MU answers the AS5047P's frames with their echo, which the driver reads as 0x7FFE
      // and then 0: a board without an AS5047P.
      {"iC-MU before any sensor is named", {sensor_port_mode::Sensorless}, {0}},
      {"AS5047P board during a calibration",
       {sensor_port_mode::AS5047P_SPI, sensor_port_mode::Sensorless, sensor_port_mode::Sensorless},
       {4096, 4096, 4096}},
      {"no chip for a mode outside the table", {static_cast<sensor_port_mode>(7)}, {0}},
  };
  for (const board_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> reads;
    on_device(sensor_port_mode::Sensorless, 90.0f,
              [&](sensor_drivers_t& drivers, TestMcDevice& device) {
                for (const sensor_port_mode mode : c.configured) {
                  device.configuration.position_sensor = mode;
                  std::uint16_t position = 0xFFFF;
                  drivers.as5047p.get_position(AS5047P::DAEC_OFF, &position);
                  reads.push_back(position);
                }
              });
    EXPECT_EQ(reads, c.as5047p_reads);
  }
}

TEST(EncoderBus, IcmuAnswersWhenNoConfigurationExistsYet) {
  std::uint16_t position = 0;
  TestMcDevice device([&] {
    sensor_drivers_t drivers;
    position = drivers.icmu_position();
  });
  device.has_configuration = false;
  device.model.hw.encoder_on_rotor = true;
  device.model.set_motor_position(degree_t(90.0f));
  device.run();
  EXPECT_EQ(position, 16384);
}

}  // namespace
