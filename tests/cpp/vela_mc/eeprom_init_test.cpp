// The EEPROM emulation's start-up check: every combination of page states crafted in flash,
// what Init makes of it, and Init cut short by a reset at each of its flash operations.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "eeprom_pages.h"
#include "vela_mc/eeprom.h"

namespace {

using eeprom::PageIndex;
using eeprom::PageStatus;
using eeprom::RetCode;
using namespace vela_mc_test;

const object_t old_object = make_object(21);
const object_t latest_object = make_object(22);

// A page's content before Init.
enum class Page {
  Erased,           // all 0xFF
  ErasedStale,      // status 0xFFFF but old records left in it
  Valid,            // Valid, the old records then the latest ones
  ReceivePartial,   // ReceiveData with the first 5 latest records: a transfer cut short
  ReceiveComplete,  // ReceiveData with every latest record: cut short before erasing the source
  Corrupted,        // status words 0x0000 and 0x5A5A, old records
};

std::string name_of(Page page) {
  switch (page) {
    case Page::Erased: return "Erased";
    case Page::ErasedStale: return "ErasedStale";
    case Page::Valid: return "Valid";
    case Page::ReceivePartial: return "ReceivePartial";
    case Page::ReceiveComplete: return "ReceiveComplete";
    case Page::Corrupted: return "Corrupted";
  }
  return "?";
}

void craft(SimulatedFlash& flash, PageIndex index, Page page) {
  const std::vector<record_t> latest = records_of(latest_object);
  switch (page) {
    case Page::Erased:
      return craft_page(flash, index, 0xFFFF, 0xFFFF);
    case Page::ErasedStale:
      return craft_page(flash, index, 0xFFFF, 0xFFFF, records_of(old_object));
    case Page::Valid:
      return craft_page(flash, index, 0x0000, 0x0000, concat(records_of(old_object), latest));
    case Page::ReceivePartial:
      return craft_page(flash, index, 0x0000, 0xFFFF, {latest.begin(), latest.begin() + 5});
    case Page::ReceiveComplete:
      return craft_page(flash, index, 0x0000, 0xFFFF, latest);
    case Page::Corrupted:
      return craft_page(flash, index, 0x0000, 0x5A5A, records_of(old_object));
  }
}

enum class Outcome { KeptOnPage0, KeptOnPage1, Formatted };

struct Row {
  Page page0;
  Page page1;
  Outcome outcome;
};

void PrintTo(const Row& row, std::ostream* out) { *out << name_of(row.page0) << " | " << name_of(row.page1); }

std::string row_name(const testing::TestParamInfo<Row>& info) {
  return name_of(info.param.page0) + "_" + name_of(info.param.page1);
}

class EepromInitTable : public testing::TestWithParam<Row> {
 protected:
  EepromInitTable() {
    craft(flash, PageIndex::Page0, GetParam().page0);
    craft(flash, PageIndex::Page1, GetParam().page1);
  }

  // The latest object on one Valid page, the other page erased.
  void expect_kept_on(PageIndex page) {
    EXPECT_EQ(eeprom::getPageStatus(page), PageStatus::Valid);
    const PageIndex other = page == PageIndex::Page0 ? PageIndex::Page1 : PageIndex::Page0;
    EXPECT_TRUE(all_ff(page_sector(flash, other)));
    const read_result_t read = read_stored();
    EXPECT_EQ(read.code, RetCode::Ok);
    EXPECT_EQ(read.object, latest_object);
  }

  // The pages after Init as the row's outcome says: the latest object on the row's Valid page
  // and the other page erased, or a freshly formatted store.
  void expect_outcome() {
    std::vector<std::byte>& page0 = page_sector(flash, PageIndex::Page0);
    std::vector<std::byte>& page1 = page_sector(flash, PageIndex::Page1);
    const read_result_t read = read_stored();
    switch (GetParam().outcome) {
      case Outcome::KeptOnPage0:
        expect_kept_on(PageIndex::Page0);
        break;
      case Outcome::KeptOnPage1:
        expect_kept_on(PageIndex::Page1);
        break;
      case Outcome::Formatted:
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::Page0), PageStatus::Valid);
        EXPECT_EQ(eeprom::get_first_free_address(PageIndex::Page0), 64u);
        EXPECT_TRUE(all_ff(std::span<const std::byte>(page0).subspan(64)));
        EXPECT_TRUE(all_ff(page1));
        EXPECT_EQ(read.code, RetCode::VariableNotFound);
        break;
    }
  }

  SimulatedFlash flash;
};

TEST_P(EepromInitTable, ResolvesThePageStates) {
  EXPECT_EQ(eeprom::Init(key_table), RetCode::Ok);
  expect_outcome();
  // A second start finds nothing left to do.
  const vela::mock::flash_sectors_t after = flash.sectors;
  flash.count_operations();
  EXPECT_EQ(eeprom::Init(key_table), RetCode::Ok);
  EXPECT_EQ(flash.operations, 0u);
  EXPECT_EQ(flash.sectors, after);
}

// The rows that keep the store: a reset at any flash operation of Init, and again at any
// operation of the next Init, still leaves the latest object at the start after.
class EepromInitRepair : public EepromInitTable {};

TEST_P(EepromInitRepair, ResetsDuringTheRepairLoseNothing) {
  const vela::mock::flash_sectors_t crafted = flash.sectors;
  flash.count_operations();
  ASSERT_EQ(eeprom::Init(key_table), RetCode::Ok);
  const std::size_t operations = flash.operations;
  for (std::size_t first = 0; first < operations; ++first) {
    for (std::size_t second = 0; second <= operations; ++second) {
      SCOPED_TRACE(testing::Message() << "resets before operations " << first << " and " << second);
      flash.sectors = crafted;
      flash.reset_before_operation(first);
      EXPECT_THROW(eeprom::Init(key_table), simulated_reset);
      flash.reset_before_operation(second);
      try {
        eeprom::Init(key_table);
      } catch (const simulated_reset&) {
      }
      flash.stop_injecting();
      ASSERT_EQ(eeprom::Init(key_table), RetCode::Ok);
      // A reset can leave the other page as the one to complete.
      expect_kept_on(eeprom::getPageStatus(PageIndex::Page0) == PageStatus::Valid ? PageIndex::Page0
                                                                                 : PageIndex::Page1);
      if (testing::Test::HasFailure()) return;
    }
  }
}

const Row kept_rows[] = {
    Row{Page::ReceivePartial, Page::Valid, Outcome::KeptOnPage0},
    Row{Page::ReceiveComplete, Page::Erased, Outcome::KeptOnPage0},
    Row{Page::ReceiveComplete, Page::ErasedStale, Outcome::KeptOnPage0},
    Row{Page::ErasedStale, Page::Valid, Outcome::KeptOnPage1},
    Row{Page::Erased, Page::Valid, Outcome::KeptOnPage1},
    Row{Page::ErasedStale, Page::ReceiveComplete, Outcome::KeptOnPage1},
    Row{Page::Valid, Page::Erased, Outcome::KeptOnPage0},
    Row{Page::Valid, Page::ErasedStale, Outcome::KeptOnPage0},
    Row{Page::Valid, Page::ReceivePartial, Outcome::KeptOnPage1},
    Row{Page::Valid, Page::Corrupted, Outcome::KeptOnPage1},
    // Page1 still holds the store: received into Page0 as the mirrored row does.
    Row{Page::Corrupted, Page::Valid, Outcome::KeptOnPage0},
};

const Row formatted_rows[] = {
    Row{Page::ReceivePartial, Page::ReceiveComplete, Outcome::Formatted},
    Row{Page::ReceiveComplete, Page::Corrupted, Outcome::Formatted},
    Row{Page::Erased, Page::Erased, Outcome::Formatted},
    Row{Page::ErasedStale, Page::Corrupted, Outcome::Formatted},
    Row{Page::Valid, Page::Valid, Outcome::Formatted},
    Row{Page::Corrupted, Page::Erased, Outcome::Formatted},
    Row{Page::Corrupted, Page::ReceiveComplete, Outcome::Formatted},
    Row{Page::Corrupted, Page::Corrupted, Outcome::Formatted},
};

INSTANTIATE_TEST_SUITE_P(Kept, EepromInitTable, testing::ValuesIn(kept_rows), row_name);
INSTANTIATE_TEST_SUITE_P(Formatted, EepromInitTable, testing::ValuesIn(formatted_rows), row_name);
INSTANTIATE_TEST_SUITE_P(Kept, EepromInitRepair, testing::ValuesIn(kept_rows), row_name);

}  // namespace
