// AS5047P driver against a recording SPI fake: frame layout and parity, register writes, the
// read latency and the error flag.
#include "vela_mc/as5047p.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "app_utils/exception.h"

namespace {

using testing::ElementsAre;

// Records every 16-bit frame sent and answers with queued words (zeros when none is queued).
struct FakeSpi {
  std::vector<std::uint16_t> sent;
  std::deque<std::uint16_t> answers;
  std::vector<std::size_t> counts;
};
// fake_transfer has no context parameter, so it finds the running test's FakeSpi through this
// pointer.
FakeSpi* g_spi = nullptr;

void fake_transfer(std::uint8_t* buffer, std::size_t count) {
  g_spi->counts.push_back(count);
  // The sent frame is taken, high byte first, before the answer overwrites the same two bytes
  // below.
  g_spi->sent.push_back(static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]));
  std::uint16_t answer = 0;
  if (!g_spi->answers.empty()) {
    answer = g_spi->answers.front();
    g_spi->answers.pop_front();
  }
  buffer[0] = static_cast<std::uint8_t>(answer >> 8);
  buffer[1] = static_cast<std::uint8_t>(answer & 0xFF);
}

class As5047pTest : public testing::Test {
 protected:
  As5047pTest() { g_spi = &spi; }
  ~As5047pTest() override { g_spi = nullptr; }

  FakeSpi spi;
  std::array<std::uint8_t, 8> buffer{};
  // Built before the fixture's constructor body sets g_spi, so the driver's constructor must not
  // transfer anything: fake_transfer would go through a null pointer.
  AS5047P chip{buffer, fake_transfer};
};

TEST_F(As5047pTest, ReadFramesCarryTheReadBitAndEvenParity) {
  chip.send_command(AS5047P::kAngleUncompensated, 1);
  chip.send_command(AS5047P::kAngleCompensated, 1);
  chip.send_command(AS5047P::kErrorFlags, 1);
  chip.nop();
  chip.send_command(0x0016, 0);
  chip.send_command(0xFFFF, 0);  // the address keeps to its 14 bits
  // Bit 14 marks a read and bit 15 makes the number of ones even: 0x3FFE with bit 14 is 0x7FFE, 14
  // ones, so bit 15 stays clear, while 0x3FFF gives 0x7FFF, 15 ones, and becomes 0xFFFF.
  EXPECT_THAT(spi.sent, ElementsAre(0x7FFE, 0xFFFF, 0x4001, 0xC000, 0x8016, 0x3FFF));
  EXPECT_THAT(spi.counts, testing::Each(2u));
}

TEST_F(As5047pTest, ParityCountsOnes) {
  EXPECT_TRUE(AS5047P::is_even_parity(0x0000));
  EXPECT_TRUE(AS5047P::is_even_parity(0xFFFF));
  EXPECT_FALSE(AS5047P::is_even_parity(0x0001));
  EXPECT_FALSE(AS5047P::is_even_parity(0x8025 & 0x7FFF));
}

TEST_F(As5047pTest, ConfigWritesBothSettingsWithBit1ClearedAndBit0Set) {
  chip.config(0x25, 0);
  EXPECT_THAT(spi.sent, ElementsAre(0x0018, 0x8025, 0x8019, 0x0000));
  spi.sent.clear();
  chip.config(0xFE, 0x3C);
  // 0xFE with bit 1 cleared and bit 0 set is 0xFD; its seven ones bring in the parity bit, hence
  // 0x80FD.
  EXPECT_THAT(spi.sent, ElementsAre(0x0018, 0x80FD, 0x8019, 0x003C));
}

TEST_F(As5047pTest, SetZeroWritesHighThenLowBitsThenANop) {
  chip.set_zero(0x3FC7);  // bits 13..6 = 0xFF, bits 5..0 = 0x07
  // Each write is an address frame followed by a data frame, both with parity: 0x0007 has three
  // ones and goes out as 0x8007.
  EXPECT_THAT(spi.sent, ElementsAre(0x8016, 0x00FF, 0x0017, 0x8007, 0xC000));
}

TEST_F(As5047pTest, ResetWritesDefaultSettingsAndZeroPosition) {
  chip.reset();
  EXPECT_THAT(spi.sent,
              ElementsAre(0x0018, 0x8001, 0x8019, 0x0000, 0x8016, 0x0000, 0x0017, 0x0000, 0xC000));
}

TEST_F(As5047pTest, ReadAnswersArriveInTheFollowingZeroFrame) {
  spi.answers = {0x1234, 0x8ABC};  // the answer to the command frame is dropped
  // The raw word comes back with bit 15 still set; only the position read strips it.
  EXPECT_EQ(chip.read_data(0x0019), 0x8ABC);
  EXPECT_THAT(spi.sent, ElementsAre(0x4019, 0x0000));
  spi.answers = {0x0000, 0x4004};
  EXPECT_EQ(chip.get_error_status(), 0x4004);
}

TEST_F(As5047pTest, PositionReadsTheChosenAngleRegisterAndDropsParity) {
  std::uint16_t position = 0;
  spi.answers = {0x0000, 0x9001};  // parity bit set, value 0x1001
  EXPECT_EQ(chip.get_position(AS5047P::DAEC_OFF, &position), 0);
  EXPECT_EQ(position, 0x1001);
  spi.answers = {0x0000, 0x1000};
  EXPECT_EQ(chip.get_position(AS5047P::DAEC_ON, &position), 0);
  EXPECT_EQ(position, 0x1000);
  EXPECT_THAT(spi.sent, ElementsAre(0x7FFE, 0x0000, 0xFFFF, 0x0000));
}

TEST_F(As5047pTest, ErrorFlagFailsThePositionReadAndKeepsTheCallersValue) {
  std::uint16_t position = 777;
  // Bit 14 of the answer is the error flag: 0x4123 is 0x0123 with the flag set, and 777 shows that
  // this data never reaches the caller.
  spi.answers = {0x0000, 0x4123};
  EXPECT_EQ(chip.get_position(AS5047P::DAEC_OFF, &position), -1);
  EXPECT_EQ(position, 777);
  float angle = 5.0f;
  spi.answers = {0x0000, 0x7FFF};
  EXPECT_EQ(chip.get_angle(AS5047P::DAEC_OFF, &angle), -1);
  EXPECT_EQ(angle, 5.0f);
}

TEST_F(As5047pTest, AngleInDegrees) {
  float angle = 0.0f;
  // A full turn is 16384 steps: 4096 * 360 / 16384 = 90, and the largest reading, 16383, stays
  // just under 360.
  spi.answers = {0x0000, 4096};
  EXPECT_EQ(chip.get_angle(AS5047P::DAEC_OFF, &angle), 0);
  EXPECT_FLOAT_EQ(angle, 90.0f);
  spi.answers = {0x0000, 0x3FFF};
  EXPECT_EQ(chip.get_angle(AS5047P::DAEC_ON, &angle), 0);
  EXPECT_FLOAT_EQ(angle, 359.978027f);
  EXPECT_THAT(spi.sent, ElementsAre(0x7FFE, 0x0000, 0xFFFF, 0x0000));
}

TEST(As5047p, RefusesAMissingTransferFunction) {
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_THROW(
      {
        try {
          AS5047P chip(buffer, nullptr);
        } catch (const app_utils::Exception& e) {
          EXPECT_THAT(e.what(), testing::EndsWith("AS5047P needs an SPI transfer function"));
          // Rethrown so that EXPECT_THROW still sees the exception after its text has been
          // checked.
          throw;
        }
      },
      app_utils::Exception);
}

}  // namespace
