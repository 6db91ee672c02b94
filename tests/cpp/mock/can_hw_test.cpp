// The firmware's CAN controller on the simulated bus: bringing it up and down, sending while
// unplugged, and the transmit mailboxes that hold a sender while its frames are on the wire.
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

// ---- The transmit mailboxes ----------------------------------------------------------------

// On the device's thread: how long each of count one-byte frames to destination took to send,
// all sent at one instant; started gets the instant.
std::vector<microseconds> send_burst(CanDevice& device, int count, std::uint8_t destination = 255,
                                     microseconds* started = nullptr) {
  std::vector<microseconds> took;
  device.on_thread([&] {
    if (started != nullptr) *started = sim_now();
    for (int i = 0; i < count; ++i) {
      const microseconds before = sim_now();
      device.transmit(kSingle, destination);
      took.push_back(sim_now() - before);
    }
  });
  return took;
}

// When each frame the device's transport handed to its packet log arrived, counted from `from`.
std::vector<microseconds> arrivals(const CanDevice& device, microseconds from) {
  std::vector<microseconds> at;
  for (const PacketLog::packet_t& received : device.log.packets) at.push_back(received.at - from);
  return at;
}

TEST(CanTransmitMailboxes, ASenderWaitsOnlyWhileItsThreeMailboxesHoldFramesOnTheWire) {
  // A one-byte frame takes 90 bits; a receiver that holds meanwhile does not slow the sender,
  // and gets the frames one wire time apart once it runs, however long the devices ran before.
  struct Case {
    int rate;
    microseconds wire_time;
    microseconds ran_before;
  };
  const Case cases[] = {
      {CAN_Baudrate_wrapper_t::_1M, 90us, 0us},          {CAN_Baudrate_wrapper_t::_2M, 45us, 0us},
      {CAN_Baudrate_wrapper_t::_500K, 180us, 0us},       {CAN_Baudrate_wrapper_t::_125K, 720us, 0us},
      {CAN_Baudrate_wrapper_t::_1M, 90us, std::chrono::hours{10}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << test.rate << " after " << test.ran_before.count() << " us");
    CANBus bus;
    // Their firmware sleeps for hours at a time: only the transports wake them.
    CanDevice sender(1, "sender", std::chrono::hours{1});
    CanDevice receiver(2, "receiver", std::chrono::hours{1});
    for (CanDevice* device : {&sender, &receiver}) {
      if (test.ran_before > 0us) device->run(test.ran_before);
      device->plug(&bus);
      device->init();
      device->on_thread([device, &test] {
        device->adapter.set_baudrate(static_cast<CAN_Baudrate_wrapper_t::EnumType>(test.rate));
      });
    }
    const microseconds held_at = receiver.simulated_time();
    const microseconds w = test.wire_time;
    EXPECT_EQ(send_burst(sender, 6), (std::vector{0us, 0us, 0us, w, w, w}));
    receiver.run(7 * w);
    EXPECT_EQ(arrivals(receiver, held_at), (std::vector{w, 2 * w, 3 * w, 4 * w, 5 * w, 6 * w}));
  }
}

TEST(CanTransmitMailboxes, SendersShareTheWireInTheOrderTheyPublish) {
  CANBus bus;
  CanDevice first(1, "first");
  CanDevice second(2, "second");
  CanDevice receiver(3, "receiver");
  for (CanDevice* device : {&first, &second, &receiver}) {
    device->plug(&bus);
    device->init();
  }
  const microseconds held_at = receiver.simulated_time();
  EXPECT_EQ(send_burst(first, 3, 3), (std::vector{0us, 0us, 0us}));
  // The second sender's frames wait behind the first one's three, which hold the wire for
  // 270 us from when they were sent; its fourth frame gets a mailbox once its first is off the
  // wire. Its clock moves on by one step of its firmware before its work runs.
  const microseconds second_held_at = second.simulated_time();
  microseconds second_started{0};
  const std::vector<microseconds> took = send_burst(second, 4, 3, &second_started);
  const microseconds moved_on = second_started - second_held_at;
  ASSERT_LT(moved_on, 270us);
  EXPECT_EQ(took, (std::vector{0us, 0us, 0us, 360us - moved_on}));
  // The receiver, holding all along, gets the seven frames in publish order, one wire time
  // apart.
  receiver.run(1ms);
  EXPECT_EQ(arrivals(receiver, held_at),
            (std::vector{90us, 180us, 270us, 360us, 450us, 540us, 630us}));
  std::vector<int> senders;
  for (const CANBus::can_bus_frame_t& entry : bus.get_bus_history()) senders.push_back(entry.sender_id);
  EXPECT_EQ(senders, (std::vector{1, 1, 1, 2, 2, 2, 2}));
}

TEST(CanTransmitMailboxes, APacketOfOneFrameIsTakenWhenHandedOverNotWhenAMailboxFrees) {
  // The sender's three mailboxes are full, so its packet waits; meanwhile another of its
  // threads reuses the packet's buffer. In either style the frame carries the bytes handed over.
  for (const bool new_style : {true, false}) {
    SCOPED_TRACE(new_style ? "new style" : "old style");
    CANBus bus;
    CanDevice sender(1, "sender");
    CanDevice receiver(2, "receiver");
    for (CanDevice* device : {&sender, &receiver}) {
      device->plug(&bus);
      device->init();
    }
    std::vector<std::byte> packet{std::byte{235}, std::byte{1}, std::byte{2}, std::byte{3}};
    sender.on_thread([&] {
      sender.adapter.set_new_packet_style(new_style);
      for (int i = 0; i < 3; ++i) sender.transmit(kSingle, 3);
      chThdCreateStatic(nullptr, 8, NORMALPRIO, [](void* reused) {
        chThdSleepMicroseconds(30);
        auto& bytes = *static_cast<std::vector<std::byte>*>(reused);
        bytes.assign(bytes.size(), std::byte{0xEE});
      }, &packet);
      const microseconds before = sim_now();
      sender.adapter.send_buffer(2, packet);
      EXPECT_GT(sim_now() - before, 30us) << "the packet waited for a mailbox";
      EXPECT_EQ(packet[0], std::byte{0xEE}) << "the buffer was reused meanwhile";
    });
    receiver.run(1ms);
    ASSERT_EQ(receiver.log.packets.size(), 1u);
    EXPECT_EQ(receiver.log.packets[0].bytes,
              (std::vector<std::byte>{std::byte{235}, std::byte{1}, std::byte{2}, std::byte{3}}));
  }
}

}  // namespace
}  // namespace mock_test
