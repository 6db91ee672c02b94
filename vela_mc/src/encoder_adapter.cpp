// The position-sensor adapter: chip set-up, the reader thread's reads, turn counting, speed
// estimate, error words and the iC-MU's output-mode switches.
#include "vela_mc/encoder_adapter.h"

#include <cmath>
#include <limits>

#include "vela_mc/angle_math.h"
#include "vela_mc/chrono_timer.h"

namespace vela {
namespace {

using icmu::fctStatus;
using icmu::icMuRegister_t;
using sensor_port_mode = sensor_port_mode_wrapper_t;

constexpr float kIcmuDegreesPerCount = 360.0f / 65536.0f;
constexpr float kAs5047pDegreesPerCount = 360.0f / 16384.0f;
// The period between position reads. get_encoder_speed_resolution derives its result from it, and
// it bounds the fastest turn that set_encoder_pos can count.
constexpr std::chrono::microseconds kReaderPeriod{250};
constexpr float kDegreesPerRadian = 180.0f / utils::kPi;
// iC-MU command register values: compute the calibration CRC; reset the absolute interface.
constexpr std::uint8_t kIcmuCommandCrc = 14;
constexpr std::uint8_t kIcmuCommandResetInterface = 3;
constexpr std::uint8_t kIcmuErrorAccumulation = 0x80;
constexpr std::uint8_t kIcmuBiasCurrent = 8;
// SDAD raw output: two raw 14-bit values per read (bits 27 down to 0).
constexpr std::uint8_t kRawOutputMode = 2;
constexpr std::uint8_t kRawOutputLength = 27;
constexpr std::uint8_t kPositionOutputMode = 0;
constexpr std::uint8_t kPositionOutputLowBit = 3;
constexpr std::uint8_t kAs5047pSettings1 = 0x25;

// The transfer buffer both chip drivers of the firmware instance share.
thread_local std::array<std::uint8_t, 8> spi_buffer{};

icMuRegister_t reg(unsigned number) { return static_cast<icMuRegister_t>(number); }

// Stops the reader; waits for its end unless the reader itself asks.
void stop_reader() {
  // A thread that waited for its own end would block forever, so the argument is false when the
  // reader itself is the caller.
  encoder_pos_reader.stop(chThdGetSelfX() != encoder_pos_reader.thread);
}

}  // namespace

thread_local encoder_pos_reader_t encoder_pos_reader;

encoder_pos_reader_t::encoder_pos_reader_t() : PeriodicThread("encoder::spi", kReaderPeriod) {}

void encoder_pos_reader_t::run_inside_loop() {
  // The adapter pointer stays null until an init sets it, so a pass before that does nothing.
  if (adapter == nullptr) return;
  adapter->update_pos();
  adapter->update_errors();
}

// Both drivers are bound to the same buffer and transfer function. The read duration starts as
// NaN, which marks that no read has succeeded yet.
EncoderAdapter::EncoderAdapter()
    : last_read_duration(std::numeric_limits<float>::quiet_NaN()),
      icmu(7, hw::spi_buffer_t(spi_buffer), &EncoderAdapter::enc_spi_transfer),
      as5047p(hw::spi_buffer_t(spi_buffer), &EncoderAdapter::enc_spi_transfer) {}

bool EncoderAdapter::init(port_mode_t mode, const icmu_calib_configuration& conf) {
  // The reader must be stopped before the port and the chip are set up, because its reads use the
  // same bus and drivers.
  stop_reader();
  read_errors = 0;
  init_spi_hw(mode);
  if (!spi_ready) {
    port_mode = sensor_port_mode::Sensorless;
    return false;
  }
  if (mode == sensor_port_mode::iCMU_SPI) {
    // The resolution is set before the chip is configured and goes back to zero if that fails. The
    // reader then stays stopped and the port is released.
    resolution = units::angle::degree_t(kIcmuDegreesPerCount);
    if (!configure_iCMU(conf)) {
      resolution = units::angle::degree_t(0.0f);
      deinit_spi_hw();
      return false;
    }
    index_found_flag = true;
    output_mode = kOutputPosition;
    icmu_error_word = 0;
    port_mode = mode;
    encoder_pos_reader.adapter = this;
  } else if (mode == sensor_port_mode::AS5047P_SPI) {
    resolution = units::angle::degree_t(kAs5047pDegreesPerCount);
    index_found_flag = true;
    encoder_pos_reader.adapter = this;
    as5047p_error_word = 0;
    as5047p.config(kAs5047pSettings1, 0);
    port_mode = mode;
  } else if (encoder_pos_reader.adapter == nullptr) {
    // A first start without a sensor: the reader serves this adapter, counting read errors.
    encoder_pos_reader.adapter = this;
  }
  encoder_pos_reader.start(NORMALPRIO);
  speed = units::angular_velocity::radian_per_second_t(0.0f);
  last_read_tick = chrono_timer::ticks_now();
  return true;
}

void EncoderAdapter::deinit() {
  // The reader goes first, so that another thread calling this does not release the port in the
  // middle of a transfer.
  stop_reader();
  deinit_spi_hw();
  port_mode = sensor_port_mode::Sensorless;
  resolution = units::angle::degree_t(0.0f);
}

// Runs the whole sequence even if a step fails, storing one status per step in call order, and
// judges them together at the end. The stored statuses thus show which steps failed. The index has
// no bounds check, so an added step needs its own place in configuration_statuses.
bool EncoderAdapter::configure_iCMU(const icmu_calib_configuration& conf) {
  std::size_t step = 0;
  const auto record = [&](fctStatus status) { configuration_statuses[step++] = status; };
  record(icmu.init());
  record(icmu.writeIcMuRegister(icmu::BIAS_CURRENT, kIcmuBiasCurrent));
  record(icmu.writeIcMuRegister(icmu::TARGET_TYPE, 0));
  record(icmu.writeIcMuRegister(icmu::TARGET_POLES, target_pole_setting));
  record(icmu.changeSdadMode(kPositionOutputMode, position_output_length, kPositionOutputLowBit));
  record(icmu.setAutomaticGain(1));
  record(icmu.writeIcMuRegister(icmu::MASTER_COSINE_GAIN, conf.enc_master_cosine_gain));
  record(icmu.writeIcMuRegister(icmu::MASTER_SINE_OFFSET, conf.enc_master_sine_offset));
  record(icmu.writeIcMuRegister(icmu::MASTER_COSINE_OFFSET, conf.enc_master_cosine_offset));
  record(icmu.writeIcMuRegister(icmu::MASTER_PHASE, conf.enc_master_phase));
  record(icmu.writeIcMuRegister(icmu::NONIUS_COSINE_GAIN, conf.enc_nonius_cosine_gain));
  record(icmu.writeIcMuRegister(icmu::NONIUS_SINE_OFFSET, conf.enc_nonius_sine_offset));
  record(icmu.writeIcMuRegister(icmu::NONIUS_COSINE_OFFSET, conf.enc_nonius_cosine_offset));
  record(icmu.writeIcMuRegister(icmu::NONIUS_PHASE, conf.enc_nonius_phase));
  record(icmu.writeIcMuRegister(icmu::SPO_BASE, conf.enc_spo_base));
  for (unsigned k = 0; k < conf.enc_spo_table.size(); ++k) {
    record(icmu.writeIcMuRegister(reg(icmu::SPO_TABLE_FIRST + k), conf.enc_spo_table[k]));
  }
  record(icmu.writeIcMuRegister(icmu::ERROR_ACCUMULATION, kIcmuErrorAccumulation));
  // The checksum command must follow the last calibration write, since it covers the values the
  // registers hold at that moment.
  record(icmu.writeIcMuRegister(icmu::COMMAND, kIcmuCommandCrc));
  record(icmu.writeIcMuRegister(icmu::COMMAND, kIcmuCommandResetInterface));
  // Gives the chip time after the interface reset before init can start the reader.
  chThdSleepMilliseconds(20);
  for (const fctStatus status : configuration_statuses) {
    if (status != fctStatus::Success) return false;
  }
  return true;
}

// Reads the raw position from the configured chip, scales it by the resolution, and derives the
// speed from the change in absolute angle since the last successful read.
bool EncoderAdapter::update_pos() {
  const std::uint32_t t0 = chrono_timer::ticks_now();
  std::uint16_t raw = 0;
  bool ok = false;
  if (port_mode == sensor_port_mode::iCMU_SPI) {
    ok = icmu.readPos(raw) == fctStatus::Success;
  } else if (port_mode == sensor_port_mode::AS5047P_SPI) {
    ok = as5047p.get_position(AS5047P::DAEC_OFF, &raw) == 0;
  }
  // With neither chip configured, ok stays false and the pass counts as a read error. A failure
  // leaves angle, speed and last_read_tick alone, so the next good read divides its movement by
  // the full time since the last good one.
  if (!ok) {
    ++read_errors;
    return false;
  }
  const std::uint32_t t1 = chrono_timer::ticks_now();
  last_read_duration = chrono_timer::time_elapsed(t0, t1);
  const float dt_us = chrono_timer::time_elapsed(last_read_tick, t1).value();
  last_read_tick = t1;
  // Taken with the turns included, so crossing zero gives no speed spike: from 359 to 1 degree in
  // 250 us is 2 degrees, or 0.008 degrees per us, which is about 139.6 rad/s.
  const float previous = get_absolute_angle().value();
  set_encoder_pos(units::angle::degree_t(static_cast<float>(raw) * resolution.value()));
  // Two reads on the same tick would divide by zero; the previous speed is kept instead.
  if (dt_us > 0.0f) {
    const float degrees_per_us = (get_absolute_angle().value() - previous) / dt_us;
    speed = units::angular_velocity::radian_per_second_t(degrees_per_us / kDegreesPerRadian * 1e6f);
  }
  return true;
}

void EncoderAdapter::update_errors() {
  if (port_mode == sensor_port_mode::iCMU_SPI) {
    update_icmu_errors();
    // The word of the chip not in use is cleared, so an error from an earlier mode does not
    // linger.
    as5047p_error_word = 0;
  } else if (port_mode == sensor_port_mode::AS5047P_SPI) {
    as5047p_error_word = as5047p.get_error_status();
    icmu_error_word = 0;
  } else {
    reset_errors();
  }
}

void EncoderAdapter::update_icmu_errors() {
  std::uint16_t word = 0;
  // A failed status read keeps the last known word rather than clearing it.
  if (icmu.readErrorStatus(word) != fctStatus::Success) return;
  // When accumulating, a bit once seen stays set until the word is reset: 0x01 followed by 0x04
  // gives 0x05. Otherwise the newest word replaces the old one.
  icmu_error_word = accumulate_errors ? static_cast<std::uint16_t>(icmu_error_word | word) : word;
}

void EncoderAdapter::reset_errors() {
  icmu_error_word = 0;
  as5047p_error_word = 0;
}

// The first matching setting decides: reporting off hides everything, and nonius_check wins over
// relative_check when both are set.
bool EncoderAdapter::has_encoder_fault() const {
  if (fault_reporting_off) return false;
  if (nonius_check) return (icmu_error_word & kNoniusCounterBit) != 0;
  if (relative_check) return (icmu_error_word & kSignalLevelBits) != 0;
  return (icmu_error_word & kAllButEepromBits) != 0;
}

units::angle::degree_t EncoderAdapter::get_relative_angle(bool extrapolate) const {
  units::angle::degree_t result(is_configured() ? angle.value() : 0.0f);
  if (!extrapolate) return result;
  const float since_us = chrono_timer::time_elapsed_since(last_read_tick).value();
  // Adds the movement expected since the last read at the last speed: 100 rad/s over 100 us adds
  // about 0.57 degrees. The sum can leave the range of one turn, hence the normalization.
  result = units::angle::degree_t(result.value() +
                                  speed.value() * since_us * kDegreesPerRadian * 1e-6f);
  utils::normalize_angle(result);
  return result;
}

units::angle::degree_t EncoderAdapter::get_absolute_angle() const {
  return units::angle::degree_t(static_cast<float>(full_rotations) * 360.0f + angle.value());
}

// The speed that one count of change per reader period stands for: about 0.38 rad/s at 65536
// counts per turn, and zero while the resolution is zero.
units::angular_velocity::radian_per_second_t EncoderAdapter::get_encoder_speed_resolution() const {
  const float seconds = std::chrono::duration<float>(kReaderPeriod).count();
  return units::angular_velocity::radian_per_second_t(resolution.value() / kDegreesPerRadian /
                                                      seconds);
}

std::uint8_t EncoderAdapter::get_nb_master_period() const {
  return target_pole_setting == 5 ? 32 : 64;
}

fctStatus EncoderAdapter::read_raw_data(std::uint16_t& first, std::uint16_t& second) {
  return icmu.readRawData(first, second);
}

// Stops the reader, clears the corrections and selects raw output. switch_to_normal_mode does not
// write the corrections back; configure_iCMU does.
fctStatus EncoderAdapter::switch_to_calibration_mode() {
  if (output_mode == kOutputRaw) return fctStatus::Success;
  stop_reader();
  // The calibration measures the bare track signals: every correction is cleared first.
  for (const unsigned r : {8u, 9u, 10u, 11u, 14u, 15u, 16u, 17u}) {
    icmu.writeIcMuRegister(reg(r), 0);
  }
  for (unsigned r = icmu::SPO_BASE; r <= icmu::SPO_TABLE_LAST; ++r) {
    icmu.writeIcMuRegister(reg(r), 0);
  }
  const fctStatus status = icmu.changeSdadMode(kRawOutputMode, kRawOutputLength, 0);
  // Set on success alone, so a call after a failure runs the whole switch again instead of
  // returning early.
  if (status == fctStatus::Success) output_mode = kOutputRaw;
  return status;
}

fctStatus EncoderAdapter::switch_to_normal_mode() {
  if (output_mode == kOutputPosition) return fctStatus::Success;
  const fctStatus status =
      icmu.changeSdadMode(kPositionOutputMode, position_output_length, kPositionOutputLowBit);
  if (status != fctStatus::Success) return status;
  if (encoder_pos_reader.thread != nullptr) return fctStatus::Success;
  // Started after the chip is back in position format, because update_pos would take raw track
  // data for an angle.
  encoder_pos_reader.start(NORMALPRIO);
  output_mode = kOutputPosition;
  return fctStatus::Success;
}

void EncoderAdapter::set_encoder_pos(units::angle::degree_t new_angle) {
  const float difference = new_angle.value() - angle.value();
  // A jump of more than half a turn is taken as a crossing of zero: 359 to 1 counts one turn up, 1
  // to 359 one turn down. This holds while the shaft moves less than 180 degrees between
  // successful reads.
  if (std::fabs(difference) > 180.0f) full_rotations += new_angle > angle ? -1 : 1;
  angle = new_angle;
}

}  // namespace vela
