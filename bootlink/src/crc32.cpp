// Nibble-wise CRC-32/ISO-HDLC.
#include "bootlink/crc32.h"

#include <array>

namespace bootlink {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;

// Entry i is the register after shifting the 4-bit value i through the reflected polynomial.
constexpr std::array<std::uint32_t, 16> make_nibble_table() {
  std::array<std::uint32_t, 16> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t reg = i;
    for (int bit = 0; bit < 4; ++bit) {
      reg = (reg & 1) != 0 ? (reg >> 1) ^ kReflectedPolynomial : reg >> 1;
    }
    table[i] = reg;
  }
  return table;
}

constexpr std::array<std::uint32_t, 16> kNibbleTable = make_nibble_table();
static_assert(kNibbleTable[1] == 0x1DB71064 && kNibbleTable[8] == 0xEDB88320);

}  // namespace

std::uint32_t crc32(std::span<const std::byte> data) {
  std::uint32_t reg = 0xFFFFFFFF;
  for (const std::byte b : data) {
    reg ^= std::to_integer<std::uint32_t>(b);
    reg = (reg >> 4) ^ kNibbleTable[reg & 0xF];
    reg = (reg >> 4) ^ kNibbleTable[reg & 0xF];
  }
  return ~reg;
}

}  // namespace bootlink
