// Table-driven CRC-16/XMODEM.
#include "vela_comm/crc16.h"

#include <array>

namespace vela {
namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

// Entry i is the CRC register after shifting the byte i through it, most significant bit first.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto reg = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000) != 0 ? static_cast<std::uint16_t>((reg << 1) ^ kPolynomial)
                                : static_cast<std::uint16_t>(reg << 1);
    }
    table[i] = reg;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrc16Table = make_crc16_table();

}  // namespace

std::uint16_t crc16(const std::byte* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto index = static_cast<std::uint8_t>((crc >> 8) ^ std::to_integer<std::uint8_t>(data[i]));
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[index]);
  }
  return crc;
}

}  // namespace vela
