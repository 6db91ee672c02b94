// The firmware's CAN controller on the simulated bus: bringing it up and down, sending while
// unplugged, and the transmit budget that slows a sender in simulated time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_utils/link_enums.h"
#include "can_test_devices.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using comm::can::CANBus;
using vela_test::thrown_message;

constexpr std::uint8_t kSingle = CANPacketId_wrapper_t::SINGLE_FRAME;

// The error a call on the simulation thread throws, caught there (an error escaping an
// injected task would end the simulation).
std::string thrown_on(CanDevice& device, const std::function<void()>& call) {
  std::string message;
  device.on_thread([&] { message = thrown_message(call); });
  return message;
}

// ---- Bringing the controller up and down ---------------------------------------------------

TEST(CanHardware, InitialisingTwiceOnAPluggedBoardIsRefusedAndAReinitGivesAFreshNode) {
  CANBus bus;
  CanDevice device(3);
  device.plug(&bus);
  device.init_hw();
  EXPECT_TRUE(bus.is_connected(device.adapter));
  EXPECT_EQ(thrown_on(device, [&] { device.adapter.init_hw(true); }), "already connected");
  EXPECT_EQ(bus.num_connected_nodes(), 1u);
  device.on_thread([&] { device.adapter.deinit_hw(); });
  EXPECT_EQ(bus.num_connected_nodes(), 0u);
  device.init_hw();
  EXPECT_EQ(bus.num_connected_nodes(), 1u);
}

TEST(CanHardware, WithoutABusTheAdapterIsOnlyRecordedAndStaysSoAcrossADeinit) {
  CANBus bus;
  CanDevice device(3);
  std::vector<const CANAdapter*> recorded;
  const auto record = [&] { recorded.push_back(vela::mock::initialized_can_adapter.load()); };
  device.on_thread(record);
  device.init_hw();
  device.on_thread(record);
  device.on_thread([&] { device.adapter.deinit_hw(); });
  device.on_thread(record);
  // Plugged now: a deinit releases the node and forgets the adapter.
  device.plug(&bus);
  bus.connect_node(device.adapter, device);  // what the board does on plugging
  device.on_thread([&] { device.adapter.deinit_hw(); });
  device.on_thread(record);
  EXPECT_EQ(recorded, (std::vector<const CANAdapter*>{nullptr, &device.adapter, &device.adapter,
                                                      nullptr}));
  EXPECT_EQ(bus.num_connected_nodes(), 0u);
}

TEST(CanHardware, TheControllerNeverReportsAFault) {
  CanDevice device(3);
  EXPECT_FALSE(device.adapter.has_fault());
  EXPECT_EQ(device.adapter.get_can_fault(), "no CAN Fault");
  EXPECT_EQ(comm::can::DLC_to_int(0), 8);
  EXPECT_EQ(comm::can::DLC_to_int(15), 8);
}

TEST(CanHardware, SendingUnpluggedWarnsOncePerFrameButFrameErrorsStillRaise) {
  CanDevice device(3);
  testing::internal::CaptureStdout();
  device.send(2, {std::byte{230}});
  device.send(2, {std::byte{230}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "comm::can::transmit_eid WARNING: CAN is not plugged\n"
            "comm::can::transmit_eid WARNING: CAN is not plugged\n");
  const std::byte data[9] = {};
  EXPECT_EQ(thrown_on(device, [&] { comm::can::transmit_eid(0x123, data, 9); }),
            "max CAN payload exceeded: 9");
  EXPECT_EQ(thrown_on(device, [&] { comm::can::transmit_eid(0x20000000, data, 1); }),
            "CAN (Extended) ID must not exceed 29 bits");
}

TEST(CanHardware, BitRatesMapToTheirThroughputAndAnUnknownOneToOneMegabit) {
  const std::pair<int, std::uint32_t> table[] = {
      {0, 125'000},   {1, 250'000},   {2, 500'000},   {3, 1'000'000}, {4, 2'000'000},
      {5, 3'000'000}, {6, 5'000'000}, {7, 8'000'000}, {8, 1'000'000}, {-1, 1'000'000},
  };
  CanDevice device(3);
  for (const auto& [rate, throughput] : table) {
    SCOPED_TRACE(rate);
    const auto baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(rate);
    EXPECT_EQ(comm::can::throughput_of(baudrate), throughput);
    std::uint32_t in_effect = 0;
    device.on_thread([&] {
      device.adapter.set_baudrate(baudrate);
      in_effect = comm::can::can_throughput;
    });
    EXPECT_EQ(in_effect, throughput);
    EXPECT_EQ(device.adapter.get_baudrate(), baudrate);  // stored unchanged
  }
}

// ---- The transmit budget -------------------------------------------------------------------

// How long each of count sends at one instant took, on the device's thread; started gets the
// instant.
std::vector<microseconds> send_burst(CanDevice& device, int count,
                                     microseconds* started = nullptr) {
  std::vector<microseconds> took;
  device.on_thread([&] {
    if (started != nullptr) *started = sim_now();
    for (int i = 0; i < count; ++i) {
      const microseconds before = sim_now();
      device.transmit(kSingle, 255);
      took.push_back(sim_now() - before);
    }
  });
  return took;
}

// The 1-based positions of the sends that slept.
std::vector<int> sleeping_sends(const std::vector<microseconds>& took) {
  std::vector<int> positions;
  for (std::size_t i = 0; i < took.size(); ++i) {
    if (took[i] != 0us) positions.push_back(static_cast<int>(i + 1));
  }
  return positions;
}

TEST(CanTransmitBudget, SixteenFramesAtOneMegabitTheLastPublishedAndThenOneMillisecondLater) {
  CANBus bus;
  CanDevice device(1);
  device.plug(&bus);
  device.init_hw();
  device.run(200us);
  // Halfway through the sleep, on the same simulation, the 16th frame is on the bus already.
  std::size_t published_during_sleep = 0;
  std::vector<microseconds> took;
  device.on_thread([&] {
    device.inject_custom_task_ll(
        [&] { published_during_sleep = bus.get_bus_history().size(); }, sim_now() + 500us);
    for (int i = 0; i < 16; ++i) {
      const microseconds before = sim_now();
      device.transmit(kSingle, 255);
      took.push_back(sim_now() - before);
    }
  });
  std::vector<microseconds> expected(15, 0us);
  expected.push_back(1000us);
  EXPECT_EQ(took, expected);
  EXPECT_EQ(published_during_sleep, 16u);
}

TEST(CanTransmitBudget, EachBitRateSleepsAfterTheFrameThatExceedsItsWindow) {
  // 64 bits per frame against a budget of the bit rate per millisecond.
  const std::pair<int, int> table[] = {{0, 2},  {1, 4},  {2, 8},   {3, 16}, {4, 32},
                                       {5, 47}, {6, 79}, {7, 126}, {9, 16}};
  for (const auto& [rate, first_sleep] : table) {
    SCOPED_TRACE(rate);
    CANBus bus;
    CanDevice device(1);
    device.plug(&bus);
    device.on_thread([&device, rate] {
      device.adapter.set_baudrate(static_cast<CAN_Baudrate_wrapper_t::EnumType>(rate));
    });
    // After a sleep the count starts again in the same window.
    EXPECT_EQ(sleeping_sends(send_burst(device, 2 * first_sleep)),
              (std::vector<int>{first_sleep, 2 * first_sleep}));
  }
}

// 15 frames, a pause of gap, 15 frames: the 1-based positions of the sends that slept.
std::vector<int> sleeps_around_a_gap(CanDevice& device, microseconds gap) {
  std::vector<microseconds> took;
  device.on_thread([&] {
    for (int i = 0; i < 30; ++i) {
      if (i == 15) chThdSleepMicroseconds(gap.count());
      const microseconds before = sim_now();
      device.transmit(kSingle, 255);
      took.push_back(sim_now() - before);
    }
  });
  return sleeping_sends(took);
}

TEST(CanTransmitBudget, OnlyAFrameMoreThanOneMillisecondAfterTheWindowStartOpensANewOne) {
  CANBus bus;
  CanDevice device(1);
  device.plug(&bus);
  // Exactly 1 ms later the window goes on: its 16th frame sleeps; 1 us more and it is new.
  EXPECT_EQ(sleeps_around_a_gap(device, 1000us), (std::vector<int>{16}));
  device.run(5000us);
  EXPECT_EQ(sleeps_around_a_gap(device, 1001us), (std::vector<int>{}));
}

TEST(CanTransmitBudget, WindowsStayExactAfterHoursOfSimulatedTime) {
  CANBus bus;
  CanDevice device(1, "late", std::chrono::hours{1});
  device.plug(&bus);
  device.run(std::chrono::hours{10});
  EXPECT_EQ(sleeps_around_a_gap(device, 1001us), (std::vector<int>{}));
  device.run(std::chrono::hours{1});
  EXPECT_EQ(sleeps_around_a_gap(device, 1000us), (std::vector<int>{16}));
}

}  // namespace
}  // namespace mock_test
