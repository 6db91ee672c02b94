// The simulated CAN bus between bare simulations: delivery in the receiver's simulated time and
// interrupt context, the sender skipped, bit-rate checks, drop countdowns, the history, frames
// and their log lines, connecting and disconnecting, and a threaded stress run.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/link_enums.h"
#include "can_test_devices.h"
#include "mock/ChibiOS/ch.h"
#include "test_support/allocation_counter.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using comm::can::CANBus;
using comm::can::rx_can_frame_t;
using vela_test::thrown_message;

constexpr std::uint8_t kSingle = CANPacketId_wrapper_t::SINGLE_FRAME;
// A fresh transport sends a short packet as one old-style single frame.
constexpr std::uint8_t kSinglePacket = CANPacketId_wrapper_t::SINGLE_FRAME_PACKET;

std::vector<std::byte> packet(std::initializer_list<int> bytes) {
  std::vector<std::byte> out;
  for (const int byte : bytes) out.push_back(static_cast<std::byte>(byte));
  return out;
}

using Packets = std::vector<std::vector<std::byte>>;

Packets packets_of(const CanDevice& device) {
  Packets out;
  for (const PacketLog::packet_t& received : device.log.packets) out.push_back(received.bytes);
  return out;
}

std::vector<std::uint32_t> history_ids(const CANBus& bus) {
  std::vector<std::uint32_t> ids;
  for (const CANBus::can_bus_frame_t& entry : bus.get_bus_history()) ids.push_back(entry.frame->id);
  return ids;
}

std::string address_text(const void* address) {
  std::ostringstream text;
  text << address;
  return text.str();
}

// Devices plugged into one bus with their whole CAN transport up, their delivery loops started
// (with_threads false: the hardware only, so frames wait in the adapters' rings).
struct BusFixture {
  explicit BusFixture(std::vector<std::uint8_t> node_ids, bool with_threads = true) {
    for (std::size_t i = 0; i < node_ids.size(); ++i) {
      devices.push_back(std::make_unique<CanDevice>(node_ids[i], "dev" + std::to_string(i)));
      devices.back()->plug(&bus);
      if (with_threads) {
        devices.back()->init();
      } else {
        devices.back()->init_hw();
      }
    }
    run_all();
  }
  // Lets every device's loop and "can::process" take what was published to it: the bus
  // carries 16 frames of 8 bytes in that time at 1 Mbit/s, 4 at 250 kbit/s.
  void run_all() {
    for (const auto& device : devices) device->run(2560us);
  }
  CanDevice& operator[](std::size_t i) { return *devices[i]; }

  CANBus bus;
  std::vector<std::unique_ptr<CanDevice>> devices;
};

// ---- Delivery ------------------------------------------------------------------------------

TEST(CanBusDelivery, APacketReachesTheOtherNodeInItsSimulatedTimeOnItsProcessThread) {
  for (const std::size_t devices : {2u, 3u}) {
    SCOPED_TRACE(devices);
    std::vector<std::uint8_t> ids{1, 2, 3};
    ids.resize(devices);
    BusFixture fixture(ids);
    CanDevice& a = fixture[0];
    CanDevice& b = fixture[1];
    a.send(2, packet({230, 1}));
    const microseconds b_held_at = b.simulated_time();
    EXPECT_TRUE(b.log.packets.empty());  // b holds: its loop has not run yet
    b.run(200us);
    ASSERT_EQ(b.log.packets.size(), 1u);
    EXPECT_EQ(b.log.packets[0].bytes, packet({230, 1}));
    // Off the wire after its 4 data bytes took 120 bits at 1 Mbit/s.
    EXPECT_EQ(b.log.packets[0].at, b_held_at + 120us);
    EXPECT_EQ(b.log.packets[0].thread, "can::process");

    b.send(1, packet({230, 2}));  // b answers node 1
    fixture.run_all();
    // Nobody receives their own frames; a third node sees both frames but neither packet is
    // addressed to it; the history keeps both directions in publish order.
    EXPECT_EQ(packets_of(a), (Packets{packet({230, 2})}));
    EXPECT_EQ(packets_of(b), (Packets{packet({230, 1})}));
    if (devices == 3) {
      EXPECT_TRUE(fixture[2].log.packets.empty());
    }
    EXPECT_EQ(history_ids(fixture.bus), (std::vector{CanDevice::frame_id(1, kSinglePacket, 2),
                                                     CanDevice::frame_id(2, kSinglePacket, 1)}));
    EXPECT_EQ(fixture.bus.get_bus_history()[1].sender_id, 2);
  }
}

TEST(CanBusDelivery, ANodeTakesInFramesForItsIdOrForAllOnlyAndTwoNodesOfOneIdBothDo) {
  // The second and third node share node id 2, the fourth has 3 and a controller's ring; none
  // takes its frames out of the ring. Frames for other ids never reach a ring, so a node busy
  // elsewhere loses nothing to the traffic between other nodes.
  BusFixture fixture({1, 2, 2}, /*with_threads=*/false);
  CanDevice other(3, "other", 100us, CanDevice::kControllerRing);
  other.plug(&fixture.bus);
  other.init_hw();
  fixture[0].on_thread([&] {
    fixture[0].transmit(kSingle, 7);
    fixture[0].transmit(kSingle, 255);
    fixture[0].transmit(kSingle, 2);
    for (int i = 0; i < 100; ++i) fixture[0].transmit(kSingle, 9);
  });
  // 103 frames of 90 us each.
  for (const auto& device : fixture.devices) device->run(10ms);
  other.run(10ms);
  EXPECT_EQ(fixture[0].adapter.rx_queue_size(), 0u);
  EXPECT_EQ(fixture[1].adapter.rx_queue_size(), 2u);
  EXPECT_EQ(fixture[2].adapter.rx_queue_size(), 2u);
  EXPECT_EQ(other.adapter.rx_queue_size(), 1u);
  EXPECT_EQ(other.adapter.rx_frame_drop_count(), 0u);
  EXPECT_EQ(fixture.bus.get_bus_history().size(), 103u);
}

TEST(CanBusDelivery, FramesReachANodeOneWireTimeApartAtTheBitRate) {
  // An extended frame of n data bytes takes 80 + 10 n bits on the wire: 67 + 8 n bits of
  // frame, with one stuff bit after the first 5 and then after every 4 of its 54 + 8 n
  // stuffable bits (the most a real frame can need).
  struct Case {
    int rate;
    std::size_t packet_size;  // old style: the frame carries 2 bytes more
    microseconds wire_time;
  };
  const Case cases[] = {
      {CAN_Baudrate_wrapper_t::_1M, 2, 120us},  {CAN_Baudrate_wrapper_t::_1M, 6, 160us},
      {CAN_Baudrate_wrapper_t::_500K, 2, 240us}, {CAN_Baudrate_wrapper_t::_125K, 1, 880us},
      {CAN_Baudrate_wrapper_t::_2M, 2, 60us},   {CAN_Baudrate_wrapper_t::_8M, 6, 20us},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << test.rate << ", " << test.packet_size << " bytes");
    BusFixture fixture({1, 2});
    for (std::size_t i = 0; i < 2; ++i) {
      fixture[i].on_thread([&adapter = fixture[i].adapter, &test] {
        adapter.set_baudrate(static_cast<CAN_Baudrate_wrapper_t::EnumType>(test.rate));
      });
    }
    // Published at one instant, while the receiver holds; they arrive in publish order.
    const microseconds held_at = fixture[1].simulated_time();
    Packets sent;
    for (int i = 0; i < 5; ++i) {
      std::vector<std::byte> bytes(test.packet_size, std::byte{230});
      bytes.back() = static_cast<std::byte>(i);
      fixture[0].send(2, bytes);
      sent.push_back(bytes);
    }
    fixture[1].run(6 * test.wire_time);
    EXPECT_EQ(packets_of(fixture[1]), sent);
    std::vector<microseconds> arrivals;
    for (const PacketLog::packet_t& received : fixture[1].log.packets) arrivals.push_back(received.at - held_at);
    EXPECT_EQ(arrivals, (std::vector{1 * test.wire_time, 2 * test.wire_time, 3 * test.wire_time,
                                     4 * test.wire_time, 5 * test.wire_time}));
  }
}

// A packet of 100 bytes from sender k, numbered i: k, i, then 98 bytes counting from k + i.
std::vector<std::byte> numbered_packet(int sender, int i) {
  std::vector<std::byte> bytes(100);
  for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::byte>(sender + i + j);
  bytes[0] = static_cast<std::byte>(sender);
  bytes[1] = static_cast<std::byte>(i);
  return bytes;
}

TEST(CanBusDelivery, ANodeLosesNoFrameWhileSeveralSendersFillTheBus) {
  // The receiver has a controller's ring of 64 frames and holds while the senders, each on its
  // own thread, send 16-frame packets to it at once; then it runs.
  struct Case {
    int senders;
    int packets;
  };
  for (const Case test : {Case{1, 8}, Case{4, 4}}) {
    SCOPED_TRACE(testing::Message() << test.senders << " senders");
    CANBus bus;
    CanDevice receiver(1, "receiver", 100us, CanDevice::kControllerRing);
    receiver.plug(&bus);
    receiver.init();
    std::vector<std::unique_ptr<CanDevice>> senders;
    for (int k = 0; k < test.senders; ++k) {
      senders.push_back(std::make_unique<CanDevice>(static_cast<std::uint8_t>(k + 2)));
      senders.back()->plug(&bus);
      senders.back()->init();
    }
    std::vector<std::future<void>> sending;
    for (const auto& sender : senders) {
      sending.push_back(std::async(std::launch::async, [&sender = *sender, &test] {
        sender.on_thread([&sender, &test] {
          for (int i = 0; i < test.packets; ++i) {
            sender.adapter.send_buffer(1, numbered_packet(sender.adapter.get_node_id(), i));
          }
        });
      }));
    }
    for (std::future<void>& sends : sending) vela::testing::finished(sends, "a sender's packets");
    // 16 frames of at most 160 us per packet.
    receiver.run(microseconds{160 * 16 * test.senders * test.packets} + 1ms);
    EXPECT_EQ(receiver.adapter.rx_frame_drop_count(), 0u);
    // Per sender, the numbers of the packets that arrived intact, in arrival order.
    std::map<int, std::vector<int>> intact;
    for (const PacketLog::packet_t& received : receiver.log.packets) {
      const int sender = std::to_integer<int>(received.bytes.at(0));
      const int number = std::to_integer<int>(received.bytes.at(1));
      if (received.bytes == numbered_packet(sender, number)) intact[sender].push_back(number);
    }
    std::map<int, std::vector<int>> all;
    for (int k = 0; k < test.senders; ++k) {
      for (int i = 0; i < test.packets; ++i) all[k + 2].push_back(i);
    }
    EXPECT_EQ(intact, all);
  }
}

TEST(CanBusDelivery, AReceiverAtAnotherBitRateGetsTheDiscrepancyLineInsteadOfTheFrame) {
  struct Case {
    int sender_rate;
    std::string line;
  };
  const Case cases[] = {
      {CAN_Baudrate_wrapper_t::_500K,
       "CAN Bus - baudrate discrepancy: frame publish at 500K to 3 working at 1M\n"},
      {CAN_Baudrate_wrapper_t::_2M,
       "CAN Bus - baudrate discrepancy: frame publish at 2M to 3 working at 1M\n"},
      {9, "CAN Bus - baudrate discrepancy: frame publish at <INVALID ENUM VALUE> to 3 working at "
          "1M\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    BusFixture fixture({1, 3, 4});
    // The sender and the third node change their rate; the second stays at 1M.
    for (const std::size_t i : {0u, 2u}) {
      fixture[i].on_thread([&adapter = fixture[i].adapter, &test] {
        adapter.set_baudrate(static_cast<CAN_Baudrate_wrapper_t::EnumType>(test.sender_rate));
      });
    }
    testing::internal::CaptureStdout();
    fixture[0].send(255, packet({230}));  // verbose level 0
    EXPECT_EQ(testing::internal::GetCapturedStdout(), test.line);
    fixture.run_all();
    EXPECT_TRUE(fixture[1].log.packets.empty());
    EXPECT_EQ(packets_of(fixture[2]), (Packets{packet({230})}));
    EXPECT_EQ(fixture.bus.get_bus_history().size(), 1u);
  }
}

TEST(CanBusDelivery, DropCountdownsWithholdOneFrameThenLapse) {
  BusFixture fixture({5, 3, 4});
  // Sender 5 at 0: its next frame reaches nobody and is not recorded; later frames pass.
  fixture.bus.set_sender_drop_countdown(5, 0);
  fixture[0].send(255, packet({230, 1}));
  fixture[0].send(255, packet({230, 2}));
  fixture.run_all();
  EXPECT_EQ(packets_of(fixture[1]), (Packets{packet({230, 2})}));
  EXPECT_EQ(history_ids(fixture.bus), (std::vector{CanDevice::frame_id(5, kSinglePacket, 255)}));

  // Receiver 3 at 2: two frames reach it, the third is withheld from it only, then all pass.
  fixture.bus.clear_history(0);
  fixture[1].log.packets.clear();
  fixture[2].log.packets.clear();
  fixture.bus.set_receiver_drop_countdown(3, 2);
  for (int i = 10; i < 14; ++i) fixture[0].send(255, packet({230, i}));
  fixture.run_all();
  const Packets all{packet({230, 10}), packet({230, 11}), packet({230, 12}), packet({230, 13})};
  EXPECT_EQ(packets_of(fixture[1]), (Packets{all[0], all[1], all[3]}));
  EXPECT_EQ(packets_of(fixture[2]), all);
  EXPECT_EQ(fixture.bus.get_bus_history().size(), 4u);
}

TEST(CanBusDelivery, ABusWithNoOtherNodeRecordsTheFrame) {
  BusFixture fixture({1});
  fixture[0].send(2, packet({230}));
  EXPECT_EQ(history_ids(fixture.bus), (std::vector{CanDevice::frame_id(1, kSinglePacket, 2)}));
}

// ---- Connecting and disconnecting ----------------------------------------------------------

TEST(CanBusNodes, ConnectingTwiceOrDisconnectingAStrangerIsRefused) {
  CANBus bus;
  CanDevice device(3);
  CanDevice stranger(4);
  bus.connect_node(device.adapter, device);
  EXPECT_EQ(thrown_message([&] { bus.connect_node(device.adapter, device); }),
            "node is already connected");
  EXPECT_EQ(thrown_message([&] { bus.disconnect_node(stranger.adapter); }), "node is not connected");
  EXPECT_EQ(bus.num_connected_nodes(), 1u);
  bus.disconnect_node(device.adapter);
  EXPECT_FALSE(bus.is_connected(device.adapter));
  const comm::can::CANNode* again = bus.connect_node(device.adapter, device);
  EXPECT_EQ(again->get_physical_id(), &device.adapter);
  EXPECT_TRUE(bus.is_connected(device.adapter));
  // The node id is read live from the adapter.
  device.adapter.set_node_id(9);
  EXPECT_EQ(again->get_node_id(), 9);
}

TEST(CanBusNodes, ConnectionsAreLoggedFromVerboseLevelOne) {
  CANBus bus;
  CanDevice first(2);
  CanDevice second(3);
  bus.connect_node(first.adapter, first);  // level 0: silent
  bus.set_verbose_level(1);
  testing::internal::CaptureStdout();
  bus.connect_node(second.adapter, second);
  bus.disconnect_node(second.adapter);
  const std::string address = address_text(&second.adapter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "comm::can::CANBus::connect_node CANAdapter " + address +
                " 3 (1 node(s) on bus already)\n" + "comm::can::CANBus::disconnect_node CANAdapter " +
                address + " 3\n");
}

TEST(CanBusNodes, FramesQueuedBeforeADisconnectStillArriveAndNoLaterOne) {
  BusFixture fixture({1, 2});
  fixture[0].send(2, packet({230, 1}));
  fixture[0].send(2, packet({230, 2}));
  fixture.bus.disconnect_node(fixture[1].adapter);  // b holds: both frames still queued
  fixture[0].send(2, packet({230, 3}));
  fixture.run_all();
  EXPECT_EQ(packets_of(fixture[1]), (Packets{packet({230, 1}), packet({230, 2})}));
  EXPECT_EQ(fixture.bus.num_connected_nodes(), 1u);
  // Connected again, it gets a new node and loop.
  fixture[1].init_hw();
  fixture[0].send(2, packet({230, 4}));
  fixture.run_all();
  EXPECT_EQ(packets_of(fixture[1]).back(), packet({230, 4}));
}

TEST(CanBusNodes, AStoppedReceiverAndADestroyedBusLeaveNothingDangling) {
  CanDevice a(1);
  CanDevice b(2);
  {
    CANBus bus;
    a.plug(&bus);
    b.plug(&bus);
    a.init();
    b.init();
    b.run(200us);
    a.send(2, packet({230}));
    b.stop();  // b's loop fiber goes without being resumed; its node stays on the bus
    a.send(2, packet({230}));
    EXPECT_EQ(bus.num_connected_nodes(), 2u);
    a.plug(nullptr);
    // A frame for a, queued at its node while a holds, which the bus releases with it.
    const std::array data{std::byte{2}, std::byte{0}, std::byte{230}};
    bus.publish_frame(CANBus::make_frame(CanDevice::frame_id(2, kSinglePacket, 1), data.data(), 3), 2,
                      nullptr, CAN_Baudrate_wrapper_t::_1M);
  }
  a.run(200us);
  EXPECT_TRUE(a.log.packets.empty());
}

// ---- The history ---------------------------------------------------------------------------

// Publishes count MULTI_FRAME_XL frames (logged at every level) from node 1, the i-th to
// destination i modulo 256 with i in its first two data bytes.
void publish_numbered(CANBus& bus, int count, int first = 0) {
  for (int i = first; i < first + count; ++i) {
    const std::array data{static_cast<std::byte>(i >> 8), static_cast<std::byte>(i & 0xFF)};
    bus.publish_frame(CANBus::make_frame(CanDevice::frame_id(1, CANPacketId_wrapper_t::MULTI_FRAME_XL,
                                                             static_cast<std::uint8_t>(i)),
                                         data.data(), 2),
                      1, nullptr, CAN_Baudrate_wrapper_t::_1M);
  }
}

int number_of(const CANBus::can_bus_frame_t& entry) {
  return (entry.frame->data[0] << 8) | entry.frame->data[1];
}

TEST(CanBusHistory, TheThousandAndFirstFrameReplacesTheOldest) {
  CANBus bus;
  publish_numbered(bus, 1001);
  const CANBus::history_t history = bus.get_bus_history();
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(number_of(history[0]), 1);
  EXPECT_EQ(number_of(history[999]), 1000);
  testing::internal::CaptureStdout();
  bus.print_history();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("CAN frame 1 -> 1 MULTI_FRAME_XL \nCAN frame 1 -> 2 MULTI_FRAME_XL \n"))
      << printed.substr(0, 80);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1000);
}

TEST(CanBusHistory, ClearingKeepsOrChangesTheCapacity) {
  CANBus bus;
  publish_numbered(bus, 20);
  bus.clear_history(0);
  EXPECT_TRUE(bus.get_bus_history().empty());
  EXPECT_EQ(bus.get_bus_history().capacity(), 1000u);
  bus.clear_history(10);
  publish_numbered(bus, 25);
  const CANBus::history_t history = bus.get_bus_history();
  EXPECT_EQ(history.capacity(), 10u);
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(number_of(history[0]), 15);
  EXPECT_EQ(number_of(history[9]), 24);
}

TEST(CanBusHistory, TakingTheHistoryEmptiesItKeepingItsCapacity) {
  CANBus bus;
  bus.clear_history(5);
  publish_numbered(bus, 3);
  const CANBus::history_t taken = bus.take_history();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(number_of(taken[2]), 2);
  EXPECT_TRUE(bus.get_bus_history().empty());
  publish_numbered(bus, 7, 3);
  const CANBus::history_t history = bus.get_bus_history();
  EXPECT_EQ(history.capacity(), 5u);
  EXPECT_EQ(number_of(history[0]), 5);
}

// ---- Frames and their log lines ------------------------------------------------------------

TEST(CanBusFrames, MakeFrameChecksTheIdentifierAndTheLength) {
  const std::array<std::byte, 9> data{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                      std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8},
                                      std::byte{9}};
  struct Case {
    std::uint32_t id;
    std::uint8_t length;
    std::string error;  // empty: made
  };
  const Case cases[] = {
      {0x1FFFFFFF, 8, ""},
      {0x20000000, 8, "CAN (Extended) ID must not exceed 29 bits"},
      {0xFFFFFFFF, 0, "CAN (Extended) ID must not exceed 29 bits"},
      {0x123, 9, "max CAN payload exceeded: 9"},
      {0x123, 255, "max CAN payload exceeded: 255"},
      {0x123, 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error);
    if (!test.error.empty()) {
      EXPECT_EQ(thrown_message([&] { CANBus::make_frame(test.id, data.data(), test.length); }),
                test.error);
      continue;
    }
    const comm::can::can_frame_ptr frame = CANBus::make_frame(test.id, data.data(), test.length);
    EXPECT_EQ(frame->id, test.id);
    EXPECT_EQ(frame->id_kind, comm::can::kExtendedId);
    EXPECT_EQ(frame->length, test.length);
    for (std::size_t i = 0; i < frame->data.size(); ++i) {
      EXPECT_EQ(frame->data[i], i < test.length ? i + 1 : 0) << i;
    }
  }
}

rx_can_frame_t frame_of(std::uint8_t sender, std::uint8_t type, std::uint8_t destination,
                        std::vector<std::uint8_t> data) {
  rx_can_frame_t frame{};
  frame.id = CanDevice::frame_id(sender, type, destination);
  frame.id_kind = comm::can::kExtendedId;
  frame.length = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame.data.begin());
  return frame;
}

TEST(CanBusFrames, LogLinesFollowTheFrameTypeAndTheVerboseLevel) {
  constexpr std::uint8_t kGetVersion = 230;
  constexpr std::uint8_t kGetState = 235;
  constexpr std::uint8_t kHeartbeat = 238;
  struct Case {
    rx_can_frame_t frame;
    int level;
    std::string line;  // empty: nothing written
  };
  const Case cases[] = {
      {frame_of(0, 3, 3, {kGetVersion}), 0, "CAN frame 0 -> 3 SINGLE_FRAME GetVersion\n"},
      {frame_of(3, 2, 0, {3, kGetVersion, 0, 60, 0x12, 0x34}), 2,
       "CAN frame 3 -> 0 MULTI_FRAME_END 60B GetVersion\n"},
      {frame_of(3, 2, 0, {3, kGetVersion, 0x01, 0x00, 0, 0}), 2,
       "CAN frame 3 -> 0 MULTI_FRAME_END 256B GetVersion\n"},
      {frame_of(1, 0, 2, {1, 2, 3}), 5, ""},
      {frame_of(1, 0, 2, {1, 2, 3}), 6, "CAN frame 1 -> 2 MULTI_FRAME \n"},
      {frame_of(1, 1, 2, {0, 8, 1}), 0, "CAN frame 1 -> 2 MULTI_FRAME_XL \n"},
      {frame_of(1, 4, 2, {}), 0, "CAN frame 1 -> 2 <INVALID ENUM VALUE> \n"},
      {frame_of(1, 9, 2, {}), 0, "CAN frame 1 -> 2 <INVALID ENUM VALUE> \n"},
      {frame_of(1, 5, 2, {7, 1}), 5, ""},
      {frame_of(1, 5, 2, {7, 1}), 6, "CAN frame 1 -> 2 MULTI_FRAME_PACKET 7\n"},
      {frame_of(1, 5, 2, {0, kGetState}), 3, ""},
      {frame_of(1, 5, 2, {0, kGetState}), 4, "CAN frame 1 -> 2 MULTI_FRAME_PACKET GetState\n"},
      {frame_of(1, 6, 2, {1, 4}), 0, "CAN frame 1 -> 2 MULTI_FRAME_PACKET_XL \n"},
      {frame_of(3, 7, 0, {3, kGetVersion, 0, 60, 0, 0}), 2, ""},
      {frame_of(3, 7, 0, {3, kGetVersion, 0, 60, 0, 0}), 3,
       "CAN frame 3 -> 0 MULTI_FRAME_PACKET_END 60B GetVersion\n"},
      {frame_of(3, 7, 0, {3, kHeartbeat, 0, 9, 0, 0}), 3, ""},
      {frame_of(1, 8, 2, {1, 0, kHeartbeat}), 3, ""},
      {frame_of(1, 8, 2, {1, 0, kHeartbeat}), 4, "CAN frame 1 -> 2 SINGLE_FRAME_PACKET HeartbeatPulse\n"},
      {frame_of(1, 3, 255, {99}), 0, "CAN frame 1 -> 255 SINGLE_FRAME <INVALID ENUM VALUE>\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "type " << ((test.frame.id >> 8) & 0xFF) << " level "
                                    << test.level);
    CANBus bus;
    bus.set_verbose_level(test.level);
    testing::internal::CaptureStdout();
    bus.log_frame(test.frame, static_cast<std::uint8_t>(test.frame.id >> 16));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), test.line);
  }
}

TEST(CanBusFrames, ASenderIdOtherThanTheIdentifiersIsRefusedAndAPublishThenChangesNothing) {
  BusFixture fixture({1, 2}, /*with_threads=*/false);
  const rx_can_frame_t frame = frame_of(3, kSingle, 2, {230});
  EXPECT_EQ(thrown_message([&] { fixture.bus.log_frame(frame, 4); }), "inconsistent sender_id: 3 vs 4");
  fixture.bus.set_verbose_level(2);
  const comm::can::can_frame_ptr shared = CANBus::make_frame(frame.id, nullptr, 0);
  EXPECT_EQ(thrown_message([&] {
              fixture.bus.publish_frame(shared, 4, nullptr, CAN_Baudrate_wrapper_t::_1M);
            }),
            "inconsistent sender_id: 3 vs 4");
  fixture.run_all();
  EXPECT_EQ(fixture[1].adapter.rx_queue_size(), 0u);
  EXPECT_TRUE(fixture.bus.get_bus_history().empty());
}

TEST(CanBusFrames, PublishingWritesFrameLinesFromVerboseLevelTwo) {
  CANBus bus;
  const std::array data{std::byte{230}};
  const comm::can::can_frame_ptr frame = CANBus::make_frame(CanDevice::frame_id(0, kSingle, 3), data.data(), 1);
  for (const int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    bus.set_verbose_level(level);
    testing::internal::CaptureStdout();
    bus.publish_frame(frame, 0, nullptr, CAN_Baudrate_wrapper_t::_1M);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              level < 2 ? "" : "CAN frame 0 -> 3 SINGLE_FRAME GetVersion\n");
  }
}

TEST(CanBusHistory, PublishingAFrameAllocatesNothingOnceTheQueuesAreWarm) {
  BusFixture fixture({1, 2}, /*with_threads=*/false);
  const std::array data{std::byte{1}, std::byte{0}, std::byte{230}};
  const comm::can::can_frame_ptr frame =
      CANBus::make_frame(CanDevice::frame_id(1, kSinglePacket, 2), data.data(), 3);
  const auto publish_ten = [&] {
    for (int i = 0; i < 10; ++i) {
      fixture.bus.publish_frame(frame, 1, &fixture[0].adapter, CAN_Baudrate_wrapper_t::_1M);
    }
  };
  publish_ten();
  fixture.run_all();  // the receiver's loop empties its queue, which keeps its room
  EXPECT_EQ(fixture.bus.take_history().size(), 10u);  // the fresh history has its room too
  const std::size_t before = vela_test::allocation_count();
  publish_ten();
  EXPECT_EQ(vela_test::allocation_count() - before, 0u);
  fixture.run_all();
  EXPECT_EQ(fixture[1].adapter.rx_queue_size(), 20u);
  EXPECT_EQ(fixture.bus.get_bus_history().size(), 10u);
}

// ---- Threads -------------------------------------------------------------------------------

// Four simulations bring their CAN hardware up, send and release it, each on its own thread,
// while another thread plugs a fifth device in and out and reads and takes the history:
// nothing races (ThreadSanitizer), no frame is lost, nobody hears itself.
TEST(CanBusThreads, ConnectingPublishingAndDisconnectingFromSeveralSimulations) {
  constexpr int kDevices = 4;
  constexpr int kRounds = 25;
  constexpr int kPacketsPerRound = 4;
  CANBus bus;
  std::vector<std::unique_ptr<CanDevice>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<CanDevice>(static_cast<std::uint8_t>(i + 1)));
    devices.back()->plug(&bus);
    devices.back()->init();
    devices.back()->on_thread([&adapter = devices.back()->adapter] { adapter.deinit_hw(); });
  }
  CanDevice plugged_from_outside(9);
  std::atomic<bool> done{false};
  std::size_t taken = 0;
  auto outside = std::async(std::launch::async, [&] {
    for (int i = 0; !done.load(); ++i) {
      // Each connection queues a loop task in the held simulation: a bounded number of them.
      if (i < 400 && i % 2 == 0) {
        bus.connect_node(plugged_from_outside.adapter, plugged_from_outside);
      } else if (i < 400) {
        bus.disconnect_node(plugged_from_outside.adapter);
      }
      (void)bus.get_bus_history();
      (void)bus.num_connected_nodes();
      taken += bus.take_history().size();
    }
    if (bus.is_connected(plugged_from_outside.adapter)) bus.disconnect_node(plugged_from_outside.adapter);
  });
  vela::testing::step_count rounds;
  std::vector<std::future<void>> senders;
  for (const auto& device : devices) {
    senders.push_back(std::async(std::launch::async, [&device = *device, &rounds] {
      device.on_thread([&device, &rounds] {
        const auto own = static_cast<int>(device.adapter.get_node_id());
        for (int round = 0; round < kRounds; ++round, rounds.step()) {
          device.adapter.init_hw(false);
          for (int i = 0; i < kPacketsPerRound; ++i) device.adapter.send_buffer(255, packet({230, own}));
          chThdSleepMicroseconds(50);
          device.adapter.deinit_hw();
        }
      });
    }));
  }
  for (std::future<void>& sender : senders) {
    vela::testing::finished(sender, [&] { return rounds.taken(); }, "a device's rounds");
  }
  done = true;
  vela::testing::finished(outside, "the outside thread's last round");
  taken += bus.take_history().size();
  EXPECT_EQ(taken, std::size_t{kDevices * kRounds * kPacketsPerRound});
  EXPECT_EQ(bus.num_connected_nodes(), 0u);
  for (const auto& device : devices) {
    device->run(200us);
    for (const PacketLog::packet_t& received : device->log.packets) {
      EXPECT_NE(std::to_integer<int>(received.bytes.at(1)), device->adapter.get_node_id());
    }
  }
}

}  // namespace
}  // namespace mock_test
