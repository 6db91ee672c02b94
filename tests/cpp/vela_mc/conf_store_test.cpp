// The configuration store: the record's image in 21 records, unchanged stores that program
// nothing, defaults when nothing is stored, clearing, and resets during a store. Stores run on
// a simulation thread, where the firmware's critical section exists.
#include "vela_mc/conf_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "mock/ChibiOS/ch.h"
#include "simulated_flash.h"
#include "vela_mc/eeprom.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/sys_lock_scope.h"

namespace {

using vela::vela_mc_conf_t;
using vela_mc_test::SimulatedFlash;

// The view points into conf itself, so conf has to outlive it; callers here pass named records,
// not temporaries.
std::span<const std::byte> image_of(const vela_mc_conf_t& conf) { return std::as_bytes(std::span(&conf, 1)); }

// Compares raw bytes, padding and undescribed fields included, so it is stricter than a comparison
// member by member.
bool same_image(const vela_mc_conf_t& a, const vela_mc_conf_t& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A record unlike the declared defaults in every 30-byte record, undescribed fields included.
vela_mc_conf_t custom_configuration() {
  vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_T_220, "stored");
  std::span<std::byte> image = std::as_writable_bytes(std::span(&conf, 1));
  // Visits offsets 7, 37, 67 and so on up to 607 of the 612-byte image, one in each of the 21
  // records. The exclusive or flips a bit, so the byte differs from the profile's whatever it
  // held.
  for (std::size_t offset = 7; offset < image.size(); offset += 30) image[offset] ^= std::byte{0x40};
  // Assigned after the flips, so these three values are exact even if the loop touched their
  // bytes.
  conf.phase_adc_offsets = {2001, 2002, 2003};
  return conf;
}

// Holds one simulated flash per test. Its contents outlive each on_device() call, so a test can
// store in one call and read in a later one, as a device would after a restart.
class ConfStoreTest : public testing::Test {
 protected:
  // Runs body as firmware of the device: on a simulation thread that has the flash and the
  // critical section.
  void on_device(const std::function<void()>& body) {
    // The flash is published and the lock initialised on the simulation thread before body runs,
    // because a store needs both.
    mock_test::SimulatedThreadRunner runner;
    runner.run([&] {
      flash.publish();
      utils::sys_lock_scope_t::init();
      body();
    });
    // An exception from body ends up in the runner; rethrowing it here makes the test fail on its
    // own thread instead of passing unnoticed.
    if (runner.error) std::rethrow_exception(runner.error);
  }

  void store(const vela_mc_conf_t& conf) {
    on_device([&] { EXPECT_TRUE(conf_store::store_configuration(conf)); });
  }

  vela_mc_conf_t read() {
    // Starts from a non-default record, so a read that left conf untouched could not be mistaken
    // for one that delivered the defaults.
    vela_mc_conf_t conf = custom_configuration();
    EXPECT_TRUE(conf_store::read_configuration(conf));
    return conf;
  }

  std::vector<std::byte>& page0() { return flash.sector(4); }

  SimulatedFlash flash;
};

TEST_F(ConfStoreTest, InitFormatsTwoErasedPages) {
  EXPECT_TRUE(conf_store::init());
  EXPECT_EQ(eeprom::getPageStatus(eeprom::PageIndex::Page0), eeprom::PageStatus::Valid);
  EXPECT_EQ(eeprom::getPageStatus(eeprom::PageIndex::Page1), eeprom::PageStatus::Erased);
}

TEST_F(ConfStoreTest, EmptyStoreReadsTheDeclaredDefaults) {
  ASSERT_TRUE(conf_store::init());
  EXPECT_TRUE(same_image(read(), vela_mc_conf_t{}));
}

// No init() here, so neither page is valid. The read reports failure yet still overwrites conf
// with the defaults, and the store is refused.
TEST_F(ConfStoreTest, StoreWithoutValidPageFailsAndReadGivesDefaults) {
  vela_mc_conf_t conf = custom_configuration();
  EXPECT_FALSE(conf_store::read_configuration(conf));
  EXPECT_TRUE(same_image(conf, vela_mc_conf_t{}));
  on_device([] { EXPECT_FALSE(conf_store::store_configuration(custom_configuration())); });
}

TEST_F(ConfStoreTest, FreshStoreWritesTheImageAsTwentyOneRecords) {
  ASSERT_TRUE(conf_store::init());
  const vela_mc_conf_t conf = custom_configuration();
  store(conf);
  const std::span<const std::byte> image = image_of(conf);
  for (std::size_t k = 0; k < 21; ++k) {
    SCOPED_TRACE(k);
    // A 64-byte page header comes first, then slots of 32 bytes: 30 of data and 2 of key. The last
    // record, k = 20, starts at 64 + 640 = 704.
    const std::size_t slot = 64 + 32 * k;
    // Twenty full records cover 600 of the 612 bytes, which leaves 12 for the last.
    const std::size_t length = k < 20 ? 30 : 12;
    EXPECT_TRUE(std::equal(image.begin() + 30 * k, image.begin() + 30 * k + length, page0().begin() + slot));
    // The key is stored low byte first: record 3 has key 1003, 0x03EB, so the slot ends in EB 03.
    const unsigned key =
        std::to_integer<unsigned>(page0()[slot + 30]) | std::to_integer<unsigned>(page0()[slot + 31]) << 8;
    EXPECT_EQ(key, 1000 + k);
  }
  const auto erased = [](std::byte b) { return b == std::byte{0xFF}; };
  // The short last record leaves bytes 716 to 733 of its slot unprogrammed; its key still sits at
  // 734. From 736 on the page is free.
  EXPECT_TRUE(std::all_of(page0().begin() + 704 + 12, page0().begin() + 734, erased));
  EXPECT_TRUE(std::all_of(page0().begin() + 736, page0().end(), erased));
  EXPECT_TRUE(same_image(read(), conf));
}

TEST_F(ConfStoreTest, StoringTheSameRecordAgainProgramsNothing) {
  ASSERT_TRUE(conf_store::init());
  const vela_mc_conf_t conf = custom_configuration();
  store(conf);
  const vela::mock::flash_sectors_t before = flash.sectors;
  on_device([&] {
    flash.count_operations();
    EXPECT_TRUE(conf_store::store_configuration(conf));
    EXPECT_EQ(flash.operations, 0u);
  });
  EXPECT_EQ(flash.sectors, before);
}

// The members of a record share one slot, so a change inside one 30-byte piece costs a single
// program operation and moves the first free address from 736 to 736 + 32 = 768.
TEST_F(ConfStoreTest, ChangedMemberAppendsOneRecord) {
  ASSERT_TRUE(conf_store::init());
  vela_mc_conf_t conf = custom_configuration();
  store(conf);
  conf.pole_pairs = 21;
  on_device([&] {
    flash.count_operations();
    EXPECT_TRUE(conf_store::store_configuration(conf));
    EXPECT_EQ(flash.operations, 1u);
  });
  EXPECT_EQ(eeprom::get_first_free_address(eeprom::PageIndex::Page0), 768u);
  EXPECT_TRUE(same_image(read(), conf));
}

TEST_F(ConfStoreTest, ManyStoresSwapPagesAndReadBackIdentical) {
  ASSERT_TRUE(conf_store::init());
  vela_mc_conf_t conf = custom_configuration();
  on_device([&] {
    // Three records change per store: the page fills after about 1360 stores.
    for (int round = 0; eeprom::getNumPageSwaps() == 0; ++round) {
      // Bounds the loop if the page never swaps. A failed ASSERT returns only from this lambda, so
      // the checks after on_device() still run.
      ASSERT_LT(round, 2000);
      conf.phase_current_max = units::current::ampere_t(static_cast<float>(round));
      conf.phase_adc_offsets[0] = round;
      // The cast wraps from 255 to 0, which is still a change, so this record is rewritten in each
      // round too.
      conf.can_bus_id = static_cast<std::uint8_t>(round);
      ASSERT_TRUE(conf_store::store_configuration(conf)) << round;
    }
  });
  EXPECT_EQ(eeprom::getPageStatus(eeprom::PageIndex::Page1), eeprom::PageStatus::Valid);
  EXPECT_TRUE(same_image(read(), conf));
}

TEST_F(ConfStoreTest, ClearingForgetsTheStoredRecord) {
  ASSERT_TRUE(conf_store::init());
  store(custom_configuration());
  on_device([] { EXPECT_TRUE(conf_store::clear_store()); });
  EXPECT_TRUE(same_image(read(), vela_mc_conf_t{}));
}

// Counts the flash operations of one uninterrupted store, then repeats that store once per
// operation with a reset just before it. After each restart a record may be old or new, but not
// torn or missing.
TEST_F(ConfStoreTest, ResetAtAnyFlashOperationOfAStoreLosesNothing) {
  ASSERT_TRUE(conf_store::init());
  const vela_mc_conf_t old_conf = custom_configuration();
  store(old_conf);
  // Fill Page0 so that the store hands it over to Page1 half-way through the record.
  vela_mc_conf_t changing = old_conf;
  on_device([&] {
    // Ends with at most ten indices left below 4096, fewer than the 21 records the next store
    // writes, so that store has to change pages midway.
    while (eeprom::get_first_free_var_index(eeprom::PageIndex::Page0) < 4096 - 10) {
      // Toggles 2002 and 2003, so each pass appends exactly one record and the loop cannot step
      // far past its bound.
      changing.phase_adc_offsets[1] ^= 1;
      ASSERT_TRUE(conf_store::store_configuration(changing));
    }
    // The loop may stop on either value; this makes old_conf the stored record again, as the
    // comparison below expects.
    ASSERT_TRUE(conf_store::store_configuration(old_conf));
  });
  const vela_mc_conf_t new_conf{};  // every record differs from old_conf
  const vela::mock::flash_sectors_t before = flash.sectors;
  std::size_t operations = 0;
  on_device([&] {
    flash.count_operations();
    ASSERT_TRUE(conf_store::store_configuration(new_conf));
    operations = flash.operations;
  });
  // More operations than the 21 appends shows that the page change really happened within this
  // store.
  ASSERT_GT(operations, 21u);
  const std::span<const std::byte> old_image = image_of(old_conf);
  const std::span<const std::byte> new_image = image_of(new_conf);
  for (std::size_t cut = 0; cut < operations; ++cut) {
    SCOPED_TRACE(cut);
    // Every cut starts from the same bytes, so the store repeats the same sequence of operations
    // and cut picks the same point in it.
    flash.sectors = before;
    on_device([&] {
      flash.reset_before_operation(cut);
      EXPECT_THROW(conf_store::store_configuration(new_conf), vela_mc_test::simulated_reset);
      // Injection has to end here, or the init() and the store that follow could be reset as well.
      flash.stop_injecting();
      EXPECT_FALSE(mock::is_in_sys_lock);  // the critical section was left on the way out
    });
    // The next start.
    ASSERT_TRUE(conf_store::init());
    vela_mc_conf_t conf{};
    ASSERT_EQ(eeprom::read_obj(conf, conf_store::configuration_key), eeprom::RetCode::Ok);  // never formatted
    const std::span<const std::byte> image = image_of(conf);
    for (std::size_t offset = 0; offset < image.size(); offset += 30) {
      const std::size_t length = std::min<std::size_t>(30, image.size() - offset);
      const auto got = image.subspan(offset, length);
      // Pieces are programmed one after another, so a mix of old and new records is accepted;
      // within one record the bytes must all come from the same side.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), old_image.begin() + offset) ||
                  std::equal(got.begin(), got.end(), new_image.begin() + offset))
          << "record at byte " << offset;
    }
    // Storing again after the interruption must complete the change, whatever state the reset left
    // behind.
    on_device([&] { EXPECT_TRUE(conf_store::store_configuration(new_conf)); });
    EXPECT_TRUE(same_image(read(), new_conf));
  }
}

}  // namespace
