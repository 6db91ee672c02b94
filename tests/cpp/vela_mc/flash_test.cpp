// The flash driver over simulated sectors: sector access, the controller lock, zones, erasing
// and programming, with the bytes of the sectors checked after each operation.
#include "vela_mc/flash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "simulated_flash.h"
#include "test_support/finished.h"
#include "vela_mc/flash_controller.h"

namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using vela_mc_test::SimulatedFlash;

std::byte* address(unsigned long value) { return reinterpret_cast<std::byte*>(value); }

// Byte i is i * 7 + seed, cut to eight bits: seed 1 gives 1, 8, 15. As 7 is odd, 256 bytes in a
// row all differ, so a copy that is shifted by a few bytes or repeats a word does not compare
// equal.
std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
  return bytes;
}

bool all_bytes(std::span<const std::byte> bytes, std::byte value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::byte b) { return b == value; });
}

// No SimulatedFlash exists in this test, so both the direct access and the address lookup built on
// it end in the same exception.
TEST(FlashSectorAccess, WithoutPublishedSectorsThrows) {
  EXPECT_THAT([] { vela::mock::get_flash_sectors(); },
              ThrowsMessage<std::runtime_error>(StrEq("flash_sectors not set")));
  EXPECT_THAT([] { flash::addr_from_sector(4); }, ThrowsMessage<std::runtime_error>(StrEq("flash_sectors not set")));
}

// A sector's vector stays empty until its first access, which sizes it and fills it with 0xFF, the
// erased state. The emptiness check therefore has to come before get_flash_sector().
TEST(FlashSectorAccess, FirstAccessSizesEachSectorErased) {
  SimulatedFlash flash;
  for (std::size_t index = 0; index < 6; ++index) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(flash.sectors[index].empty());
    const std::vector<std::byte>& sector = vela::mock::get_flash_sector(index);
    EXPECT_EQ(sector.size(), vela::mock::flash_sector_sizes_H72x[index]);
    EXPECT_TRUE(all_bytes(sector, std::byte{0xFF}));
  }
  EXPECT_EQ(flash.sectors[1].size(), 393216u);
  EXPECT_EQ(flash.sectors[2].size(), 262144u);
}

TEST(FlashSectorAccess, SectorIndexSixIsInvalid) {
  SimulatedFlash flash;
  EXPECT_THAT([] { vela::mock::get_flash_sector(6); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid flash sector index")));
}

// Addresses are host pointers into the sector vectors. addr_from_sector() runs before data() is
// read, because the first access gives the sector its storage. Checking the first and the last
// byte pins both ends of the range that maps back to the index.
TEST(FlashSectorAccess, AddressesMapBackToTheirSector) {
  SimulatedFlash flash;
  for (unsigned index = 0; index < 6; ++index) {
    SCOPED_TRACE(index);
    const unsigned long first = flash::addr_from_sector(index);
    EXPECT_EQ(address(first), flash.sectors[index].data());
    EXPECT_EQ(flash::sector_from_addr(first), index);
    EXPECT_EQ(flash::sector_from_addr(first + vela::mock::flash_sector_sizes_H72x[index] - 1), index);
  }
}

// Only sector 4 has been accessed, so it alone has storage to match. start + 131072 is past its
// last byte, and the local array lies in no sector.
TEST(FlashSectorAccess, AddressOutsideEverySizedSectorIsInvalid) {
  SimulatedFlash flash;
  const unsigned long start = flash::addr_from_sector(4);
  std::array<std::byte, 4> elsewhere{};
  EXPECT_THAT([&] { flash::sector_from_addr(reinterpret_cast<unsigned long>(elsewhere.data())); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid flash address")));
  EXPECT_THAT([&] { flash::sector_from_addr(start + 131072); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid flash address")));
}

TEST(FlashLock, StartsLockedOnEveryDeviceThread) {
  // A new thread shows the lock's initial state, whatever the test's own thread did before. The
  // mock is strict: a second lock or a second unlock in a row throws, so an unbalanced pair in the
  // driver makes a test fail instead of passing unnoticed.
  vela::testing::on_new_thread(
      [] {
        EXPECT_TRUE(hal_flash_locked);
        EXPECT_THAT([] { HAL_FLASH_Lock(); }, ThrowsMessage<std::runtime_error>(StrEq("HAL_FLASH_Lock called twice")));
        HAL_FLASH_Unlock();
        EXPECT_FALSE(hal_flash_locked);
        EXPECT_THAT([] { HAL_FLASH_Unlock(); },
                    ThrowsMessage<std::runtime_error>(StrEq("HAL_FLASH_Unlock called twice")));
        HAL_FLASH_Lock();
        EXPECT_TRUE(hal_flash_locked);
      },
      "the device thread's locks");
}

// program_flash() and erase_sectors() unlock the controller themselves, so callers must not hold
// an unlock_context_t around them. The inner unlock throws before a byte changes, and the
// controller is locked again once the scope ends.
TEST(FlashLock, OperationsInsideAnUnlockScopeThrowAndRelock) {
  SimulatedFlash flash;
  std::vector<std::byte>& sector = flash.sector(3);
  const std::vector<std::byte> source = pattern(32, 1);
  {
    const flash::unlock_context_t unlocked;
    EXPECT_FALSE(hal_flash_locked);
    EXPECT_THAT([&] { flash::program_flash(sector, source); },
                ThrowsMessage<std::runtime_error>(StrEq("HAL_FLASH_Unlock called twice")));
    EXPECT_THAT([] { flash::erase_sectors(3, 1); },
                ThrowsMessage<std::runtime_error>(StrEq("HAL_FLASH_Unlock called twice")));
  }
  EXPECT_TRUE(hal_flash_locked);
  EXPECT_TRUE(all_bytes(sector, std::byte{0xFF}));
}

// The zone covers offsets 4 to 11. Offset 12 is one past the end and already outside.
TEST(FlashZones, AddressInZoneIncludesBothEnds) {
  std::array<std::byte, 16> bytes{};
  const std::span<std::byte> zone(bytes.data() + 4, 8);
  EXPECT_FALSE(flash::is_in_zone(bytes.data() + 3, zone));
  EXPECT_TRUE(flash::is_in_zone(bytes.data() + 4, zone));
  EXPECT_TRUE(flash::is_in_zone(bytes.data() + 11, zone));
  EXPECT_FALSE(flash::is_in_zone(bytes.data() + 12, zone));
}

// Against offsets 4 to 11, the range 5 to 10 lies inside. The ranges 3 to 4 and 11 to 12 each
// share one byte with the zone and are still refused, so an overlap is not enough.
TEST(FlashZones, ZoneInZoneNeedsEveryByteInside) {
  std::array<std::byte, 16> bytes{};
  const std::span<std::byte> outer(bytes.data() + 4, 8);
  EXPECT_TRUE(flash::is_in_zone(outer, outer));
  EXPECT_TRUE(flash::is_in_zone(std::span<std::byte>(bytes.data() + 5, 6), outer));
  EXPECT_FALSE(flash::is_in_zone(std::span<std::byte>(bytes.data() + 3, 2), outer));
  EXPECT_FALSE(flash::is_in_zone(std::span<std::byte>(bytes.data() + 11, 2), outer));
}

TEST(FlashZones, EmptinessReadsEveryByte) {
  SimulatedFlash flash;
  std::vector<std::byte>& sector = flash.sector(4);
  EXPECT_TRUE(flash::is_zone_empty(std::span<std::byte>(sector.data(), 0)));
  EXPECT_TRUE(flash::is_zone_empty(sector));
  EXPECT_TRUE(flash::is_sector_empty(4));
  // 0xFE differs from the erased 0xFF in one bit, and it sits in the very last byte, so a scan
  // that samples or stops early would miss it. Leaving that byte out makes the zone empty again.
  sector.back() = std::byte{0xFE};
  EXPECT_FALSE(flash::is_zone_empty(sector));
  EXPECT_FALSE(flash::is_sector_empty(4));
  EXPECT_TRUE(flash::is_zone_empty(std::span<std::byte>(sector).first(sector.size() - 1)));
}

class FlashEraseTest : public testing::Test {
 protected:
  SimulatedFlash flash;
};

// The zone is bytes 200 to 263. The programmed byte 100 shares its sector but does not count, and
// its survival proves that no erase took place.
TEST_F(FlashEraseTest, EmptyZoneIsNotErasedAgain) {
  flash.sector(4)[100] = std::byte{0x00};  // outside the zone
  flash.count_operations();
  EXPECT_EQ(flash::erase_zone_if_not_empty(std::span<std::byte>(flash.sector(4)).subspan(200, 64)), 0);
  EXPECT_EQ(flash.operations, 0u);
  EXPECT_EQ(flash.sector(4)[100], std::byte{0x00});
}

// Erasing works on whole sectors: a zone of one byte at 300 also wipes byte 100. A caller must
// save whatever else the sector holds. The neighbouring sector keeps its data.
TEST_F(FlashEraseTest, OneProgrammedByteErasesTheZonesWholeSector) {
  flash.sector(4)[100] = std::byte{0x00};
  flash.sector(4)[300] = std::byte{0x12};
  flash.sector(5)[0] = std::byte{0x34};
  flash.count_operations();
  EXPECT_EQ(flash::erase_zone_if_not_empty(std::span<std::byte>(flash.sector(4)).subspan(300, 1)), 0);
  EXPECT_EQ(flash.operations, 1u);
  EXPECT_TRUE(all_bytes(flash.sector(4), std::byte{0xFF}));
  EXPECT_EQ(flash.sector(5)[0], std::byte{0x34});
}

// The second argument is a count, not a last index: (3, 2) erases sectors 3 and 4, while the marks
// in 2 and 5 stay.
TEST_F(FlashEraseTest, SectorsEraseInRange) {
  for (unsigned index = 2; index < 6; ++index) flash.sector(index)[7] = std::byte{0};
  EXPECT_EQ(flash::erase_sectors(3, 2), 0);
  EXPECT_EQ(flash.sector(2)[7], std::byte{0});
  EXPECT_TRUE(flash::is_sector_empty(3));
  EXPECT_TRUE(flash::is_sector_empty(4));
  EXPECT_EQ(flash.sector(5)[7], std::byte{0});
  EXPECT_TRUE(hal_flash_locked);
}

// Sectors 5 and 6 are asked for and 6 does not exist. The whole range has to be checked before the
// first erase, or sector 5 would be lost by the time the error appears. The controller must also
// end up locked although the call throws.
TEST_F(FlashEraseTest, RangePastTheLastSectorErasesNothing) {
  flash.sector(5)[7] = std::byte{0};
  EXPECT_THAT([] { flash::erase_sectors(5, 2); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid flash sector index")));
  EXPECT_EQ(flash.sector(5)[7], std::byte{0});
  EXPECT_TRUE(hal_flash_locked);
}

class FlashProgramTest : public testing::Test {
 protected:
  // The member flash is constructed before this body runs, so sector() can be used here.
  // Programming over 0x5A works because the simulated operation replaces bytes without needing
  // them erased first.
  FlashProgramTest() {
    // Bytes that are not 0xFF show any write beyond a programmed range.
    std::fill(sector().begin(), sector().end(), std::byte{0x5A});
  }
  std::vector<std::byte>& sector() { return flash.sector(4); }

  SimulatedFlash flash;
};

// A source of 64 bytes for a destination of 32 returns 1 before any operation; it is not cut to
// fit.
TEST_F(FlashProgramTest, SourceLongerThanDestinationIsRefused) {
  const std::vector<std::byte> source = pattern(64, 3);
  const std::vector<std::byte> before = sector();
  flash.count_operations();
  EXPECT_EQ(flash::program_flash(std::span<std::byte>(sector()).subspan(64, 32), source), 1);
  EXPECT_EQ(flash.operations, 0u);
  EXPECT_EQ(sector(), before);
}

// Programming goes in 32-byte words, so 64 bytes take two operations. The destination may be
// longer than the source: of its 96 bytes the last 32, from 192 on, are left alone.
TEST_F(FlashProgramTest, WholeWordsReplaceTheirBytes) {
  const std::vector<std::byte> source = pattern(64, 5);
  flash.count_operations();
  EXPECT_EQ(flash::program_flash(std::span<std::byte>(sector()).subspan(128, 96), source), 0);
  EXPECT_EQ(flash.operations, 2u);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), sector().begin() + 128));
  EXPECT_EQ(sector()[127], std::byte{0x5A});
  EXPECT_EQ(sector()[192], std::byte{0x5A});
  EXPECT_TRUE(hal_flash_locked);
}

// 33 bytes are one full word and one byte of a second. That second operation must leave bytes 33
// to 63 as they were, rather than pad them or copy what lies behind the source.
TEST_F(FlashProgramTest, LastPartialWordWritesOnlyTheSourcesBytes) {
  const std::vector<std::byte> source = pattern(33, 9);
  flash.count_operations();
  EXPECT_EQ(flash::program_flash(std::span<std::byte>(sector()).subspan(0, 1024), source), 0);
  EXPECT_EQ(flash.operations, 2u);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), sector().begin()));
  EXPECT_TRUE(all_bytes(std::span<const std::byte>(sector()).subspan(33, 31), std::byte{0x5A}));
}

// 40 bytes are one word and 8 bytes that end exactly at the sector's end. Writing the second word
// in full would run 24 bytes past the vector's storage.
TEST_F(FlashProgramTest, PartialWordAtTheSectorsEndStaysInside) {
  const std::vector<std::byte> source = pattern(40, 11);
  std::span<std::byte> tail = std::span<std::byte>(sector()).last(40);
  EXPECT_EQ(flash::program_flash(tail, source), 0);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), tail.begin()));
  EXPECT_EQ(sector()[sector().size() - 41], std::byte{0x5A});
}

// The start address is valid, so a check of the first byte alone would accept this destination.
// The end has to be in the same sector too, and the refusal comes before the first 16 bytes are
// written.
TEST_F(FlashProgramTest, DestinationReachingPastItsSectorIsRefused) {
  const std::vector<std::byte> source = pattern(32, 13);
  const std::vector<std::byte> before = sector();
  // Starts in the sector's last 16 bytes and runs 16 bytes beyond its end.
  const std::span<std::byte> straddling(sector().data() + sector().size() - 16, 32);
  flash.count_operations();
  EXPECT_EQ(flash::program_flash(straddling, source), 1);
  EXPECT_EQ(flash.operations, 0u);
  EXPECT_EQ(sector(), before);
}

// sector_from_addr() throws for such an address, but program_flash() reports it as the return
// value 1. The pattern starts with 17, so any copied word would show in the zeroed array.
TEST_F(FlashProgramTest, DestinationOutsideTheFlashIsRefused) {
  std::array<std::byte, 32> ram{};
  EXPECT_EQ(flash::program_flash(ram, pattern(32, 17)), 1);
  EXPECT_TRUE(all_bytes(ram, std::byte{0}));
}

// Nothing to write counts as success: the result is 0, not the 1 of a refusal.
TEST_F(FlashProgramTest, EmptySourceProgramsNothing) {
  flash.count_operations();
  EXPECT_EQ(flash::program_flash(std::span<std::byte>(sector()).subspan(0, 32), {}), 0);
  EXPECT_EQ(flash.operations, 0u);
}

// Both arguments are addresses held as integers, the destination first. One call covers bytes 64
// to 95, and byte 96 shows that it stops there.
TEST_F(FlashProgramTest, SingleWordCopiesThirtyTwoBytes) {
  const std::vector<std::byte> source = pattern(32, 19);
  EXPECT_EQ(flash::program_flash_word(flash::addr_from_sector(4) + 64, reinterpret_cast<unsigned long>(source.data())),
            0);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), sector().begin() + 64));
  EXPECT_EQ(sector()[96], std::byte{0x5A});
}

}  // namespace
