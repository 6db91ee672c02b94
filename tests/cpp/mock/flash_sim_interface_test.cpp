// The device simulation's flash: six sectors, empty until the firmware touches them, published
// per simulation thread and kept across the firmware's restarts.
#include "mock/vela_mc/flash_sim_interface.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>

#include "vela_mc/flash.h"
#include "test_support/finished.h"
#include "vela_mc/flash_controller.h"

namespace {

// Runs body on a new thread that has the simulation's sectors published, as a simulation
// thread of the device has.
template <class Body>
void on_simulation_thread(vela::FlashSimInterface& simulation, Body body) {
  // The tests read the sectors as soon as this helper returns, so they rely on the body having
  // finished by then.
  vela::testing::on_new_thread(
      [&] {
        // Has to run before the body and on the same thread: the sector pointer is published per
        // thread, and a thread that skips the hook finds it null.
        simulation.sim_thread_local_init_hook();
        body();
      },
      "the body on a simulation thread");
}

TEST(FlashSimInterface, StartsWithSixUntouchedSectors) {
  const vela::FlashSimInterface simulation;
  ASSERT_EQ(simulation.sectors.size(), 6u);
  for (const auto& sector : simulation.sectors) EXPECT_TRUE(sector.empty());
  EXPECT_TRUE(simulation.in_uninitialized_flash_state());
}

TEST(FlashSimInterface, FirmwareAccessSizesOnlyTheSectorItTouches) {
  vela::FlashSimInterface simulation;
  // The returned address is dropped; asking for it is already the access that sizes the sector.
  on_simulation_thread(simulation, [] { flash::addr_from_sector(5); });
  // One sized sector out of six is enough to end the uninitialized state.
  EXPECT_FALSE(simulation.in_uninitialized_flash_state());
  EXPECT_EQ(simulation.sectors[5].size(), 131072u);
  EXPECT_TRUE(simulation.sectors[4].empty());
}

TEST(FlashSimInterface, ClearingEmptiesEverySector) {
  vela::FlashSimInterface simulation;
  // Touches the sectors first; on a fresh simulation the checks below would hold without any
  // clearing.
  on_simulation_thread(simulation, [] { flash::erase_sectors(0, 6); });
  simulation.clear_flash();
  EXPECT_TRUE(simulation.in_uninitialized_flash_state());
  for (const auto& sector : simulation.sectors) EXPECT_EQ(sector.size(), 0u);
}

TEST(FlashSimInterface, ContentsOutliveTheSimulationThread) {
  vela::FlashSimInterface simulation;
  on_simulation_thread(simulation, [] { vela::mock::get_flash_sector(4)[10] = std::byte{0x42}; });
  // This is a second thread with its own published pointer, so the byte can only come from the
  // simulation object both calls share.
  on_simulation_thread(simulation, [] { EXPECT_EQ(vela::mock::get_flash_sector(4)[10], std::byte{0x42}); });
}

TEST(FlashSimInterface, EachThreadReachesItsOwnDevicesSectors) {
  vela::FlashSimInterface first;
  vela::FlashSimInterface second;
  // Both threads write the same byte of the same sector with different values, so a pointer shared
  // between threads would show up as a wrong value in one device.
  auto first_thread = std::async(std::launch::async, [&] {
    first.sim_thread_local_init_hook();
    vela::mock::get_flash_sector(4)[0] = std::byte{0x01};
  });
  auto second_thread = std::async(std::launch::async, [&] {
    second.sim_thread_local_init_hook();
    vela::mock::get_flash_sector(4)[0] = std::byte{0x02};
  });
  // Both writes must be complete before this thread reads the sectors directly.
  vela::testing::finished(first_thread, "the first device's write");
  vela::testing::finished(second_thread, "the second device's write");
  EXPECT_EQ(first.sectors[4][0], std::byte{0x01});
  EXPECT_EQ(second.sectors[4][0], std::byte{0x02});
  EXPECT_EQ(vela::mock::flash_sectors_ptr, nullptr);  // this thread never had any published
}

}  // namespace
