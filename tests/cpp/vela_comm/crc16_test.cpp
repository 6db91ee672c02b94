// CRC-16/XMODEM known answers and agreement with a bit-by-bit reference.
#include "vela_comm/crc16.h"

#include <gtest/gtest.h>

#include <random>

#include "recording_link.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::text_bytes;

// Shifts one bit at a time, as the algorithm is defined; the table must agree with it.
std::uint16_t reference_crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::byte b : data) {
    crc ^= static_cast<std::uint16_t>(std::to_integer<unsigned>(b) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

TEST(Crc16, KnownAnswers) {
  struct Case {
    Bytes data;
    std::uint16_t crc;
  };
  // "123456789" is the check value of CRC-16/XMODEM in the catalogue of parametrised CRCs;
  // the others are the reference above in Python:
  //   c=0; for b in data: c^=b<<8; for _ in range(8): c=((c<<1)^0x1021 if c&0x8000 else c<<1)&0xFFFF
  const Case cases[] = {
      {text_bytes("123456789"), 0x31C3},
      {{}, 0x0000},
      {bytes({0xE6}), 0x9DE8},
      {bytes({0x22, 0x05, 0xEB}), 0x5B16},
      {bytes({1, 2, 3, 4, 5}), 0x8208},
      {Bytes(513, std::byte{0}), 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::hex(c.data));
    EXPECT_EQ(crc16(c.data.data(), c.data.size()), c.crc);
  }
}

TEST(Crc16, AgreesWithBitwiseReference) {
  std::mt19937 rng(7);
  for (std::size_t size : {1u, 2u, 31u, 256u, 1000u}) {
    Bytes data(size);
    for (auto& b : data) {
      b = static_cast<std::byte>(rng());
    }
    SCOPED_TRACE(size);
    EXPECT_EQ(crc16(data.data(), data.size()), reference_crc16(data));
  }
}

TEST(Crc16, AgreesWithBitwiseReferenceAtEveryLengthAndAlignment) {
  // Eight bytes go per step: lengths around multiples of eight and every start offset
  // exercise both the blocks and the tail.
  std::mt19937 rng(11);
  Bytes data(80);
  for (auto& b : data) {
    b = static_cast<std::byte>(rng());
  }
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size = 0; size + offset <= data.size(); ++size) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << ", size " << size);
      const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + size));
      ASSERT_EQ(crc16(data.data() + offset, size), reference_crc16(piece));
    }
  }
}

}  // namespace
}  // namespace vela
