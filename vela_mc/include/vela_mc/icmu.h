// Driver of the iC-MU magnetic off-axis encoder: masked register access through the chip's
// opcodes, its status byte as one status code, the serial-data (SDAD) output format, position
// and raw-signal reads, the error word, the register bank and the automatic gain.
#pragma once

#include <cstdint>

#include "vela_mc/spi_bus.h"

namespace icmu {

// Result of every operation; nothing here throws.
enum class fctStatus : std::uint8_t {
  Success = 0,
  Error = 1,           // status byte with its error bit set or not valid; or a multi-byte register
  Busy = 2,            // status byte 2 or 3
  Failed = 3,          // status byte 4 to 7; or an SDAD status other than 0x80
  Dismissed = 4,       // status byte above 7 without its error bit
  NoEcho = 5,          // the answer did not echo the opcode (or the register address)
  OutOfRange = 6,      // an argument out of range
  WrongVersion = 7,    // init read another chip version than expected
  NoTransfer = 9,      // no SPI transfer function
  NotInitialised = 10, // before a successful init, or after deinit
};

// Register fields by number: each names an (address, mask) pair of the chip's register table.
// Numbers 0 to 127 exist; the ones the firmware uses are named.
enum icMuRegister_t : std::uint8_t {
  BIAS_CURRENT = 0,
  AUTO_GAIN_ENABLE = 1,
  MASTER_COSINE_GAIN = 8,
  MASTER_SINE_OFFSET = 9,
  MASTER_COSINE_OFFSET = 10,
  MASTER_PHASE = 11,
  NONIUS_COSINE_GAIN = 14,
  NONIUS_SINE_OFFSET = 15,
  NONIUS_COSINE_OFFSET = 16,
  NONIUS_PHASE = 17,
  REGISTER_BANK = 24,
  CHIP_VERSION = 28,
  SDAD_FORMAT_LENGTH = 33,  // data length above 13 bits
  SDAD_FORMAT_START = 34,   // first bit of the output
  SDAD_FORMAT_SPAN = 35,
  SDAD_FORMAT_MODE = 36,    // 0 position ... 2 raw signals, times 16
  TARGET_POLES = 47,
  TARGET_TYPE = 48,
  SPO_BASE = 49,
  SPO_TABLE_FIRST = 50,     // SPO table entries 0 to 14 are registers 50 to 64
  SPO_TABLE_LAST = 64,
  COMMAND = 86,
  ERROR_WORD_HIGH = 87,
  ERROR_WORD_LOW = 88,
  ERROR_ACCUMULATION = 91,
};
inline constexpr unsigned kRegisterCount = 128;

// Address and mask of a register number; 0 for numbers beyond the table.
std::uint8_t getIcMuAddress(icMuRegister_t reg);
std::uint8_t getIcMuMask(icMuRegister_t reg);
// Bytes of the register: (mask AND 0x0F) for the multi-byte marks 0x81 to 0x8F, else 1.
std::uint8_t icMuRegSize(icMuRegister_t reg);

class IcHausMu {
 public:
  // version: the chip version init expects. transfer may be null; every operation that needs
  // the bus then returns NoTransfer.
  IcHausMu(std::uint8_t version, hw::spi_buffer_t buffer, hw::spi_transfer_fn transfer);

  // Checks the chip version and remembers the result as the sticky status, which
  // readRegStatus and readErrorStatus report instead of talking to the chip while it is not 0.
  fctStatus init();
  // Sticky status NotInitialised.
  void deinit();

  // The sticky status when not 0, else a status read of the chip.
  fctStatus readRegStatus();
  // value = the register's byte AND its mask (the caller's value is masked when the read
  // fails before the chip answers). Error for a multi-byte register.
  fctStatus readIcMuRegister(icMuRegister_t reg, std::uint8_t& value);
  // Read-modify-write of the register's bits: value is given in register bit position. Error
  // for a multi-byte register; a failed read writes nothing.
  fctStatus writeIcMuRegister(icMuRegister_t reg, std::uint8_t value);

  // Automatic gain on for a non-zero on.
  fctStatus setAutomaticGain(std::uint8_t on);
  // Bank 0 to 31; OutOfRange without bus traffic above.
  fctStatus switchRegisterBank(std::uint8_t bank);
  // Selects the SDAD output: mode 0 to 2, the bit range from b (13 to 37) down to c (0 to 15,
  // below b); OutOfRange without bus traffic otherwise. Sets the data bytes of one SDAD read.
  fctStatus changeSdadMode(std::uint8_t mode, std::uint8_t b, std::uint8_t c);

  // The error word (register 87 high byte, 88 low byte); unchanged on failure. Returns the
  // sticky status without bus traffic while it is not 0.
  fctStatus readErrorStatus(std::uint16_t& word);
  // One SDAD read: the first two data bytes, big-endian.
  fctStatus readPos(std::uint16_t& position) const;
  // One SDAD read of two raw 14-bit values (needs the 4-byte raw output format): second from
  // the first 14 bits of the stream, first from the next 14.
  fctStatus readRawData(std::uint16_t& first, std::uint16_t& second);
  // Success when the SDAD status byte is 0x80, else Failed.
  fctStatus readSdadStatus();

  std::uint8_t sdad_byte_count() const { return m_sdad_byte_count; }

 private:
  fctStatus read_status(std::uint8_t* data);
  fctStatus read_register(std::uint8_t address, std::uint8_t& value);
  fctStatus write_register(std::uint8_t address, std::uint8_t value);
  fctStatus read_sdad(const std::uint8_t*& data) const;

  std::uint8_t m_version;
  hw::spi_buffer_t m_buffer;
  std::uint8_t m_sdad_byte_count = 1;
  fctStatus m_sticky_status = fctStatus::NotInitialised;
  hw::spi_transfer_fn m_transfer;
};

}  // namespace icmu
