// iC-MU driver against a fake chip that keeps a register file and answers the opcodes:
// status decoding, masked register access, SDAD format and reads, the sticky status.
#include "vela_mc/icmu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using icmu::fctStatus;
using testing::ElementsAre;
using testing::IsEmpty;
using frame_t = std::vector<std::uint8_t>;

// Echoes opcodes, keeps 256 register bytes and answers status, register, SDAD and SDAD status
// reads; records every frame as sent.
struct FakeIcMu {
  // Zeroed at the start, so a register no test has set reads as 0. An 8-bit address cannot index
  // past the 256 entries.
  std::array<std::uint8_t, 256> registers{};
  std::uint8_t status_byte = 0x01;  // valid, no error
  // The driver takes 0x80 as success, and the test with 0x81 gets Failed.
  std::uint8_t sdad_status = 0x80;
  // The answer to a 0xA6 read. When the frame asks for more bytes than are given here, the rest
  // are zeros.
  std::vector<std::uint8_t> sdad_data;
  // Cleared by a test to spoil the first byte of every answer, or with echo_address the address
  // byte of a register read.
  bool echo_opcode = true;
  bool echo_address = true;
  std::vector<frame_t> frames;

  std::uint8_t selected = 0;  // register of the last register read

  // The answer overwrites the request in the same buffer, as on a full-duplex bus, so the frame
  // has to be copied before the switch changes it.
  void transfer(std::uint8_t* buffer, std::size_t count) {
    frames.emplace_back(buffer, buffer + count);
    switch (buffer[0]) {
      case 0x97:
        // A register read takes two frames. This one only selects the address; the data follows in
        // the next 0xAD frame.
        selected = buffer[1];
        if (!echo_address) buffer[1] ^= 0x01;
        break;
      case 0xAD:
        buffer[1] = status_byte;
        // A two-byte 0xAD frame asks for the status alone, and a three-byte one also fetches the
        // selected register.
        if (count > 2) buffer[2] = registers[selected];
        break;
      case 0xD2:
        // Stored whatever status_byte says, so a test that expects no write proves that the driver
        // sent no 0xD2 frame.
        registers[buffer[1]] = buffer[2];
        break;
      case 0xA6:
        for (std::size_t i = 1; i < count; ++i) {
          buffer[i] = i - 1 < sdad_data.size() ? sdad_data[i - 1] : 0;
        }
        break;
      case 0xF5:
        buffer[1] = sdad_status;
        break;
      default:
        break;
    }
    // Done last, because the switch needs the opcode that was sent.
    if (!echo_opcode) buffer[0] = 0x00;
  }
};
// The driver takes a plain transfer function with no context argument, so the current chip is
// reached through this pointer. The fixture sets it, and clears it when the test ends.
FakeIcMu* g_chip = nullptr;

void fake_transfer(std::uint8_t* buffer, std::size_t count) { g_chip->transfer(buffer, count); }

constexpr std::uint8_t kVersion = 7;
constexpr std::uint8_t kVersionAddress = 0x74;

// Gives each test a fresh chip, buffer and driver. The chip reports the version the driver
// expects, but init is left to the tests, since several of them check the behaviour before it.
class IcMuTest : public testing::Test {
 protected:
  IcMuTest() {
    g_chip = &chip;
    chip.registers[kVersionAddress] = kVersion;
  }
  ~IcMuTest() override { g_chip = nullptr; }

  // init against the fake, then forget its frames.
  void initialise() {
    // A failed ASSERT in a helper leaves only the helper. The test goes on, with the failure
    // recorded.
    ASSERT_EQ(driver.init(), fctStatus::Success);
    chip.frames.clear();
  }

  FakeIcMu chip;
  // Declared before the driver, and so constructed before it is handed over.
  std::array<std::uint8_t, 8> buffer{};
  icmu::IcHausMu driver{kVersion, buffer, fake_transfer};
};

// In the multi-byte rows the mask column holds 0x80 plus the size, not a bit mask: 0x82 for two
// bytes, 0x85 for five. A number past the end of the table gives address 0, mask 0 and size 1
// instead of an error.
TEST(IcMuRegisterTable, AddressMaskAndSize) {
  struct Case {
    icmu::icMuRegister_t reg;
    std::uint8_t address, mask, size;
  };
  const Case cases[] = {
      {icmu::BIAS_CURRENT, 0x05, 0x0F, 1},     {icmu::AUTO_GAIN_ENABLE, 0x05, 0x80, 1},
      {icmu::icMuRegister_t{19}, 0x80, 0x82, 2}, {icmu::CHIP_VERSION, 0x74, 0xFF, 1},
      {icmu::SDAD_FORMAT_MODE, 0x12, 0x30, 1}, {icmu::ERROR_WORD_LOW, 0x77, 0xFF, 1},
      {icmu::icMuRegister_t{107}, 0x44, 0x84, 4}, {icmu::icMuRegister_t{121}, 0x4D, 0x85, 5},
      {icmu::icMuRegister_t{127}, 0x66, 0x00, 1}, {icmu::icMuRegister_t{200}, 0x00, 0x00, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reg));
    EXPECT_EQ(icmu::getIcMuAddress(c.reg), c.address);
    EXPECT_EQ(icmu::getIcMuMask(c.reg), c.mask);
    EXPECT_EQ(icmu::icMuRegSize(c.reg), c.size);
  }
}

// Several bits can be set at once, and the rows fix which one wins. Bit 7 gives Error even with
// the valid bit set (0x81), then 0x08 beats 0x04, which beats 0x02, as 0x7F and 0x07 show. Success
// needs the valid bit, so 0x00 is an Error.
TEST_F(IcMuTest, StatusByteDecoding) {
  initialise();
  struct Case {
    std::uint8_t status_byte;
    fctStatus expected;
  };
  const Case cases[] = {
      {0x01, fctStatus::Success}, {0x00, fctStatus::Error},     {0x81, fctStatus::Error},
      {0x80, fctStatus::Error},   {0x02, fctStatus::Busy},      {0x03, fctStatus::Busy},
      {0x04, fctStatus::Failed},  {0x07, fctStatus::Failed},    {0x08, fctStatus::Dismissed},
      {0x7F, fctStatus::Dismissed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status_byte));
    chip.status_byte = c.status_byte;
    EXPECT_EQ(driver.readRegStatus(), c.expected);
  }
  EXPECT_THAT(chip.frames.back(), ElementsAre(0xAD, 0x00));
}

// Five operations make five frames, so each one stops at the first frame that comes back without
// its echo.
TEST_F(IcMuTest, MissingEchoGivesNoEcho) {
  initialise();
  chip.echo_opcode = false;
  EXPECT_EQ(driver.readRegStatus(), fctStatus::NoEcho);
  std::uint8_t value = 0;
  std::uint16_t position = 0;
  EXPECT_EQ(driver.readIcMuRegister(icmu::CHIP_VERSION, value), fctStatus::NoEcho);
  EXPECT_EQ(driver.readPos(position), fctStatus::NoEcho);
  EXPECT_EQ(driver.readSdadStatus(), fctStatus::NoEcho);
  chip.echo_opcode = true;
  chip.echo_address = false;
  EXPECT_EQ(driver.writeIcMuRegister(icmu::TARGET_POLES, 6), fctStatus::NoEcho);
  EXPECT_EQ(chip.frames.size(), 5u);  // a register read without echo ends the write
}

TEST_F(IcMuTest, InitChecksTheChipVersion) {
  EXPECT_EQ(driver.init(), fctStatus::Success);
  // Init is an ordinary register read of the version: select the address, then fetch status and
  // data.
  EXPECT_THAT(chip.frames, ElementsAre(frame_t{0x97, kVersionAddress}, frame_t{0xAD, 0x00, 0x00}));

  chip.registers[kVersionAddress] = 6;
  EXPECT_EQ(driver.init(), fctStatus::WrongVersion);
  chip.frames.clear();
  // The failed init is remembered. Status and error reads return it without touching the bus,
  // until another init replaces it.
  EXPECT_EQ(driver.readRegStatus(), fctStatus::WrongVersion);
  std::uint16_t word = 0;
  EXPECT_EQ(driver.readErrorStatus(word), fctStatus::WrongVersion);
  EXPECT_THAT(chip.frames, IsEmpty());

  chip.registers[kVersionAddress] = kVersion;
  chip.status_byte = 0x02;
  // A bad status during the version read is returned as it is and not turned into WrongVersion.
  EXPECT_EQ(driver.init(), fctStatus::Busy);
}

TEST_F(IcMuTest, StickyStatusBeforeInitAndAfterDeinit) {
  std::uint16_t word = 0xBEEF;
  EXPECT_EQ(driver.readErrorStatus(word), fctStatus::NotInitialised);
  EXPECT_EQ(driver.readRegStatus(), fctStatus::NotInitialised);
  // A refused read leaves the caller's variable alone.
  EXPECT_EQ(word, 0xBEEF);
  EXPECT_THAT(chip.frames, IsEmpty());
  initialise();
  EXPECT_EQ(driver.readRegStatus(), fctStatus::Success);
  driver.deinit();
  EXPECT_EQ(driver.readRegStatus(), fctStatus::NotInitialised);
  // Register access talks to the chip whatever the sticky status.
  std::uint8_t value = 0;
  EXPECT_EQ(driver.readIcMuRegister(icmu::CHIP_VERSION, value), fctStatus::Success);
  EXPECT_EQ(value, kVersion);
}

// A write reads the register first and replaces just the masked bits: (0xA3 & 0xF0) | (0xF5 &
// 0x0F) = 0xA5. The upper half of the value passed in is dropped.
TEST_F(IcMuTest, MaskedReadAndWriteKeepTheOtherBits) {
  chip.registers[0x05] = 0xA3;
  EXPECT_EQ(driver.writeIcMuRegister(icmu::BIAS_CURRENT, 0xF5), fctStatus::Success);  // mask 0x0F
  EXPECT_EQ(chip.registers[0x05], 0xA5);
  // In order: select the register, read its old value with the status, write the merged byte, then
  // read the status of the write.
  EXPECT_THAT(chip.frames, ElementsAre(frame_t{0x97, 0x05}, frame_t{0xAD, 0x00, 0x00},
                                       frame_t{0xD2, 0x05, 0xA5}, frame_t{0xAD, 0x00}));
  chip.registers[0x12] = 0xB7;
  std::uint8_t value = 0;
  EXPECT_EQ(driver.readIcMuRegister(icmu::SDAD_FORMAT_MODE, value), fctStatus::Success);
  // The field is masked but not shifted down: 0xB7 & 0x30 = 0x30, not 3.
  EXPECT_EQ(value, 0x30);
}

// Entry 19 exists but spans two bytes, which these single-byte calls refuse with Error. Numbers
// from 128 up are not in the table and give OutOfRange.
TEST_F(IcMuTest, MultiByteAndUnknownRegistersAreRefusedWithoutBusTraffic) {
  std::uint8_t value = 0;
  EXPECT_EQ(driver.readIcMuRegister(icmu::icMuRegister_t{19}, value), fctStatus::Error);
  EXPECT_EQ(driver.writeIcMuRegister(icmu::icMuRegister_t{19}, 1), fctStatus::Error);
  EXPECT_EQ(driver.readIcMuRegister(icmu::icMuRegister_t{128}, value), fctStatus::OutOfRange);
  EXPECT_EQ(driver.writeIcMuRegister(icmu::icMuRegister_t{255}, 1), fctStatus::OutOfRange);
  EXPECT_THAT(chip.frames, IsEmpty());
}

// The old value is needed for the merge, so when reading it fails the write ends after those two
// frames and the register keeps its 0.
TEST_F(IcMuTest, FailedReadOfAWriteWritesNothing) {
  chip.status_byte = 0x04;
  EXPECT_EQ(driver.writeIcMuRegister(icmu::TARGET_POLES, 6), fctStatus::Failed);
  EXPECT_EQ(chip.frames.size(), 2u);
  EXPECT_EQ(chip.registers[0x0F], 0);
}

TEST_F(IcMuTest, SdadModeArgumentsOutOfRange) {
  struct Case {
    std::uint8_t mode, b, c;
  };
  // Rejected are an unknown mode 3, a b of 12 or 38, and a c that equals b, exceeds it or lies too
  // close below it. The arguments are checked before the first frame, and the byte count keeps its
  // initial 1.
  const Case cases[] = {{0, 12, 3}, {3, 19, 3}, {0, 19, 19}, {0, 38, 3}, {0, 19, 16}, {1, 13, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << ", " << int{c.b} << ", " << int{c.c});
    EXPECT_EQ(driver.changeSdadMode(c.mode, c.b, c.c), fctStatus::OutOfRange);
  }
  EXPECT_THAT(chip.frames, IsEmpty());
  EXPECT_EQ(driver.sdad_byte_count(), 1u);
}

// The byte count is b - c + 1 bits rounded up to whole bytes: 19 - 3 + 1 = 17 bits need 3, 28 bits
// need 4, and 38 bits need 5. In these rows bits 4 and 5 of register 0x12 hold the mode, and the
// low five bits of 0x11 hold b - 13, for example 27 - 13 = 14 = 0x0E.
TEST_F(IcMuTest, SdadModeWritesTheFormatAndSetsTheByteCount) {
  struct Case {
    std::uint8_t mode, b, c;
    std::uint8_t bytes, reg12, reg11;
  };
  const Case cases[] = {
      {0, 19, 3, 3, 0x03, 0xE6},  // position output: 17 bits
      {2, 27, 0, 4, 0x20, 0x8E},  // raw signals: 28 bits
      {1, 37, 0, 5, 0x10, 0x58},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << ", " << int{c.b} << ", " << int{c.c});
    chip.registers[0x12] = 0xC0;  // bits outside the fields stay
    chip.registers[0x11] = 0x00;
    EXPECT_EQ(driver.changeSdadMode(c.mode, c.b, c.c), fctStatus::Success);
    EXPECT_EQ(driver.sdad_byte_count(), c.bytes);
    EXPECT_EQ(chip.registers[0x12], 0xC0 | c.reg12);
    EXPECT_EQ(chip.registers[0x11], c.reg11);
  }
}

// The byte count must change only after the format has been written. Otherwise later reads would
// use a length that the chip was never set to.
TEST_F(IcMuTest, SdadModeStopsAtAFailingFormatWrite) {
  chip.status_byte = 0x02;
  EXPECT_EQ(driver.changeSdadMode(0, 19, 3), fctStatus::Busy);
  EXPECT_EQ(chip.frames.size(), 2u);  // the read of the first field, nothing written
  EXPECT_EQ(driver.sdad_byte_count(), 1u);
}

// The bank field has five bits, so 31 fits and 32 is refused before any traffic. Gain shares
// register 0x05 with the bias current, whose 0x08 must survive. Any non-zero argument such as 3
// sets the one flag bit: 0x08 | 0x80 = 0x88.
TEST_F(IcMuTest, RegisterBankAndAutomaticGain) {
  chip.frames.clear();
  EXPECT_EQ(driver.switchRegisterBank(32), fctStatus::OutOfRange);
  EXPECT_THAT(chip.frames, IsEmpty());
  chip.registers[0x40] = 0xE0;
  EXPECT_EQ(driver.switchRegisterBank(31), fctStatus::Success);
  EXPECT_EQ(chip.registers[0x40], 0xFF);
  chip.registers[0x05] = 0x08;
  EXPECT_EQ(driver.setAutomaticGain(3), fctStatus::Success);
  EXPECT_EQ(chip.registers[0x05], 0x88);
  EXPECT_EQ(driver.setAutomaticGain(0), fctStatus::Success);
  EXPECT_EQ(chip.registers[0x05], 0x08);
}

// The two bytes are separate register reads of two frames each, so frames 0 and 2 are the address
// selects. The word is (0x12 << 8) | 0x34, and it is assigned only if the reads succeed.
TEST_F(IcMuTest, ErrorWordReadsHighThenLowByte) {
  initialise();
  chip.registers[0x76] = 0x12;
  chip.registers[0x77] = 0x34;
  std::uint16_t word = 0;
  EXPECT_EQ(driver.readErrorStatus(word), fctStatus::Success);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(chip.frames[0], (frame_t{0x97, 0x76}));
  EXPECT_EQ(chip.frames[2], (frame_t{0x97, 0x77}));
  chip.status_byte = 0x08;
  word = 0xBEEF;
  EXPECT_EQ(driver.readErrorStatus(word), fctStatus::Dismissed);
  EXPECT_EQ(word, 0xBEEF);
}

// The frame is the opcode plus the three bytes set by the mode change. The position is made of the
// first two data bytes, high byte first, and the third, 0xEF, does not enter it.
TEST_F(IcMuTest, PositionReadSendsTheSdadByteCount) {
  ASSERT_EQ(driver.changeSdadMode(0, 19, 3), fctStatus::Success);
  chip.frames.clear();
  chip.sdad_data = {0xAB, 0xCD, 0xEF};
  std::uint16_t position = 0;
  EXPECT_EQ(driver.readPos(position), fctStatus::Success);
  EXPECT_EQ(position, 0xABCD);
  EXPECT_THAT(chip.frames, ElementsAre(frame_t{0xA6, 0, 0, 0}));
}

TEST_F(IcMuTest, RawDataSplitsTheStreamIntoTwo14BitValues) {
  ASSERT_EQ(driver.changeSdadMode(2, 27, 0), fctStatus::Success);
  // Leading value 12515 then trailing 13882, most significant bit first, four zero bits after.
  const std::uint32_t stream = (12515u << 18) | (13882u << 4);
  // The leading value fills bits 31 to 18 and the trailing one bits 17 to 4, sent from the high
  // byte down. The driver hands back the trailing value first, so the outputs are in the reverse
  // of the stream's order.
  chip.sdad_data = {static_cast<std::uint8_t>(stream >> 24),
                    static_cast<std::uint8_t>(stream >> 16),
                    static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  EXPECT_EQ(driver.readRawData(first, second), fctStatus::Success);
  EXPECT_EQ(first, 13882);
  EXPECT_EQ(second, 12515);
  EXPECT_EQ(chip.frames.back().size(), 5u);
}

// Works without init: this read does not consult the remembered status.
TEST_F(IcMuTest, SdadStatus) {
  EXPECT_EQ(driver.readSdadStatus(), fctStatus::Success);
  EXPECT_THAT(chip.frames.back(), ElementsAre(0xF5, 0x00));
  chip.sdad_status = 0x81;
  EXPECT_EQ(driver.readSdadStatus(), fctStatus::Failed);
}

// Before init the remembered status is NotInitialised. Init then finds no transfer function and
// stores NoTransfer, which the next status read returns. The other calls report the same instead
// of calling through the null pointer.
TEST(IcMu, WithoutATransferFunctionEveryBusOperationReportsIt) {
  std::array<std::uint8_t, 8> buffer{};
  icmu::IcHausMu driver(kVersion, buffer, nullptr);
  EXPECT_EQ(driver.readRegStatus(), fctStatus::NotInitialised);
  EXPECT_EQ(driver.init(), fctStatus::NoTransfer);
  EXPECT_EQ(driver.readRegStatus(), fctStatus::NoTransfer);
  std::uint8_t value = 0;
  std::uint16_t word = 0;
  EXPECT_EQ(driver.readIcMuRegister(icmu::CHIP_VERSION, value), fctStatus::NoTransfer);
  EXPECT_EQ(driver.writeIcMuRegister(icmu::TARGET_POLES, 6), fctStatus::NoTransfer);
  EXPECT_EQ(driver.changeSdadMode(0, 19, 3), fctStatus::NoTransfer);
  EXPECT_EQ(driver.readPos(word), fctStatus::NoTransfer);
  EXPECT_EQ(driver.readRawData(word, word), fctStatus::NoTransfer);
  EXPECT_EQ(driver.readSdadStatus(), fctStatus::NoTransfer);
}

}  // namespace
