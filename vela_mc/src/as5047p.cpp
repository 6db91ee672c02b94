// AS5047P frames and register access over the shared SPI buffer.
#include "vela_mc/as5047p.h"

#include <bit>

#include "app_utils/exception.h"

namespace {

constexpr std::uint16_t kReadBit = 0x4000;
constexpr std::uint16_t kParityBit = 0x8000;

// Sets bit 15 when bits 14..0 hold an odd number of ones, so the whole frame has even parity.
std::uint16_t with_parity(std::uint16_t frame) {
  // The parity bit can only correct the count if it is clear on entry: 0x0001 has one set bit and
  // goes out as 0x8001, while 0x4001 has two and stays as it is.
  return AS5047P::is_even_parity(frame) ? frame : static_cast<std::uint16_t>(frame | kParityBit);
}

}  // namespace

AS5047P::AS5047P(hw::spi_buffer_t buffer, hw::spi_transfer_fn transfer)
    : m_buffer(buffer), m_transfer(transfer) {
  if (m_transfer == nullptr) THROW_APP_EXCEPTION("AS5047P needs an SPI transfer function");
}

bool AS5047P::is_even_parity(std::uint16_t word) { return std::popcount(word) % 2 == 0; }

void AS5047P::spi_transmit(std::uint16_t word) {
  // High byte first, whatever the byte order of the processor; spi_receive puts the answer
  // together in the same order.
  m_buffer[0] = static_cast<std::uint8_t>(word >> 8);
  m_buffer[1] = static_cast<std::uint8_t>(word & 0xFF);
  m_transfer(m_buffer.data(), 2);
}

void AS5047P::send_command(std::uint16_t address, std::uint8_t read) {
  const auto frame =
      static_cast<std::uint16_t>((read != 0 ? kReadBit : 0) | (address & kValueMask));
  spi_transmit(with_parity(frame));
}

void AS5047P::nop() { send_command(kNop, 1); }

void AS5047P::send_data(std::uint16_t address, std::uint16_t data) {
  // Masked before the parity is worked out, so the parity bit covers exactly the bits that are
  // sent.
  const auto frame = with_parity(static_cast<std::uint16_t>(data & kValueMask));
  send_command(address, 0);
  spi_transmit(frame);
}

void AS5047P::config(std::uint8_t settings1, std::uint8_t settings2) {
  // Bit 1 is forced to 0 and bit 0 to 1 whatever the caller asks for: 0x02 is written as 0x01 and
  // 0xFF as 0xFD.
  send_data(kSettings1, static_cast<std::uint16_t>((settings1 & 0xFD) | 0x01));
  send_data(kSettings2, settings2);
}

void AS5047P::set_zero(std::uint16_t position) {
  // The position is split into its upper eight and lower six bits: 0x1234 gives 0x48 here and 0x34
  // below. Bits above bit 13 are dropped.
  send_data(kZeroPositionHigh, static_cast<std::uint16_t>((position >> 6) & 0xFF));
  send_data(kZeroPositionLow, static_cast<std::uint16_t>(position & 0x3F));
  nop();
}

void AS5047P::reset() {
  config(1, 0);
  set_zero(0);
}

std::uint16_t AS5047P::spi_receive() {
  // The transfer works in place, so the last command would be sent again if it were left in the
  // buffer.
  m_buffer[0] = 0;
  m_buffer[1] = 0;
  m_transfer(m_buffer.data(), 2);
  return static_cast<std::uint16_t>((m_buffer[0] << 8) | m_buffer[1]);
}

std::uint16_t AS5047P::read_data(std::uint16_t address) {
  // The answer to a command comes with the next transfer, so no other transfer may come between
  // these two calls.
  send_command(address, 1);
  return spi_receive();
}

std::uint16_t AS5047P::get_error_status() { return read_data(kErrorFlags); }

int AS5047P::get_position(as5047p_daec daec, std::uint16_t* position) {
  const std::uint16_t answer =
      read_data(daec == DAEC_OFF ? kAngleUncompensated : kAngleCompensated);
  // On an error the caller's position is left untouched; get_angle passes the status on and leaves
  // its degrees untouched too.
  if ((answer & kErrorFlagBit) != 0) return -1;
  *position = static_cast<std::uint16_t>(answer & kValueMask);
  return 0;
}

int AS5047P::get_angle(as5047p_daec daec, float* degrees) {
  std::uint16_t position = 0;
  const int status = get_position(daec, &position);
  // The factor is 360 / 16384, one turn over the 14-bit range: position 4096 gives 90 degrees.
  if (status == 0) *degrees = static_cast<float>(position) * 0.021972656f;
  return status;
}
