// Driver of the AS5047P 14-bit magnetic angle sensor: parity-protected command and data frames,
// register writes for the settings and the zero position, reads with the chip's one-frame
// latency, the angle and the error flags.
#pragma once

#include <cstdint>

#include "app_utils/units.h"
#include "vela_mc/spi_bus.h"

class AS5047P {
 public:
  // Which angle register get_position and get_angle read.
  enum as5047p_daec : std::uint8_t {
    DAEC_OFF = 0,  // without dynamic angle error compensation
    DAEC_ON = 1,   // compensated; any non-zero value selects it
  };

  // Register addresses.
  static constexpr std::uint16_t kNop = 0x0000;
  static constexpr std::uint16_t kErrorFlags = 0x0001;
  static constexpr std::uint16_t kZeroPositionHigh = 0x0016;  // zero position, bits 13..6
  static constexpr std::uint16_t kZeroPositionLow = 0x0017;   // zero position, bits 5..0
  static constexpr std::uint16_t kSettings1 = 0x0018;
  static constexpr std::uint16_t kSettings2 = 0x0019;
  static constexpr std::uint16_t kAngleUncompensated = 0x3FFE;
  static constexpr std::uint16_t kAngleCompensated = 0x3FFF;

  // Bit 14 of an answer word: the chip's error flag; bits 13..0 carry the value.
  static constexpr std::uint16_t kErrorFlagBit = 0x4000;
  static constexpr std::uint16_t kValueMask = 0x3FFF;

  // transfer must not be null (throws app_utils::Exception otherwise).
  AS5047P(hw::spi_buffer_t buffer, hw::spi_transfer_fn transfer);

  // True when word has an even number of ones.
  static bool is_even_parity(std::uint16_t word);

  // Sends word high byte first (one 2-byte transfer); the word clocked in is dropped.
  void spi_transmit(std::uint16_t word);
  // A command frame for address; a non-zero read sets the read bit. Bit 15 makes the frame's
  // parity even.
  void send_command(std::uint16_t address, std::uint8_t read);
  // The read command of the no-operation register, frame 0xC000.
  void nop();
  // The write command for address, then the data frame of data's low 14 bits.
  void send_data(std::uint16_t address, std::uint16_t data);
  // Settings 1 with bit 1 cleared and bit 0 set (as the chip requires), then settings 2.
  void config(std::uint8_t settings1, std::uint8_t settings2);
  // Writes the 14-bit zero position (high, then low register), then a no-operation.
  void set_zero(std::uint16_t position);
  // Default settings and zero position 0.
  void reset();

  // Clocks in one word while sending zeros (the no-operation frame).
  std::uint16_t spi_receive();
  // The answer word to a read of address: the read command, then the frame that clocks the
  // answer out.
  std::uint16_t read_data(std::uint16_t address);
  // The answer word of the error-flags register.
  std::uint16_t get_error_status();

  // Reads the angle register chosen by daec. Error flag set: returns -1 and leaves *position;
  // else *position = the 14-bit value and returns 0. position must not be null.
  int get_position(as5047p_daec daec, std::uint16_t* position);
  // As get_position, as an angle in degrees (360/16384 degrees per count).
  int get_angle(as5047p_daec daec, float* degrees);

 private:
  hw::spi_buffer_t m_buffer;
  hw::spi_transfer_fn m_transfer;
};
