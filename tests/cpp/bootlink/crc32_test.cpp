// CRC-32 of the boot link against catalogue values and a bitwise computation.
#include "bootlink/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "update_package_builder.h"

namespace bootlink {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(Crc32, KnownAnswers) {
  // Check value of CRC-32/ISO-HDLC from the CRC catalogue; the others are
  // hex(zlib.crc32(text)) in Python.
  const struct {
    std::string_view text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {"123456789", 0xCBF43926},
      {"ABC", 0xA3830348},
      {"a", 0xE8B7BE43},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crc32(bytes_of(c.text)), c.crc);
  }
}

TEST(Crc32, MatchesBitwiseComputationOnEveryByteValueAndLength) {
  std::mt19937 random(16);
  std::vector<std::byte> data;
  for (std::size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(crc32(data), testing::reference_crc32(data));
    data.push_back(static_cast<std::byte>(random()));
  }
  std::vector<std::byte> all_values(256);
  for (std::size_t i = 0; i < all_values.size(); ++i) all_values[i] = static_cast<std::byte>(i);
  EXPECT_EQ(crc32(all_values), testing::reference_crc32(all_values));
}

}  // namespace
}  // namespace bootlink
