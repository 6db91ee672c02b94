// CRC-16/XMODEM by slicing: eight bytes per step through eight 256-entry tables, the tail
// one byte per step through the first.
#include "vela_comm/crc16.h"

#include <array>

namespace vela {
namespace {

constexpr std::uint16_t kPolynomial = 0x1021;
constexpr std::size_t kSlices = 8;

using Crc16Table = std::array<std::uint16_t, 256>;

// Table 0, entry i: the CRC register after shifting the byte i through it, most significant
// bit first. Table k, entry i: the same for the byte i followed by k zero bytes, so that the
// k-th byte before the end of an eight-byte block is looked up in table k.
constexpr std::array<Crc16Table, kSlices> make_crc16_tables() {
  std::array<Crc16Table, kSlices> tables{};
  for (std::size_t i = 0; i < 256; ++i) {
    auto reg = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000) != 0 ? static_cast<std::uint16_t>((reg << 1) ^ kPolynomial)
                                : static_cast<std::uint16_t>(reg << 1);
    }
    tables[0][i] = reg;
  }
  for (std::size_t k = 1; k < kSlices; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t previous = tables[k - 1][i];
      tables[k][i] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
    }
  }
  return tables;
}

constexpr std::array<Crc16Table, kSlices> kCrc16Tables = make_crc16_tables();

constexpr std::uint8_t u8(std::byte b) { return std::to_integer<std::uint8_t>(b); }

}  // namespace

std::uint16_t crc16(const std::byte* data, std::size_t size) {
  const auto& t = kCrc16Tables;
  std::uint16_t crc = 0;
  // The 16-bit register only meets the first two bytes of a block; the other six enter
  // unchanged, each shifted through the zeros that follow it.
  for (; size >= kSlices; data += kSlices, size -= kSlices) {
    crc = static_cast<std::uint16_t>(t[7][u8(data[0]) ^ (crc >> 8)] ^ t[6][u8(data[1]) ^ (crc & 0xFF)] ^
                                     t[5][u8(data[2])] ^ t[4][u8(data[3])] ^ t[3][u8(data[4])] ^
                                     t[2][u8(data[5])] ^ t[1][u8(data[6])] ^ t[0][u8(data[7])]);
  }
  for (; size > 0; ++data, --size) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][u8(*data) ^ (crc >> 8)]);
  }
  return crc;
}

}  // namespace vela
