// The firmware's position-sensor layer: drives the iC-MU or the AS5047P over SPI by the
// configured port mode, samples the angle on the "encoder::spi" reader thread, counts full
// turns, estimates the speed, keeps the chip's error word and answers the FOC controller's
// angle and speed queries.
#pragma once

#include <array>
#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/units.h"
#include "vela_mc/as5047p.h"
#include "vela_mc/icmu.h"
#include "vela_mc/icmu_calib_configuration.h"
#include "vela_mc/thread_bases.h"

namespace vela {

class EncoderAdapter {
 public:
  using port_mode_t = sensor_port_mode_wrapper_t::EnumType;

  // Steps of configure_iCMU, each with its status.
  static constexpr std::size_t kIcmuConfigurationSteps = 33;
  // Bits of the iC-MU error word that decide has_encoder_fault.
  static constexpr std::uint16_t kNoniusCounterBit = 0x0008;    // NON_CTR
  static constexpr std::uint16_t kSignalLevelBits = 0x0F00;     // AM_MIN .. AN_MAX
  static constexpr std::uint16_t kAllButEepromBits = 0xFFBF;    // every bit but EPR_ERROR
  // The iC-MU's SDAD output modes: position (normal) and two raw 14-bit signals.
  static constexpr std::uint32_t kOutputNotSet = 0;
  static constexpr std::uint32_t kOutputPosition = 1;
  static constexpr std::uint32_t kOutputRaw = 2;

  EncoderAdapter();
  EncoderAdapter(const EncoderAdapter&) = delete;
  EncoderAdapter& operator=(const EncoderAdapter&) = delete;
  // The adapter is a firmware component, never destroyed through a pointer to its base.
  virtual ~EncoderAdapter() = default;

  // Fault decision from the iC-MU error word and the check flags; false while fault reporting
  // is off. The AS5047P error word takes no part.
  virtual bool has_encoder_fault() const;

  // (Re)starts the sensor in the given mode: stops the reader, configures the chip, starts the
  // reader. False when the SPI link is not ready or the iC-MU setup fails (the reader then
  // stays stopped). Runs on a firmware thread.
  bool init(port_mode_t mode, const icmu_calib_configuration& conf);
  // Stops the reader and releases the SPI link; unconfigured afterwards.
  void deinit();
  // Writes the iC-MU setup and calibration in 33 steps, every step even after a failure,
  // then sleeps 20 ms. True when every step's status is 0.
  bool configure_iCMU(const icmu_calib_configuration& conf);

  // One position read: angle, full turns and speed. False on a failed read (counted) or
  // without a configured chip.
  bool update_pos();
  void update_errors();
  void update_icmu_errors();
  void reset_errors();

  // Degrees within the turn; with extrapolate, advanced by the speed over the time since the
  // last read and wrapped into [0, 360). 0 without a configured chip.
  units::angle::degree_t get_relative_angle(bool extrapolate) const;
  units::angle::degree_t get_absolute_angle() const;
  units::angular_velocity::radian_per_second_t get_speed() const { return speed; }
  std::int32_t get_full_rotations() const { return full_rotations; }
  bool index_found() const { return index_found_flag; }
  units::angle::degree_t get_encoder_pos_resolution() const { return resolution; }
  bool is_configured() const { return port_mode != sensor_port_mode_wrapper_t::Sensorless; }
  // The speed step of one position count over one reader period.
  units::angular_velocity::radian_per_second_t get_encoder_speed_resolution() const;
  std::uint8_t get_nb_master_period() const;

  icmu::fctStatus read_raw_data(std::uint16_t& first, std::uint16_t& second);
  icmu::fctStatus switch_to_calibration_mode();
  icmu::fctStatus switch_to_normal_mode();
  // Stores a new angle; a jump of more than half a turn counts one turn (backwards through 0
  // when the new angle is the larger).
  void set_encoder_pos(units::angle::degree_t angle);

  // The board's SPI link (the simulated board provides these).
  void init_spi_hw(port_mode_t mode);
  void deinit_spi_hw();
  static void enc_spi_transfer(std::uint8_t* buffer, std::size_t count);

  std::int32_t full_rotations = 0;
  std::uint32_t last_read_tick = 0;
  units::angular_velocity::radian_per_second_t speed{0.0f};
  units::time::microsecond_t last_read_duration;
  bool spi_ready = false;
  bool index_found_flag = false;
  std::uint64_t read_errors = 0;
  units::angle::degree_t angle{0.0f};
  units::angle::degree_t resolution{0.0f};
  bool accumulate_errors = false;
  bool fault_reporting_off = true;
  bool nonius_check = false;
  bool relative_check = false;
  std::uint16_t icmu_error_word = 0;
  std::uint32_t output_mode = kOutputNotSet;
  std::array<icmu::fctStatus, kIcmuConfigurationSteps> configuration_statuses{};
  port_mode_t port_mode = sensor_port_mode_wrapper_t::Sensorless;
  icmu::IcHausMu icmu;
  std::uint8_t target_pole_setting = 6;
  std::uint8_t position_output_length = 19;
  AS5047P as5047p;
  std::uint16_t as5047p_error_word = 0;
};

// The reader thread of the firmware instance: one position read and error refresh per pass,
// for the adapter of the last successful init.
class encoder_pos_reader_t : public PeriodicThread {
 public:
  encoder_pos_reader_t();
  void run_inside_loop() override;

  EncoderAdapter* adapter = nullptr;
};

extern thread_local encoder_pos_reader_t encoder_pos_reader;

}  // namespace vela
