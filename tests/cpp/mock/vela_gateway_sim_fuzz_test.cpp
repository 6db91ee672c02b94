// Random and mutated packets from the host and random frames on the CAN bus, a fixed count with
// a fixed seed, into a gateway simulation with two controllers: afterwards the gateway and both
// controllers still answer. Packets that would reboot, re-address, re-rate or reconfigure a
// device are turned into version requests, so the storm exercises the input paths only.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gateway_group_device.h"
#include "mock/vela/can_bus.h"
#include "test_support/fuzz.h"

namespace gateway_sim_test {
namespace {

using vela_test::bytes;
using vela_test::mutated_packet;
using vela_test::random_packet;

const Packets kSeeds{bytes({230}),          bytes({34, 2, 230}),   bytes({34, 3, 14}),  bytes({34, 2}),
                     bytes({0}),            bytes({252, 0, 1}),    bytes({235}),        bytes({21, 'e', 'c', 'h', 'o'}),
                     bytes({34, 3, 232, 0, 0, 200, 66, 1}),         bytes({232, 1, 2, 3})};

// Ids that reset, re-address, re-rate or reconfigure the device that takes them.
bool changes_a_device(const Packet& packet, std::size_t at) {
  switch (std::to_integer<int>(packet[at])) {
    case 0: return packet.size() > at + 1;  // a scan with an id changes that node's id
    case 1: case 2: case 3: case 4: case 5: case 13: case 21: case 239: case 245: case 248: case 249: case 253:
      return true;
    default: return false;
  }
}

void make_harmless(Packet& packet) {
  if (changes_a_device(packet, 0) && packet[0] != std::byte{21}) packet[0] = std::byte{230};
  if (packet[0] == std::byte{34} && packet.size() >= 3 && changes_a_device(packet, 2)) packet[2] = std::byte{230};
}

// A frame from node 9, which is not on the bus, to the gateway, a controller or everyone.
void publish_random_frame(comm::can::CANBus& bus, std::mt19937& random) {
  static const int sender = 0;
  constexpr std::uint8_t kDestinations[] = {1, 2, 3, 255};
  const std::uint32_t type = random() % 9;
  const std::uint32_t id = (9u << 16) | (type << 8) | kDestinations[random() % 4];
  Packet data = random_packet(random, 8);
  make_harmless(data);
  bus.publish_frame(comm::can::CANBus::make_frame(id, data.data(), static_cast<std::uint8_t>(data.size())), 9,
                    &sender, CAN_Baudrate_wrapper_t::_1M);
}

bool has_reply_starting(const Packets& replies, const Packet& head) {
  for (const Packet& reply : replies) {
    if (reply.size() >= head.size() && std::equal(head.begin(), head.end(), reply.begin())) return true;
  }
  return false;
}

// Sends the request until one exchange brings answers with all these heads, for at most 10 s of
// simulated time. Answers to the storm may still be on their way when the probes start: the
// group ran freely while the storm was sent, so how much of it had reached the devices by then
// depends on how the machine scheduled their threads. A device that stopped answering fails.
bool answered(GatewayGroup& group, const Packet& request, const Packets& heads) {
  const auto deadline = group.gateway->simulated_time() + 10s;
  while (group.gateway->simulated_time() < deadline) {
    const Packets replies = group.exchange(request, heads.size());
    if (std::all_of(heads.begin(), heads.end(), [&](const Packet& head) { return has_reply_starting(replies, head); })) {
      return true;
    }
  }
  return false;
}

TEST(GatewaySimulationFuzz, HostAndCanStormsLeaveTheGatewayAndBothControllersAnswering) {
  GatewayGroup group;
  vela::VelaGatewaySim& gw = *group.gateway;
  std::mt19937 random(3708);
  testing::internal::CaptureStdout();
  const std::size_t rounds = vela_test::fuzz_rounds(300);
  for (std::size_t i = 0; i < rounds; ++i) {
    Packet packet = i % 2 == 0 ? random_packet(random, i % 50 == 0 ? 700 : 40) : mutated_packet(random, kSeeds);
    make_harmless(packet);
    gw.send_to_vela_USB(packet, false);
    if (i % 3 == 0) publish_random_frame(*gw.get_can_bus(), random);
    if (i % 10 == 9) {
      gw.run(2ms);
      gw.resume(false);
    }
  }
  // The storm drains no faster than the bus carries it: the gateway forwards what the host sent,
  // and the controllers answer what reached them, until the group has been quiet for 50 ms.
  gw.wait_messages_processed();
  for (int quiet = 0; quiet < 50;) {
    gw.clear_sent_usb_payloads();
    gw.run(1ms);
    quiet = gw.num_sent_usb_payloads() == 0 ? quiet + 1 : 0;
  }
  gw.resume(false);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[GW]drops"), std::string::npos) << "the storm reached the gateway's checks";
  ASSERT_FALSE(gw.had_exception());
  ASSERT_FALSE(group.mc(0).had_exception());
  ASSERT_FALSE(group.mc(1).had_exception());

  EXPECT_TRUE(answered(group, bytes({230}), {bytes({230, 'v', 'e', 'l', 'a'})}));
  EXPECT_TRUE(answered(group, bytes({34, 2, 230}), {bytes({34, 2, 230})}));
  EXPECT_TRUE(answered(group, bytes({34, 3, 230}), {bytes({34, 3, 230})}));
  EXPECT_TRUE(answered(group, bytes({0}), {bytes({0, 2}), bytes({0, 3})}));
}

}  // namespace
}  // namespace gateway_sim_test
