// A reset at every flash operation of a store, and again at every operation of the start-up
// repair after it: the store is never formatted and each record reads back its old or new
// value, also when the store hands a full page over.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "eeprom_pages.h"
#include "vela_mc/eeprom.h"

namespace {

using eeprom::PageIndex;
using eeprom::RetCode;
using namespace vela_mc_test;

const object_t old_object = make_object(31);
const object_t new_object = make_object(32);

struct Scenario {
  std::string name;
  PageIndex valid_page;
  // Free record slots left on the valid page; the store needs 21, so fewer hand the page over
  // in the middle of the object.
  std::size_t free_slots;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::string scenario_name(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

class EepromStoreResetTest : public testing::TestWithParam<Scenario> {
 protected:
  EepromStoreResetTest() {
    const PageIndex other = GetParam().valid_page == PageIndex::Page0 ? PageIndex::Page1 : PageIndex::Page0;
    craft_nearly_full_page(flash, GetParam().valid_page, old_object, GetParam().free_slots);
    craft_page(flash, other, 0xFFFF, 0xFFFF);
    EXPECT_EQ(eeprom::Init(key_table), RetCode::Ok);
    before = flash.sectors;
  }

  // After the resets: the next start repairs without formatting, every record holds its old
  // or its new value, and storing the new object again completes it.
  void expect_nothing_lost() {
    ASSERT_EQ(eeprom::Init(key_table), RetCode::Ok);
    const read_result_t read = read_stored();
    ASSERT_EQ(read.code, RetCode::Ok);
    for (std::size_t k = 0; k < chunk_count; ++k) {
      const std::span<const std::byte> got = chunk(read.object, k);
      const std::span<const std::byte> old_chunk = chunk(old_object, k);
      const std::span<const std::byte> new_chunk = chunk(new_object, k);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), old_chunk.begin()) ||
                  std::equal(got.begin(), got.end(), new_chunk.begin()))
          << "record " << k;
    }
    ASSERT_EQ(store(new_object), RetCode::Ok);
    EXPECT_EQ(read_stored().object, new_object);
  }

  SimulatedFlash flash;
  vela::mock::flash_sectors_t before;
};

TEST_P(EepromStoreResetTest, CompleteStoreReadsBackTheNewObject) {
  ASSERT_EQ(store(new_object), RetCode::Ok);
  EXPECT_EQ(read_stored().object, new_object);
  EXPECT_EQ(eeprom::Init(key_table), RetCode::Ok);
  EXPECT_EQ(read_stored().object, new_object);
}

TEST_P(EepromStoreResetTest, ResetAtAnyOperationLosesNothing) {
  flash.count_operations();
  ASSERT_EQ(store(new_object), RetCode::Ok);
  const std::size_t store_operations = flash.operations;
  ASSERT_GE(store_operations, chunk_count);
  for (std::size_t cut = 0; cut < store_operations; ++cut) {
    SCOPED_TRACE(testing::Message() << "reset before store operation " << cut);
    flash.sectors = before;
    flash.reset_before_operation(cut);
    EXPECT_THROW(store(new_object), simulated_reset);
    // Then a second reset at each operation of the repair the next start runs.
    const vela::mock::flash_sectors_t after_cut = flash.sectors;
    flash.count_operations();
    ASSERT_EQ(eeprom::Init(key_table), RetCode::Ok);
    const std::size_t repair_operations = flash.operations;
    for (std::size_t repair_cut = 0; repair_cut <= repair_operations; ++repair_cut) {
      SCOPED_TRACE(testing::Message() << "and before repair operation " << repair_cut);
      flash.sectors = after_cut;
      flash.reset_before_operation(repair_cut);
      try {
        eeprom::Init(key_table);
      } catch (const simulated_reset&) {
      }
      flash.stop_injecting();
      expect_nothing_lost();
      if (testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EepromStoreResetTest,
                         testing::Values(Scenario{"RoomOnPage0", PageIndex::Page0, 100},
                                         Scenario{"RoomOnPage1", PageIndex::Page1, 100},
                                         Scenario{"HandOverMidObject", PageIndex::Page0, 7},
                                         Scenario{"HandOverAtFirstRecord", PageIndex::Page1, 0}),
                         scenario_name);

}  // namespace
