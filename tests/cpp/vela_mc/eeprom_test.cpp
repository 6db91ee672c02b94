// EEPROM emulation: page states, the record layout of stored objects, unchanged records left
// alone, the search hint, and the page hand-over when a page fills.
#include "vela_mc/eeprom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "app_utils/exception.h"
#include "eeprom_pages.h"

namespace {

using eeprom::PageIndex;
using eeprom::PageStatus;
using eeprom::RetCode;
using namespace vela_mc_test;

// Stores objects in simulated flash as 32-byte records and checks the result both through the
// emulation's calls and in the raw page bytes. An object is cut into 30-byte chunks with
// consecutive keys; a changed chunk is appended as a new record, and the newest record of a key is
// the one read back. Storing needs a Valid page, so the tests either format first or craft a page
// image. When that page is full, the latest records move to the other page and the store continues
// there.
static_assert(key_table.size() == 21 && key_table.front() == 1000 && key_table.back() == 1020);
// The gateway's configuration takes 7 keys.
static_assert(eeprom::EEPromFlashEmulator<std::array<std::byte, 200>>::VirtAddVarTab.size() == 7);
// 200 bytes make 6 full chunks and one of 20 bytes, hence keys 1000 to 1006; 612 bytes make 20
// full chunks and one of 12.
static_assert(eeprom::EEPromFlashEmulator<std::array<std::byte, 200>>::VirtAddVarTab.back() == 1006);

// Starts with both pages erased and none Valid, so a test must call Init, format or craft a page
// before it can store.
class EepromTest : public testing::Test {
 protected:
  std::vector<std::byte>& page0() { return page_sector(flash, PageIndex::Page0); }
  std::vector<std::byte>& page1() { return page_sector(flash, PageIndex::Page1); }

  SimulatedFlash flash;
};

// Starts with Page0 Valid and empty, its first free record at byte 64, and Page1 erased. The
// constructor uses EXPECT because a fatal ASSERT cannot return from a constructor.
class FormattedEepromTest : public EepromTest {
 protected:
  FormattedEepromTest() { EXPECT_EQ(eeprom::formatPages(), RetCode::Ok); }
};

// The first word is decisive when it is 0xFFFF: the page counts as Erased even with the second
// word at 0x0000. With the first word at 0x0000, the second tells ReceiveData (0xFFFF) from Valid
// (0x0000), and other values give Corrupted.
TEST(EepromPageStatus, FollowsTheTwoStatusWords) {
  struct Case {
    std::uint16_t a, b;
    PageStatus status;
  };
  const Case cases[] = {
      {0xFFFF, 0xFFFF, PageStatus::Erased},      {0xFFFF, 0x0000, PageStatus::Erased},
      {0x0000, 0xFFFF, PageStatus::ReceiveData}, {0x0000, 0x0000, PageStatus::Valid},
      {0x1234, 0x0000, PageStatus::Corrupted},   {0x0000, 0x00FF, PageStatus::Corrupted},
      {0xEEEE, 0xFFFF, PageStatus::Corrupted},
  };
  SimulatedFlash flash;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
    craft_page(flash, PageIndex::Page1, c.a, c.b);
    EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page1), c.status);
  }
}

TEST_F(EepromTest, InitOnTwoErasedPagesFormats) {
  EXPECT_EQ(eeprom::Init(key_table), RetCode::Ok);
  std::vector<std::byte> expected(page_size, std::byte{0xFF});
  // The two status words sit at the start of slots 0 and 1, which is why records begin at slot 2,
  // byte 64.
  expected[0] = expected[1] = expected[32] = expected[33] = std::byte{0x00};
  EXPECT_EQ(page0(), expected);
  EXPECT_TRUE(all_ff(page1()));
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page0), PageStatus::Valid);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page1), PageStatus::Erased);
}

TEST_F(EepromTest, StatusAdvancesThroughReceiveDataToValid) {
  flash.count_operations();
  EXPECT_EQ(eeprom::writePageStatus(PageIndex::Page1, PageStatus::ReceiveData), RetCode::Ok);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page1), PageStatus::ReceiveData);
  EXPECT_EQ(eeprom::writePageStatus(PageIndex::Page1, PageStatus::ReceiveData), RetCode::Ok);
  // Writing a status the page already has costs no flash operation; each real step costs one.
  EXPECT_EQ(flash.operations, 1u);
  EXPECT_EQ(eeprom::writePageStatus(PageIndex::Page1, PageStatus::Valid), RetCode::Ok);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page1), PageStatus::Valid);
  EXPECT_EQ(flash.operations, 2u);
  // Only those two states are ever written.
  EXPECT_EQ(eeprom::writePageStatus(PageIndex::Page1, PageStatus::Erased), RetCode::Ok);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page1), PageStatus::Valid);
  EXPECT_EQ(flash.operations, 2u);
}

TEST_F(FormattedEepromTest, FreshStoreWritesTwentyOneRecords) {
  const object_t object = make_object(1);
  ASSERT_EQ(store(object), RetCode::Ok);
  for (std::size_t k = 0; k < chunk_count; ++k) {
    SCOPED_TRACE(k);
    // For k = 20 the record starts at 64 + 640 = 704, so its key lies in bytes 734 and 735 and the
    // next free slot is 736 / 32 = 23.
    const std::size_t offset = 64 + 32 * k;
    const std::span<const std::byte> data = chunk(object, k);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), page0().begin() + static_cast<std::ptrdiff_t>(offset)));
    EXPECT_EQ(key_at_slot(page0(), 2 + k), 1000 + k);
  }
  // The last record: 12 data bytes, 18 bytes 0xFF, key 1020 = 0x03FC.
  EXPECT_TRUE(all_ff(std::span<const std::byte>(page0()).subspan(704 + 12, 18)));
  EXPECT_EQ(page0()[734], std::byte{0xFC});
  EXPECT_EQ(page0()[735], std::byte{0x03});
  EXPECT_TRUE(all_ff(std::span<const std::byte>(page0()).subspan(736)));
  EXPECT_EQ(eeprom::get_first_free_address(PageIndex::Page0), 736u);
  EXPECT_EQ(eeprom::get_first_free_var_index(PageIndex::Page0), 23u);
  const read_result_t read = read_stored();
  EXPECT_EQ(read.code, RetCode::Ok);
  EXPECT_EQ(read.object, object);
}

TEST_F(FormattedEepromTest, StoringTheSameObjectAgainWritesNothing) {
  const object_t object = make_object(2);
  ASSERT_EQ(store(object), RetCode::Ok);
  const std::vector<std::byte> before = page0();
  flash.count_operations();
  EXPECT_EQ(store(object), RetCode::Ok);
  // Unchanged chunks must not be appended, since every record uses up a slot and brings the next
  // page hand-over closer.
  EXPECT_EQ(flash.operations, 0u);
  EXPECT_EQ(page0(), before);
}

TEST_F(FormattedEepromTest, OneChangedByteAppendsOneRecord) {
  struct Case {
    std::size_t byte;
    std::uint16_t key;
  };
  object_t object = make_object(3);
  ASSERT_EQ(store(object), RetCode::Ok);
  // The first store filled slots 2 to 22, so the next record lands in slot 23.
  std::size_t slot = 23;
  for (const Case c : {Case{0, 1000}, Case{29, 1000}, Case{30, 1001}, Case{100, 1003}, Case{611, 1020}}) {
    SCOPED_TRACE(c.byte);
    // XOR with a nonzero value is sure to change the byte. Its key is 1000 + byte / 30: byte 29 is
    // still in chunk 0, byte 30 starts chunk 1, and byte 100 is in chunk 3.
    object[c.byte] ^= std::byte{0x5A};
    flash.count_operations();
    ASSERT_EQ(store(object), RetCode::Ok);
    EXPECT_EQ(flash.operations, 1u);
    EXPECT_EQ(key_at_slot(page0(), slot), c.key);
    const std::span<const std::byte> data = chunk(object, c.key - 1000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), page0().begin() + static_cast<std::ptrdiff_t>(slot * 32)));
    EXPECT_EQ(read_stored().object, object);
    ++slot;
  }
  EXPECT_EQ(eeprom::get_first_free_var_index(PageIndex::Page0), slot);
}

TEST_F(EepromTest, ReadWithoutValidPageFindsNoPage) {
  object_t object{};
  EXPECT_EQ(eeprom::read_bytes(object, base_key), RetCode::NoValidPage);
  // Storing does not format by itself: without a Valid page it fails and leaves the flash
  // untouched.
  EXPECT_EQ(store(make_object(4)), RetCode::NoValidPage);
  EXPECT_TRUE(all_ff(page0()));
}

TEST_F(FormattedEepromTest, ReadOfKeysNeverWrittenFindsNothing) {
  ASSERT_EQ(store(make_object(5)), RetCode::Ok);
  std::array<std::byte, 60> other{};
  EXPECT_EQ(eeprom::read_bytes(other, 2000), RetCode::VariableNotFound);
  // An empty object has no chunks, so no key is looked up and the read succeeds even though key
  // 2000 was never written.
  std::array<std::byte, 0> nothing{};
  EXPECT_EQ(eeprom::read_bytes(nothing, 2000), RetCode::Ok);
}

TEST_F(FormattedEepromTest, FailedObjectReadGivesTheDefaultObject) {
  struct settings_t {
    int gain = 7;
    float limit = 2.5f;
  };
  // Values other than the defaults, so that 7 and 2.5 below can only come from the failed read
  // resetting the object.
  settings_t settings{1, 1.0f};
  EXPECT_EQ(eeprom::read_obj(settings, 3000), RetCode::VariableNotFound);
  EXPECT_EQ(settings.gain, 7);
  EXPECT_EQ(settings.limit, 2.5f);

  settings = {42, 4.0f};
  // Key 3000 is not in key_table, and the store accepts it all the same.
  ASSERT_EQ(eeprom::write_bytes(std::as_bytes(std::span(&settings, 1)), 3000, key_table, {}), RetCode::Ok);
  settings_t read{};
  EXPECT_EQ(eeprom::read_obj(read, 3000), RetCode::Ok);
  EXPECT_EQ(read.gain, 42);
  EXPECT_EQ(read.limit, 4.0f);
}

// A record has 30 data bytes followed by its key in bytes 30 and 31, so a 31st data byte would run
// into the key.
TEST_F(FormattedEepromTest, RecordLongerThanThirtyBytesIsRefused) {
  const std::array<std::byte, 31> data{};
  const std::vector<std::byte> before = page0();
  EXPECT_EQ(eeprom::write_var(PageIndex::Page0, 64, data, 1000), RetCode::ProgramFailed);
  EXPECT_EQ(page0(), before);
}

TEST_F(FormattedEepromTest, SlotIsFreeByItsKeyAlone) {
  std::array<std::byte, 30> data{};
  // A key of 0xFFFF looks like erased flash, so slot 2 still counts as free although its data
  // bytes are now zero.
  ASSERT_EQ(eeprom::write_var(PageIndex::Page0, 64, data, 0xFFFF), RetCode::Ok);
  EXPECT_EQ(eeprom::get_first_free_address(PageIndex::Page0), 64u);
  ASSERT_EQ(eeprom::write_var(PageIndex::Page0, 96, data, 1000), RetCode::Ok);
  // Slot 3 is now in use, but the search returns the lowest free slot, not the one after the last
  // record.
  EXPECT_EQ(eeprom::get_first_free_address(PageIndex::Page0), 64u);
}

// The hint is the slot where the downward search starts. A key found exactly there moves it down
// by one, so reading consecutive keys from last to first takes one step per key.
TEST_F(FormattedEepromTest, SharedHintMovesOneSlotPerKeyFoundInPlace) {
  const object_t object = make_object(6);
  ASSERT_EQ(store(object), RetCode::Ok);
  int hint = 22;  // the last written slot
  std::array<std::byte, 12> last{};
  EXPECT_EQ(eeprom::read_var(PageIndex::Page0, 1020, last, hint), RetCode::Ok);
  EXPECT_EQ(hint, 21);
  std::array<std::byte, 30> record{};
  EXPECT_EQ(eeprom::read_var(PageIndex::Page0, 1019, record, hint), RetCode::Ok);
  EXPECT_EQ(hint, 20);
  // Found below the start: the hint stays.
  EXPECT_EQ(eeprom::read_var(PageIndex::Page0, 1005, record, hint), RetCode::Ok);
  // Key 1005 is in slot 7, below the start at slot 20.
  EXPECT_EQ(hint, 20);
  const std::span<const std::byte> expected = chunk(object, 5);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.begin()));
  // Above the start is not searched.
  EXPECT_EQ(eeprom::read_var(PageIndex::Page0, 1020, last, hint), RetCode::VariableNotFound);
  // Hint 0 searches from the page's last slot.
  hint = 0;
  EXPECT_EQ(eeprom::read_var(PageIndex::Page0, 1020, last, hint), RetCode::Ok);
  EXPECT_EQ(hint, 0);
  // Key 1000 is in slot 2, just above this start, so it is not found; only hint 0 stands for the
  // whole page.
  hint = 1;
  EXPECT_EQ(eeprom::read_var(PageIndex::Page0, 1000, record, hint), RetCode::VariableNotFound);
}

TEST_F(FormattedEepromTest, RecordReadsAtMostThirtyBytes) {
  std::array<std::byte, 31> too_long{};
  int hint = 0;
  // Nothing is stored yet, so a mere lookup would give VariableNotFound; the length is refused by
  // an exception instead, unlike in write_var, which returns a code.
  EXPECT_THROW(eeprom::read_var(PageIndex::Page0, 1000, too_long, hint), app_utils::Exception);
}

TEST_F(EepromTest, FullPageHandsTheLatestRecordsOver) {
  const object_t old_object = make_object(7);
  // All 4094 record slots are taken: 4073 older records of key 1000, then the 21 of the object.
  // The first changed chunk therefore already forces the hand-over.
  craft_nearly_full_page(flash, PageIndex::Page0, old_object, 0);
  object_t object = old_object;
  object[0] ^= std::byte{1};    // key 1000
  object[200] ^= std::byte{1};  // key 1006
  // Compared by difference, so hand-overs counted in earlier tests do not matter.
  const std::uint64_t swaps = eeprom::getNumPageSwaps();
  ASSERT_EQ(store(object), RetCode::Ok);
  EXPECT_EQ(eeprom::getNumPageSwaps(), swaps + 1);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page1), PageStatus::Valid);
  EXPECT_TRUE(all_ff(page0()));
  // The 21 latest records in key order, then the two changed ones.
  for (std::size_t k = 0; k < chunk_count; ++k) {
    EXPECT_EQ(key_at_slot(page1(), 2 + k), 1000 + k);
  }
  // Slot 2 holds the old chunk 0 carried over and slot 23 the changed one; the read must pick the
  // higher slot.
  EXPECT_EQ(key_at_slot(page1(), 23), 1000);
  EXPECT_EQ(key_at_slot(page1(), 24), 1006);
  EXPECT_EQ(eeprom::get_first_free_var_index(PageIndex::Page1), 25u);
  EXPECT_EQ(read_stored().object, object);
}

TEST_F(EepromTest, HandOverInTheMiddleOfAnObjectKeepsTheChunksWrittenBefore) {
  const object_t old_object = make_object(8);
  craft_nearly_full_page(flash, PageIndex::Page0, old_object, 1);
  object_t object = old_object;
  object[0] ^= std::byte{1};    // written into the last free slot of Page0
  object[400] ^= std::byte{1};  // key 1013: written after the hand-over
  ASSERT_EQ(store(object), RetCode::Ok);
  EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page0), PageStatus::Erased);
  const std::span<const std::byte> first = chunk(object, 0);
  // Slot 2 of the new page holds the changed chunk, so the hand-over took the record just written
  // to the last slot of Page0, not the older one before it.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), page1().begin() + 64));
  EXPECT_EQ(key_at_slot(page1(), 23), 1013);
  // 2 status slots, 21 records carried over and the one for key 1013 fill slots 0 to 23 - 1 and
  // 23, leaving slot 24 free.
  EXPECT_EQ(eeprom::get_first_free_var_index(PageIndex::Page1), 24u);
  EXPECT_EQ(read_stored().object, object);
}

TEST_F(FormattedEepromTest, ManyDifferentStoresSwapPagesAndReadBackIdentical) {
  // The fixed seed makes each run store the same sequence of objects.
  std::mt19937 random(1234);
  object_t object = make_object(9);
  const std::uint64_t swaps = eeprom::getNumPageSwaps();
  for (int round = 0; round < 1500; ++round) {
    if (round % 3 == 0) {
      object = make_object(static_cast<unsigned>(round) + 10);  // every record changes
    } else {
      object[random() % object.size()] = static_cast<std::byte>(random());
    }
    ASSERT_EQ(store(object), RetCode::Ok) << round;
    const read_result_t read = read_stored();
    ASSERT_EQ(read.code, RetCode::Ok) << round;
    ASSERT_EQ(read.object, object) << round;
  }
  // The 500 full rounds alone append 500 * 21 = 10500 records. The first page takes 4094 and the
  // next 4073 beside the 21 carried over, together 8167, so at least two hand-overs must happen.
  EXPECT_GE(eeprom::getNumPageSwaps(), swaps + 2);
  EXPECT_TRUE(eeprom::hasValidPage());
  EXPECT_EQ(eeprom::auditPages(key_table), RetCode::Ok);
}

TEST_F(FormattedEepromTest, AuditFindsMissingKeys) {
  // 60 bytes fill only keys 1000 and 1001, so the audit misses the other 19 keys of the table.
  std::array<std::byte, 60> half{};
  ASSERT_EQ(eeprom::write_bytes(half, base_key, key_table, {}), RetCode::Ok);
  EXPECT_EQ(eeprom::auditPages(key_table), RetCode::VariableNotFound);
  ASSERT_EQ(store(make_object(11)), RetCode::Ok);
  EXPECT_EQ(eeprom::auditPages(key_table), RetCode::Ok);
}

TEST_F(EepromTest, AuditAndSwapWithoutPages) {
  EXPECT_EQ(eeprom::auditPages(key_table), RetCode::NoValidPage);
  EXPECT_FALSE(eeprom::hasValidPage());
  EXPECT_EQ(eeprom::swap_pages(PageIndex::NoPage, key_table), RetCode::NoValidPage);
}

TEST_F(FormattedEepromTest, ErasingAllPagesLeavesNoValidPage) {
  ASSERT_EQ(store(make_object(12)), RetCode::Ok);
  // The call returns false although both sectors end up erased, so false does not signal a failure
  // here. The store stays unusable until the pages are formatted again.
  EXPECT_FALSE(eeprom::erase_all_pages());
  EXPECT_TRUE(all_ff(page0()));
  EXPECT_TRUE(all_ff(page1()));
  EXPECT_FALSE(eeprom::hasValidPage());
}

TEST_F(FormattedEepromTest, FormattingForgetsTheStore) {
  ASSERT_EQ(store(make_object(13)), RetCode::Ok);
  EXPECT_EQ(eeprom::formatPages(), RetCode::Ok);
  EXPECT_EQ(read_stored().code, RetCode::VariableNotFound);
  EXPECT_EQ(eeprom::get_first_free_address(PageIndex::Page0), 64u);
}

TEST_F(FormattedEepromTest, KeysReachingTheFreeMarkerAreRefused) {
  const std::array<std::byte, 60> data{};
  // The two chunks would get keys 0xFFFE and 0xFFFF, and the second would look like a free slot.
  // The whole store is refused before the first chunk is written, as the free address still at 64
  // shows.
  EXPECT_EQ(eeprom::write_bytes(data, 0xFFFE, key_table, {}), RetCode::ProgramFailed);
  EXPECT_EQ(eeprom::get_first_free_address(PageIndex::Page0), 64u);
}

}  // namespace
